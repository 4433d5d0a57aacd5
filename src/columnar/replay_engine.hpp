// One organisation's engine for the columnar replay: the Peer Rank engine of
// the core, a dense index of the members it has met (for the replay's arrays
// of scores and trend averages), and the results of a date as columns.
// Without Python: the module calls it with the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "columnar/columns.hpp"
#include "peerrank/engine.hpp"

namespace velkor::columnar {

// The results of one date.
struct DateColumns {
    // index, to_member_id, skill, teamwork, aggregate, changes: one row per
    // new score record, in the engine's order.
    OutputBatch records;
    // to_member_id, position, survey_request_id, skill, teamwork, aggregate:
    // every record's changes in order, records in their order.
    OutputBatch changes;
    // The compared pairs (row, content_type_id, from_member_id, cycle, id_1,
    // id_2, to_member_id_1, to_member_id_2 and the twelve weights), when asked.
    std::optional<OutputBatch> rows;
    std::int64_t pairs = 0;
    // Pairs whose spread weight is zero in every dimension of the mask.
    std::int64_t dead_pairs = 0;
    // The new score records, kept for ColumnarEngine::apply.
    std::vector<PeerRankScoreData> pending;
};

// Dimensions of a dead-pair mask: bit 0 skill, 1 teamwork, 2 aggregate.
inline constexpr unsigned dead_mask_all = 7;

// One date's reviews from a batch of the columns cycle (date32),
// content_type_id, from_member_id, to_member_id and id (integers) and
// skill, teamwork and aggregate (float64), in the batch's order.
Problem read_reviews(const BatchView& batch, Date date, std::vector<Review>& out);

// Score records from a batch of the columns to_member_id (integer) and
// skill, teamwork and aggregate (float64); a member given twice keeps its
// later row.
Problem read_scores(const BatchView& batch, peerrank::ScoreTable& out);

// Ids from the column to_member_id (integer) of a batch.
Problem read_members(const BatchView& batch, std::vector<std::uint32_t>& out);

class ColumnarEngine {
public:
    ColumnarEngine(peerrank::ScoreTable table, const peerrank::Bounds& bounds) : engine_(std::move(table), bounds) {}

    // The dense index of a member, given in the order members are first met.
    std::uint32_t index_of(std::uint32_t member);
    const std::vector<std::uint32_t>& members() const noexcept { return ids_; }
    const peerrank::Bounds& bounds() const noexcept { return engine_.bounds(); }

    // Pairs one date's reviews (in passing order) and makes its columns; the
    // engine's scores and bounds change only with apply().  With a non-zero
    // `dead_mask`, counts the pairs whose spread weights in the dimensions of
    // the mask are all zero.
    DateColumns pair_date(std::span<const Review> reviews, Date date, bool exploded, unsigned dead_mask);

    // Stores the date's new records and widens the bounds.
    void apply(DateColumns& date);

private:
    peerrank::Engine engine_;
    std::unordered_map<std::uint32_t, std::uint32_t> index_;
    std::vector<std::uint32_t> ids_;
};

}  // namespace velkor::columnar
