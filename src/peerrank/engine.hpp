// The Peer Rank engine: score table, bounds, and the processing of one date.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../date.hpp"
#include "../prs/score_data.hpp"
#include "../review/review.hpp"
#include "bounds.hpp"
#include "row_sink.hpp"
#include "score_table.hpp"
#include "workspace.hpp"

namespace velkor::peerrank {

class Engine {
public:
    Engine() = default;
    Engine(ScoreTable table, const Bounds& bounds) : table_(std::move(table)), bounds_(bounds) {}

    ScoreTable& table() noexcept { return table_; }
    const Bounds& bounds() const noexcept { return bounds_; }

    // Pairs the reviews of one date and computes the new score records,
    // without storing them: every row goes to `sink` in row order, and the
    // scores and bounds stay as they were (only default records for members
    // met for the first time are added).  The records come in the order in
    // which each member is first met in the change list; the change list
    // holds one change per (review id, reviewed member id), in the order in
    // which that key is first met while the rows are accumulated.
    std::vector<PeerRankScoreData> pair_date(std::span<const Review> reviews, Date date,
                                             RowSink& sink);

    // Widens the bounds from the new records, in order, and stores them.
    void apply(std::vector<PeerRankScoreData> records);

    // pair_date followed by apply; returns the new records.
    std::vector<PeerRankScoreData> process_date(std::span<const Review> reviews, Date date,
                                                RowSink& sink);

private:
    ScoreTable table_;
    Bounds bounds_;
    detail::Workspace work_;  // storage reused from date to date; no state
};

}  // namespace velkor::peerrank
