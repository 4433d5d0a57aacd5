#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "peerrank/pair_kernel.hpp"
#include "peerrank/weights.hpp"

namespace velkor::peerrank {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double tiny = std::numeric_limits<double>::denorm_min();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The same bits, except that every NaN counts as the same value: which
// operand's NaN (sign and payload) a product of two NaNs returns is not fixed
// by IEEE 754, and the compiler may order the operands of a scalar product
// either way.  Everything else, signed zeros included, must match exactly.
std::uint64_t canonical(double x) { return std::isnan(x) ? bits(nan) : bits(x); }

// Draws values that hit every branch: the dead zone edge, equal ratings,
// d exactly 0.5, ranges and spreads below EPS, and the IEEE specials.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : rng_(seed) {}

    double value() {
        static constexpr double special[] = {0.0, -0.0, 5.0, -5.0, 10.0, 50.0, 100.0, 0.5, 0.01,
                                             eps, eps / 2, tiny, -tiny, 2.2250738585072014e-308,
                                             inf, -inf, nan, -nan, 1e308, -1e308};
        switch (pick(4)) {
            case 0: return special[pick(std::size(special))];
            case 1: return static_cast<double>(pick(21)) * 5.0;  // ties and exact gaps
            default: return std::uniform_real_distribution<double>(-20.0, 120.0)(rng_);
        }
    }

    PairDimension dimension() {
        switch (pick(4)) {
            case 0: return {value(), value(), value(), value()};  // anything, specials included
            case 1: return {0.0, 100.0, 100.0, 2.5};               // empty spread and range
            case 2: return {eps / 2, 100.0, 0.0, -1.0};            // negative range
            default: return {uniform(0.0, 100.0), 0.0, 100.0, uniform(1.0, 4.0)};
        }
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    std::mt19937_64 rng_;
};

TEST(PairKernel, PackedColumnMatchesThePairByPairOneBitForBit) {
    const std::uint64_t seed = 20240611;
    Draw draw(seed);
    for (int round = 0; round < 4000; ++round) {
        const std::size_t count = static_cast<std::size_t>(round % 23);  // odd and even ends, empty
        const PairDimension dim = draw.dimension();
        // The packed kernel works in whole registers: the lane past an odd
        // count reads what follows (anything, a special value here) and its
        // results are ignored; nothing past the rounded-up count is touched.
        const std::size_t lanes = count + count % 2;
        std::vector<double> ratings(lanes), scores(lanes);
        for (std::size_t k = 0; k < lanes; ++k) {
            ratings[k] = draw.value();
            scores[k] = draw.value();
        }
        const PairColumnInput in{draw.value(), draw.value(), ratings.data(), scores.data(), count};
        std::vector<double> want[3], got[3];
        for (int o = 0; o < 3; ++o) {
            want[o].assign(count, 7.0);
            got[o].assign(lanes + 1, 7.0);
        }
        pair_column_scalar(dim, in, {want[0].data(), want[1].data(), want[2].data()});
        pair_column(dim, in, {got[0].data(), got[1].data(), got[2].data()});
        for (int o = 0; o < 3; ++o) {
            for (std::size_t k = 0; k < count; ++k) {
                ASSERT_EQ(canonical(got[o][k]), canonical(want[o][k]))
                    << "seed " << seed << ", round " << round << ", count " << count << ", output " << o
                    << ", pair " << k;
            }
            ASSERT_EQ(bits(got[o][lanes]), bits(7.0)) << "seed " << seed << ", round " << round;
        }
    }
}

TEST(PairKernel, ScalarColumnIsTheWeightsOfEachPair) {
    const double ratings[] = {80.0, 60.0, 80.0, 75.0, nan, 0.0};  // padded to whole registers
    const double scores[] = {40.0, 70.0, 70.0, 40.0, 10.0, 0.0};
    const PairDimension dim{20.0, 0.0, 100.0, 2.5};
    const PairColumnInput in{80.0, 55.0, ratings, scores, 5};
    double out[18];
    pair_column(dim, in, {out, out + 6, out + 12});
    for (std::size_t k = 0; k < 5; ++k) {
        const double sw = spread_weight(80.0, ratings[k], 20.0);
        const double ew = expectation_weight(80.0, ratings[k], 55.0, scores[k], 0.0, 100.0);
        EXPECT_EQ(bits(out[k]), bits(sw)) << k;
        EXPECT_EQ(bits(out[6 + k]), bits(ew)) << k;
        EXPECT_EQ(bits(out[12 + k]), bits(increment(80.0, ratings[k], 2.5, sw, ew))) << k;
    }
    EXPECT_EQ(bits(out[2]), bits(0.0));     // equal ratings: +0.0 spread weight
    EXPECT_EQ(bits(out[14]), bits(-0.0));   // and a negative zero increment
}

}  // namespace
}  // namespace velkor::peerrank
