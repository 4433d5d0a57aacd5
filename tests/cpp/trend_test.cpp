#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "panic.hpp"
#include "trend.hpp"

namespace velkor::trend {
namespace {

double c_of(std::int32_t span) { return 1.0 + (-2.0 / (static_cast<double>(span) + 1.0)); }

class PowerTableTest : public ::testing::TestWithParam<double> {};

// Every power from the table carries the same bits as the literal
// square-and-multiply, past the point where the powers underflow to zero.
TEST_P(PowerTableTest, MatchesSquareAndMultiplyBitForBit) {
    const double c = GetParam();
    constexpr std::size_t n = std::size_t{1} << 20;
    const PowerTable table(c, n);
    for (std::size_t i = 0; i < n; ++i) {
        const double expected = PowerTable::square_and_multiply(c, i);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(table[i]), std::bit_cast<std::uint64_t>(expected)) << "i = " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Spans, PowerTableTest,
                         ::testing::Values(c_of(fast_span), c_of(slow_span), c_of(signal_span), c_of(1000),
                                           0.999999, 0.5));

TEST(ExponentialMovingAverage, FirstValuesFollowTheNormalisedWeights) {
    const std::vector<double> x{1.0, 2.0};
    const auto fast = exponential_moving_average(x, fast_span);
    const auto slow = exponential_moving_average(x, slow_span);
    EXPECT_EQ(fast[0], 1.0);
    EXPECT_EQ(fast[1], 1.5416666666666667);
    EXPECT_EQ(slow[1], 1.5192307692307692);
}

TEST(ExponentialMovingAverage, EmptySeriesIsAnInternalFailure) {
    const std::vector<double> empty;
    try {
        (void)exponential_moving_average(empty, fast_span);
        FAIL() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.message(), "index out of bounds: the len is 0 but the index is 0");
    }
}

TEST(TrendTypeValues, LabelsTheSignalAgainstTheBand) {
    const std::vector<double> rising{1.0, 2.0, 3.0, 4.0, 5.0};
    EXPECT_EQ(trend_type_values(rising, 0.05), (std::vector<std::int32_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(trend_type_values(rising, -0.05), (std::vector<std::int32_t>{1, 1, 1, 1, 1}));
    const std::vector<double> constant(5, 2.0);
    EXPECT_EQ(trend_type_values(constant, 0.0), (std::vector<std::int32_t>{0, 0, 0, 0, 1}));
    EXPECT_EQ(trend_type_values(constant, 1e-12), (std::vector<std::int32_t>(5, 0)));
}

}  // namespace
}  // namespace velkor::trend
