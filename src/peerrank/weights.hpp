// Reviewer, spread and expectation weights and the increment of one pair, in
// one dimension.  Plain IEEE double arithmetic in the order written; built
// with -ffp-contract=off so that no multiply-add is fused.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace velkor::peerrank {

inline constexpr double eps = 2.220446049250313e-16;  // 2^-52
inline constexpr double reviewer_scale = 3.0;
inline constexpr double reviewer_offset = 1.0;
inline constexpr double reviewer_fallback = 2.5;
inline constexpr double expectation_pivot = 0.5;
inline constexpr double expectation_floor = 0.01;
inline constexpr double expectation_cap = 1.0;
inline constexpr double spread_fallback = 0.5;
inline constexpr double dead_zone = 5.0;

// `condition ? a : b` by bit masks: the value is one of the two exactly,
// and no branch depends on the data (the conditions below are close to
// random from pair to pair, and mispredicted branches would dominate).
inline double select(bool condition, double a, double b) noexcept {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(condition);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                                 (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// -x when `negate`, else x: the sign bit flipped, which is what negation is.
inline double negate_if(bool negate, double x) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ (static_cast<std::uint64_t>(negate) << 63));
}

// Weight of the group's reviewer from its current score P within [lo, hi];
// not clamped, so a score outside the bounds gives a weight outside [1, 4].
inline double reviewer_weight(double p, double lo, double hi) noexcept {
    const double range = hi - lo;
    if (range < eps) return reviewer_fallback;  // empty, negative (or no) range
    return ((p - lo) / range) * reviewer_scale + reviewer_offset;
}

// How surprising the comparison is, given the members' current scores s1, s2.
// The first member counts as ranked higher only when a1 > a2 (NaN: second).
inline double expectation_weight(double a1, double a2, double s1, double s2, double lo,
                                 double hi) noexcept {
    const double range = hi - lo;
    if (range < eps) return expectation_pivot;  // the same for the whole date
    // The current scores already order the two members as the reviewer did:
    // S_hi > S_lo, with S_hi the first member's score when a1 > a2 and the
    // second's otherwise (a NaN makes both tests false: surprising).
    const bool first_higher = a1 > a2;
    const bool expected = (first_higher & (s1 > s2)) | (!first_higher & (s2 > s1));
    const double d = std::fabs(s1 - s2) / range;
    const bool saturated = d >= expectation_pivot;
    // fmax(0.5 - d, 0.01): the floor is neither zero nor NaN, so the C rule
    // (a NaN operand yields the other one) is this one comparison.
    const double rest = expectation_pivot - d;
    const double unsaturated_expected = select(rest > expectation_floor, rest, expectation_floor);
    const double expected_weight = select(saturated, expectation_floor, unsaturated_expected);
    const double surprising_weight = select(saturated, expectation_cap, d + expectation_pivot);
    return select(expected, expected_weight, surprising_weight);
}

// The gap between the two ratings relative to the group's spread g.
inline double spread_weight(double a1, double a2, double g) noexcept {
    const double delta = std::fabs(a1 - a2);
    const double weight = g < eps ? spread_fallback : delta / g;  // g is the group's
    return select(delta <= dead_zone, 0.0, weight);
}

// Signed product: positive when the reviewer rated the first member higher.
// A zero spread weight keeps the sign, so equal ratings give -0.0.
inline double increment(double a1, double a2, double rw, double sw, double ew) noexcept {
    const double sigma = negate_if(!(a2 < a1), rw);
    return (sigma * sw) * ew;
}

}  // namespace velkor::peerrank
