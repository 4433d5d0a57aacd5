// Exponentially weighted averages and the rising / falling / flat labels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velkor::trend {

inline constexpr std::int32_t fast_span = 12;
inline constexpr std::int32_t slow_span = 26;
inline constexpr std::int32_t signal_span = 9;

// y[i] = sum_k c^k x[i-k] / sum_k c^k with c = 1 - 2/(span+1), evaluated as
// the running numerator and denominator, one rounding per operation.  An empty
// series is an internal failure (the first value is read unconditionally).
std::vector<double> exponential_moving_average(std::span<const double> values, std::int32_t span);

// MACD signal line of spans 12, 26 and 9, labelled 1 above `threshold`,
// -1 below its negation and 0 otherwise.
std::vector<std::int32_t> trend_type_values(std::span<const double> values, double threshold);

// c raised to every power 0..n-1, each bit-identical to square-and-multiply
// from the lowest bit upward, at constant cost per power.
class PowerTable {
public:
    PowerTable(double c, std::size_t n);

    // c^i as square-and-multiply computes it.
    double operator[](std::size_t i) const noexcept;

    // The literal square-and-multiply, for checking the table.
    static double square_and_multiply(double c, std::uint64_t i) noexcept;

private:
    std::vector<double> squares_;  // squares_[k] = c^(2^k), squared step by step
    std::vector<double> powers_;   // powers_[i] for i below the first zero square
};

// The running state of one average: each call of next() takes the following
// value of the series and returns the average at its position, with the
// operations of exponential_moving_average in the same order.
class RunningAverage {
public:
    RunningAverage(std::int32_t span, std::size_t n);

    double next(double x) noexcept {
        if (position_ == 0) {
            num_ = x;  // x[0], which the second step multiplies by c
            position_ = 1;
            return x;
        }
        num_ = num_ * c_ + x;
        den_ = position_ == 1 ? 1.0 + c_ : den_ + powers_[position_];
        ++position_;
        return num_ / den_;
    }

private:
    double c_;
    PowerTable powers_;
    double num_ = 0.0;
    double den_ = 0.0;
    std::size_t position_ = 0;
};

// The labels of a series computed block by block, for a caller that reads
// the series in pieces: the same values, bit for bit, as trend_type_values,
// with the powers of the three decays taken from tables built once per
// process, and the fast and slow averages advancing side by side in one
// two-lane SSE2 register (the same IEEE operations, lane by lane).
class TrendStream {
public:
    explicit TrendStream(double threshold) noexcept;

    // Labels values[0..n) as the positions that follow the ones seen so far.
    void next(const double* values, std::size_t n, std::int32_t* labels) noexcept;

    // The number of powers held in each table; every higher power of each
    // of the three decays is exactly 0.0.
    static std::size_t table_size() noexcept;

private:
    double t_;
    double neg_t_;
    std::size_t position_ = 0;
    double num_fast_ = 0.0, num_slow_ = 0.0, den_fast_ = 1.0, den_slow_ = 1.0;
    double num_signal_ = 0.0, den_signal_ = 1.0;
};

}  // namespace velkor::trend
