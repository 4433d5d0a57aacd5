// The weights and increments of one review against a run of others, in one
// dimension: the pairs (first, second[k]) for k in [0, count).  Two ways of
// computing the same thing: `pair_column_scalar`, pair by pair through the
// functions of weights.hpp, and `pair_column`, two pairs per SSE2 register
// with the very same IEEE operations in the same order (the divisions of
// neighbouring pairs are independent, and a packed division does two of them
// for the price of about one).  Both give the same bits; a test holds them to
// it over random and special inputs.
#pragma once

#include <cstddef>

namespace velkor::peerrank {

// What one dimension of a group shares across all its pairs.
struct PairDimension {
    double spread;     // the group spread G of the dimension
    double lo;         // the bounds of the dimension
    double hi;
    double reviewer;   // the group reviewer's weight in the dimension
};

// The first review of every pair and the run of second reviews.
struct PairColumnInput {
    double rating;          // a1
    double score;           // S1
    const double* ratings;  // a2 of each pair
    const double* scores;   // S2 of each pair
    std::size_t count;
};

// Where the results of pair k go: spread weight, expectation weight, increment.
struct PairColumnOutput {
    double* spread_weight;
    double* expectation_weight;
    double* increment;
};

void pair_column_scalar(const PairDimension& dim, const PairColumnInput& in, const PairColumnOutput& out) noexcept;

// Packed where the target has SSE2 (every x86-64), the scalar loop elsewhere.
// Works in whole registers: the inputs are read and the outputs written up
// to `count` rounded up to an even number; the lane past `count`, if any, is
// computed from whatever the arrays hold there, and means nothing.
void pair_column(const PairDimension& dim, const PairColumnInput& in, const PairColumnOutput& out) noexcept;

}  // namespace velkor::peerrank
