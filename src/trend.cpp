#include "trend.hpp"

#include <bit>
#include <string>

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
