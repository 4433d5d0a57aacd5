#include "pair_kernel.hpp"

#include "weights.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkor::peerrank {

void pair_column_scalar(const PairDimension& dim, const PairColumnInput& in, const PairColumnOutput& out) noexcept {
    const double a1 = in.rating;
    const double s1 = in.score;
    for (std::size_t k = 0; k < in.count; ++k) {
        const double a2 = in.ratings[k];
        const double sw = spread_weight(a1, a2, dim.spread);
        const double ew = expectation_weight(a1, a2, s1, in.scores[k], dim.lo, dim.hi);
        out.spread_weight[k] = sw;
        out.expectation_weight[k] = ew;
        out.increment[k] = increment(a1, a2, dim.reviewer, sw, ew);
    }
}

#if defined(__SSE2__)

namespace {

// `mask ? a : b` lane by lane; every mask lane is all ones or all zeros.
inline __m128d select2(__m128d mask, __m128d a, __m128d b) noexcept {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}

// fabs: the sign bit cleared, NaNs included.
inline __m128d abs2(__m128d x) noexcept {
    return _mm_andnot_pd(_mm_set1_pd(-0.0), x);
}

}  // namespace

void pair_column(const PairDimension& dim, const PairColumnInput& in, const PairColumnOutput& out) noexcept {
    // The tests on the group spread and the range are the same for every
    // pair of the column: taken once here, exactly as each pair takes them.
    const bool flat_spread = dim.spread < eps;
    const double range = dim.hi - dim.lo;
    const bool flat_range = range < eps;

    const __m128d a1 = _mm_set1_pd(in.rating);
    const __m128d s1 = _mm_set1_pd(in.score);
    const __m128d g = _mm_set1_pd(dim.spread);
    const __m128d r = _mm_set1_pd(range);
    const __m128d rw = _mm_set1_pd(dim.reviewer);
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d dead = _mm_set1_pd(dead_zone);
    const __m128d spread_flat = _mm_set1_pd(spread_fallback);
    const __m128d pivot = _mm_set1_pd(expectation_pivot);
    const __m128d floor = _mm_set1_pd(expectation_floor);
    const __m128d cap = _mm_set1_pd(expectation_cap);

    const double* const ratings = in.ratings;
    const double* const scores = in.scores;
    double* const spread_weight_out = out.spread_weight;
    double* const expectation_weight_out = out.expectation_weight;
    double* const increment_out = out.increment;
    const std::size_t count = in.count;
    for (std::size_t k = 0; k < count; k += 2) {
        const __m128d a2 = _mm_loadu_pd(ratings + k);
        const __m128d s2 = _mm_loadu_pd(scores + k);

        // Spread weight: |a1 - a2| / G, zero within the dead zone.
        const __m128d delta = abs2(_mm_sub_pd(a1, a2));
        const __m128d weight = flat_spread ? spread_flat : _mm_div_pd(delta, g);
        const __m128d sw = _mm_andnot_pd(_mm_cmple_pd(delta, dead), weight);  // +0.0 where within

        // Expectation weight.
        __m128d ew = pivot;
        if (!flat_range) {
            const __m128d first_higher = _mm_cmpgt_pd(a1, a2);
            const __m128d expected = _mm_or_pd(_mm_and_pd(first_higher, _mm_cmpgt_pd(s1, s2)),
                                               _mm_andnot_pd(first_higher, _mm_cmpgt_pd(s2, s1)));
            const __m128d d = _mm_div_pd(abs2(_mm_sub_pd(s1, s2)), r);
            const __m128d saturated = _mm_cmpge_pd(d, pivot);
            const __m128d rest = _mm_sub_pd(pivot, d);
            const __m128d unsaturated_expected = select2(_mm_cmpgt_pd(rest, floor), rest, floor);
            const __m128d expected_weight = select2(saturated, floor, unsaturated_expected);
            const __m128d surprising_weight = select2(saturated, cap, _mm_add_pd(d, pivot));
            ew = select2(expected, expected_weight, surprising_weight);
        }

        // Increment: (sigma * sw) * ew, sigma = rw with its sign flipped
        // unless a2 < a1.
        const __m128d sigma = _mm_xor_pd(rw, _mm_andnot_pd(_mm_cmplt_pd(a2, a1), sign));
        const __m128d inc = _mm_mul_pd(_mm_mul_pd(sigma, sw), ew);

        _mm_storeu_pd(spread_weight_out + k, sw);
        _mm_storeu_pd(expectation_weight_out + k, ew);
        _mm_storeu_pd(increment_out + k, inc);
    }
}

#else

void pair_column(const PairDimension& dim, const PairColumnInput& in, const PairColumnOutput& out) noexcept {
    pair_column_scalar(dim, in, out);
}

#endif

}  // namespace velkor::peerrank
