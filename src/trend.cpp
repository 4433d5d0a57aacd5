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

std::vector<double> exponential_moving_average(std::span<const double> values, std::int32_t span) {
    const std::size_t n = values.size();
    if (n == 0) {
        panic(std::string(msg::index_out_of_bounds_len) + "0" + msg::index_out_of_bounds_index + "0");
    }
    std::vector<double> y(n);
    y[0] = values[0];
    if (n == 1) return y;

    const double c = 1.0 + (-2.0 / (static_cast<double>(span) + 1.0));
    double num = values[0] * c + values[1];
    double den = 1.0 + c;
    y[1] = num / den;

    const PowerTable w(c, n);
    for (std::size_t i = 2; i < n; ++i) {
        num = num * c + values[i];
        den = den + w[i];
        y[i] = num / den;
    }
    return y;
}

std::vector<std::int32_t> trend_type_values(std::span<const double> values, double threshold) {
    std::vector<double> signal;
    {
        const std::vector<double> fast = exponential_moving_average(values, fast_span);
        std::vector<double> difference = exponential_moving_average(values, slow_span);
        for (std::size_t i = 0; i < difference.size(); ++i) {
            difference[i] = fast[i] - difference[i];
        }
        signal = exponential_moving_average(difference, signal_span);
    }
    const double t = threshold;
    const double neg_t = -threshold;
    std::vector<std::int32_t> labels(signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double s = signal[i];
        labels[i] = s > t ? 1 : (neg_t > s ? -1 : 0);
    }
    return labels;
}

}  // namespace velkor::trend
