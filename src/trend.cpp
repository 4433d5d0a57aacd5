#include "trend.hpp"

#include <bit>
#include <string>

#include <emmintrin.h>

#include "messages.hpp"
#include "panic.hpp"

namespace velkor::trend {

// Square-and-multiply folds the squares of the set bits of i from the lowest
// bit upward, so its last multiplication is by the square of the highest set
// bit: power(i) = power(i - 2^top) * squares[top], with power(0) = 1.0 (and
// 1.0 * b == b exactly, so the first factor enters unrounded as it does in the
// literal loop).  Each power is one multiplication of two known values.
// Once a square underflows to zero every higher square is zero too, and every
// power with such a bit set is exactly 0.0, so the table stops there.
PowerTable::PowerTable(double c, std::size_t n) {
    squares_.reserve(64);
    double b = c;
    for (int k = 0; k < 64; ++k) {
        squares_.push_back(b);
        b = b * b;
    }
    std::size_t limit = n;
    for (int k = 0; k < 64; ++k) {
        if (squares_[k] == 0.0) {
            const std::size_t bound = std::size_t{1} << k;
            if (bound < limit) limit = bound;
            break;
        }
    }
    powers_.resize(limit == 0 ? 1 : limit);
    powers_[0] = 1.0;
    for (std::size_t i = 1; i < powers_.size(); ++i) {
        const int top = std::bit_width(i) - 1;
        powers_[i] = powers_[i - (std::size_t{1} << top)] * squares_[top];
    }
}

double PowerTable::operator[](std::size_t i) const noexcept {
    return i < powers_.size() ? powers_[i] : 0.0;
}

double PowerTable::square_and_multiply(double c, std::uint64_t i) noexcept {
    double r = (i & 1) ? c : 1.0;
    double b = c;
    for (i >>= 1; i != 0; i >>= 1) {
        b = b * b;
        if (i & 1) r = r * b;
    }
    return r;
}

namespace {

double decay(std::int32_t span) noexcept { return 1.0 + (-2.0 / (static_cast<double>(span) + 1.0)); }

// The averages read x[0] unconditionally: an empty series has none.
void require_values(std::size_t n) {
    if (n == 0) panic(std::string(msg::index_out_of_bounds_len) + "0" + msg::index_out_of_bounds_index + "0");
}

}  // namespace

RunningAverage::RunningAverage(std::int32_t span, std::size_t n) : c_(decay(span)), powers_(c_, n) {}

std::vector<double> exponential_moving_average(std::span<const double> values, std::int32_t span) {
    require_values(values.size());
    RunningAverage average(span, values.size());
    std::vector<double> y;
    y.reserve(values.size());
    for (const double x : values) y.push_back(average.next(x));
    return y;
}

// One pass over the series: the fast and slow averages, their difference and
// its average (the signal) advance together, position by position, so no
// intermediate series is kept.  Every value is the one the separate averages
// give, since each average sees exactly the same inputs in the same order.
std::vector<std::int32_t> trend_type_values(std::span<const double> values, double threshold) {
    require_values(values.size());
    const std::size_t n = values.size();
    RunningAverage fast(fast_span, n);
    RunningAverage slow(slow_span, n);
    RunningAverage signal(signal_span, n);
    const double t = threshold;
    const double neg_t = -threshold;
    std::vector<std::int32_t> labels;
    labels.reserve(n);
    for (const double x : values) {
        const double f = fast.next(x);
        const double s = slow.next(x);
        const double g = signal.next(f - s);
        // 1 above the band, else -1 below it, else 0 (NaN fails both tests);
        // computed without a branch on the signal.
        const bool rising = g > t;
        const bool falling = !rising & (neg_t > g);
        labels.push_back(static_cast<std::int32_t>(rising) - static_cast<std::int32_t>(falling));
    }
    return labels;
}

}  // namespace velkor::trend

