/*
 * Checks the arithmetic of a single date, from the weight formulas up to the records an Engine
 * returns. Small builders make reviews and prior scores, the engine hands its rows to a
 * VectorRowSink, and the assertions tie rows, records and the score table together. process_date
 * leaves the new scores in the table, whereas pair_date only returns them. Results are compared as
 * bits where the sign of a zero or the order of additions matters.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "peerrank/engine.hpp"
#include "peerrank/weights.hpp"

namespace velkor::peerrank {
namespace {

constexpr Date day{2024, 5, 1};

Review review(std::uint32_t from, std::uint32_t to, std::uint32_t id, double skill, double teamwork = 1.0,
              double aggregate = 1.0) {
    return Review{day, day, 7, from, to, id, skill, teamwork, aggregate};
}

PeerRankScoreData score(std::uint32_t id, double skill) { return PeerRankScoreData{id, day, skill, 0.0, 0.0, {}}; }

// EXPECT_EQ on doubles would accept -0.0 for 0.0; comparing the bit patterns tells them apart.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(Weights, WorkedExampleOfOneDimension) {
    const double rw = reviewer_weight(50.0, 0.0, 100.0);
    EXPECT_EQ(rw, 2.5);
    const double sw = spread_weight(80.0, 60.0, 20.0);
    EXPECT_EQ(sw, 1.0);
    // With the range 0 to 100, scores 40 and 70 give 0.5 + 30/100 = 0.8, and swapping them gives
    // 0.5 - 30/100 = 0.2.
    EXPECT_DOUBLE_EQ(expectation_weight(80.0, 60.0, 40.0, 70.0, 0.0, 100.0), 0.8);
    EXPECT_DOUBLE_EQ(expectation_weight(80.0, 60.0, 70.0, 40.0, 0.0, 100.0), 0.2);
    EXPECT_EQ(spread_weight(80.0, 78.0, 20.0), 0.0);
    // The spread weight is zero in both calls, so only the sign is tested: equal ratings give a
    // negative zero, a higher first rating a positive one.
    EXPECT_EQ(bits(increment(80.0, 80.0, rw, 0.0, 0.5)), bits(-0.0));
    EXPECT_EQ(bits(increment(80.0, 70.0, rw, 0.0, 0.5)), bits(0.0));
}

TEST(Weights, EmptyAndNegativeRangesFallBack) {
    EXPECT_EQ(reviewer_weight(10.0, 0.0, 0.0), 2.5);
    EXPECT_EQ(reviewer_weight(10.0, 100.0, 0.0), 2.5);
    EXPECT_EQ(expectation_weight(1.0, 2.0, 3.0, 4.0, 100.0, 0.0), 0.5);
    // A rating gap of exactly 5 still weighs nothing; the next line shows that the smallest step
    // beyond it already counts.
    EXPECT_EQ(spread_weight(0.0, 5.0, 5.0), 0.0);
    EXPECT_GT(spread_weight(0.0, 5.000001, 5.000001), 0.0);
}

TEST(Engine, WorkedExampleOfOneDate) {
    ScoreTable table;
    table.store(1, score(1, 50.0));
    table.store(2, score(2, 55.0));
    table.store(3, score(3, 45.0));
    Engine engine(std::move(table), Bounds{0.0, 100.0, 0.0, 0.0, 0.0, 0.0});
    const std::vector<Review> reviews{review(1, 2, 10, 80.0), review(1, 3, 11, 60.0)};
    VectorRowSink rows;
    const auto records = engine.process_date(reviews, day, rows);

    ASSERT_EQ(rows.rows().size(), 1u);
    const ExplodedRow& row = rows.rows()[0];
    EXPECT_EQ(row.skill_reviewer_weight, 2.5);
    EXPECT_EQ(row.skill_spread_weight, 1.0);
    // Member 2 starts 10 points above member 3, so the weight is 0.5 - 10/100 = 0.4 and the
    // increment 2.5 * 1.0 * 0.4 = 1.0.
    EXPECT_DOUBLE_EQ(row.skill_expectation_weight, 0.4);
    EXPECT_DOUBLE_EQ(row.skill_increment, 1.0);

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].to_member_id, 2u);
    // The delta is the cube root of the summed increments, here cbrt(1.0) = 1, so 55 rises to 56
    // and, with the sign reversed, 45 falls to 44.
    EXPECT_DOUBLE_EQ(records[0].skill, 56.0);
    ASSERT_EQ(records[0].deltas.size(), 1u);
    EXPECT_EQ(records[0].deltas[0].survey_request_id, 10u);
    EXPECT_EQ(records[1].to_member_id, 3u);
    EXPECT_DOUBLE_EQ(records[1].skill, 44.0);
    EXPECT_EQ(engine.bounds().min_skill, 0.0);
    EXPECT_EQ(engine.bounds().max_skill, 100.0);
    EXPECT_DOUBLE_EQ(engine.table().find_or_create(2).skill, 56.0);
}

TEST(Engine, RowsComeGroupByGroupInLexicographicPairOrder) {
    Engine engine;
    // Reviewer 1 gives three reviews, reviewer 2 two, then reviewer 1 again
    // (a new group: runs are never merged).
    const std::vector<Review> reviews{review(1, 10, 100, 1.0), review(1, 11, 101, 2.0), review(1, 12, 102, 3.0),
                                      review(2, 13, 103, 4.0), review(2, 14, 104, 5.0), review(1, 15, 105, 6.0)};
    VectorRowSink rows;
    (void)engine.pair_date(reviews, day, rows);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const ExplodedRow& r : rows.rows()) pairs.emplace_back(r.id_1, r.id_2);
    // Runs of three, two and one reviews give 3 + 1 + 0 rows. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {100, 101}, {100, 102}, {101, 102}, {103, 104}}));
}

TEST(Engine, ChangesSumEachReviewsIncrementsInRowOrder) {
    Engine engine({}, Bounds{0.0, 100.0, 0.0, 100.0, 0.0, 100.0});
    const std::vector<Review> reviews{review(1, 2, 20, 90.0, 10.0, 50.0), review(1, 3, 21, 40.0, 70.0, 20.0),
                                      review(1, 4, 22, 10.0, 30.0, 95.0)};
    VectorRowSink rows;
    const auto records = engine.pair_date(reviews, day, rows);
    ASSERT_EQ(rows.rows().size(), 3u);
    const auto& r = rows.rows();
    // The rows are the pairs (20, 21), (20, 22) and (21, 22). A row's increment is added for its
    // first review and subtracted for its second, and the sums follow row order because another
    // order could round differently.
    const double a = std::cbrt(r[0].skill_increment + r[1].skill_increment);
    const double b = std::cbrt(-r[0].skill_increment + r[2].skill_increment);
    const double c = std::cbrt((-r[1].skill_increment) - r[2].skill_increment);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(bits(records[0].deltas[0].skill), bits(a));
    EXPECT_EQ(bits(records[1].deltas[0].skill), bits(b));
    EXPECT_EQ(bits(records[2].deltas[0].skill), bits(c));
    // Nothing is stored until the records are applied.
    EXPECT_EQ(engine.table().find_or_create(2).skill, 0.0);
}

TEST(Engine, FewerThanTwoReviewsMakeNoLookup) {
    Engine engine;
    VectorRowSink rows;
    const std::vector<Review> one{review(1, 2, 3, 4.0)};
    EXPECT_TRUE(engine.process_date(one, day, rows).empty());
    // The table started empty, so a size of zero shows that the lone review left no entry for
    // either member.
    EXPECT_EQ(engine.table().size(), 0u);
}

}  // namespace
}  // namespace velkor::peerrank
