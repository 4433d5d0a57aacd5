// Reviewer, spread and expectation weights and the increment of one pair, in
// one dimension.  Plain IEEE double arithmetic in the order written; built
// with -ffp-contract=off so that no multiply-add is fused.
#pragma once

#include <cmath>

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
    // Every candidate is computed and one is selected, so that the result
    // does not hinge on branches over random data; each candidate is the
    // same operation sequence the rule prescribes.
    const double range = hi - lo;
    const bool first_higher = a1 > a2;
    const double s_hi = first_higher ? s1 : s2;
    const double s_lo = first_higher ? s2 : s1;
    const double d = std::fabs(s1 - s2) / range;
    const bool saturated = d >= expectation_pivot;
    // fmax(0.5 - d, 0.01): the floor is neither zero nor NaN, so the C rule
    // (a NaN operand yields the other one) is this one comparison.
    const double rest = expectation_pivot - d;
    const double expected = saturated ? expectation_floor : (rest > expectation_floor ? rest : expectation_floor);
    const double surprising = saturated ? expectation_cap : d + expectation_pivot;
    const double weight = s_hi > s_lo ? expected : surprising;
    return range < eps ? expectation_pivot : weight;
}

// The gap between the two ratings relative to the group's spread g.
inline double spread_weight(double a1, double a2, double g) noexcept {
    const double delta = std::fabs(a1 - a2);
    const double relative = delta / g;
    const double weight = g < eps ? spread_fallback : relative;
    return delta <= dead_zone ? 0.0 : weight;
}

// Signed product: positive when the reviewer rated the first member higher.
// A zero spread weight keeps the sign, so equal ratings give -0.0.
inline double increment(double a1, double a2, double rw, double sw, double ew) noexcept {
    const double sigma = a2 < a1 ? rw : -rw;
    return (sigma * sw) * ew;
}

}  // namespace velkor::peerrank