namespace velkor::trend {

namespace {

// Powers 0 .. size-1 of the three decays, fast and slow interleaved so that
// one load gives both.  Built once, from PowerTable, so every entry carries
// the bits of square-and-multiply.
struct PowerTables {
    static constexpr std::size_t size = std::size_t{1} << 15;
    std::vector<double> fast_slow;  // 2 * size: fast[i], slow[i]
    std::vector<double> signal;

    PowerTables() : fast_slow(2 * size), signal(size) {
        const PowerTable fast(decay(fast_span), size + 1);
        const PowerTable slow(decay(slow_span), size + 1);
        const PowerTable sig(decay(signal_span), size + 1);
        for (std::size_t i = 0; i < size; ++i) {
            fast_slow[2 * i] = fast[i];
            fast_slow[2 * i + 1] = slow[i];
            signal[i] = sig[i];
        }
        // Past the tables every power is 0.0, so the denominators stay.
        if (fast[size] != 0.0 || slow[size] != 0.0 || sig[size] != 0.0) panic(msg::power_tables_too_short);
    }
};

const PowerTables& power_tables() {
    static const PowerTables tables;
    return tables;
}

}  // namespace

std::size_t TrendStream::table_size() noexcept { return PowerTables::size; }

TrendStream::TrendStream(double threshold) noexcept : t_(threshold), neg_t_(-threshold) {}

void TrendStream::next(const double* values, std::size_t n, std::int32_t* labels) noexcept {
    const PowerTables& tables = power_tables();
    const double c_signal = decay(signal_span);
    const __m128d c2 = _mm_set_pd(decay(slow_span), decay(fast_span));
    __m128d num = _mm_set_pd(num_slow_, num_fast_);
    __m128d den = _mm_set_pd(den_slow_, den_fast_);
    double num_s = num_signal_;
    double den_s = den_signal_;
    std::size_t i = 0;
    std::size_t p = position_;
    auto label = [this](double g) {
        // 1 above the band, else -1 below it, else 0 (NaN fails both tests).
        const bool rising = g > t_;
        const bool falling = !rising & (neg_t_ > g);
        return static_cast<std::int32_t>(rising) - static_cast<std::int32_t>(falling);
    };
    if (p == 0 && n > 0) {
        // Every average of one value is that value: the difference is
        // x - x, and the signal is that difference.
        const double x = values[0];
        num = _mm_set1_pd(x);
        num_s = x - x;
        labels[0] = label(num_s);
        i = 1;
        p = 1;
    }
    // num = num * c + x; den = den + c^p; y = num / den, in both lanes.
    for (; i < n && p < PowerTables::size; ++i, ++p) {
        const __m128d x = _mm_set1_pd(values[i]);
        num = _mm_add_pd(_mm_mul_pd(num, c2), x);
        den = _mm_add_pd(den, _mm_loadu_pd(&tables.fast_slow[2 * p]));
        const __m128d y = _mm_div_pd(num, den);
        const double difference = _mm_cvtsd_f64(y) - _mm_cvtsd_f64(_mm_unpackhi_pd(y, y));
        num_s = num_s * c_signal + difference;
        den_s = den_s + tables.signal[p];
        labels[i] = label(num_s / den_s);
    }
    // Past the tables the powers are 0.0: the denominators no longer change.
    for (; i < n; ++i, ++p) {
        const __m128d x = _mm_set1_pd(values[i]);
        num = _mm_add_pd(_mm_mul_pd(num, c2), x);
        const __m128d y = _mm_div_pd(num, den);
        const double difference = _mm_cvtsd_f64(y) - _mm_cvtsd_f64(_mm_unpackhi_pd(y, y));
        num_s = num_s * c_signal + difference;
        labels[i] = label(num_s / den_s);
    }
    position_ = p;
    num_fast_ = _mm_cvtsd_f64(num);
    num_slow_ = _mm_cvtsd_f64(_mm_unpackhi_pd(num, num));
    den_fast_ = _mm_cvtsd_f64(den);
    den_slow_ = _mm_cvtsd_f64(_mm_unpackhi_pd(den, den));
    num_signal_ = num_s;
    den_signal_ = den_s;
}

}  // namespace velkor::trend
