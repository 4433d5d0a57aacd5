// The working tables of one date, kept by the engine between dates so that
// their storage is reused; each date starts by emptying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../date.hpp"
#include "../delta/score_delta.hpp"
#include "flat_index.hpp"

namespace velkor::peerrank::detail {

// One review of a group: what its rows name and the slot of its change.
struct Entry {
    std::uint32_t id;
    std::uint32_t to_member_id;
    std::uint32_t slot;
};

// The running sums of one change.  The first contribution is taken as it is
// (an increment, or its negation), later ones are added or subtracted, so
// that signed zeros and NaNs come out as the row-by-row sums give them.
class ChangeSlots {
public:
    // Empties the table for a date of `reviews` paired reviews; the storage
    // of earlier dates is reused.
    void reset(std::size_t reviews) {
        index_.reset(reviews);
        changes_.clear();
        started_.clear();
        changes_.reserve(reviews);
        started_.reserve(reviews);
    }

    std::uint32_t slot_for(std::uint32_t review_id, std::uint32_t member_id, Date date) {
        const std::uint64_t key = (std::uint64_t{review_id} << 32) | member_id;
        bool inserted = false;
        const std::uint32_t slot =
            index_.find_or_insert(key, static_cast<std::uint32_t>(changes_.size()), inserted);
        if (inserted) {
            PeerRankScoreDeltaData change;
            change.survey_request_id = review_id;
            change.to_member_id = member_id;
            change.date = date;
            changes_.push_back(change);
            started_.push_back(false);
        }
        return slot;
    }

    void add(std::uint32_t slot, double skill, double teamwork, double aggregate) noexcept {
        PeerRankScoreDeltaData& c = changes_[slot];
        if (started_[slot]) {
            c.skill = c.skill + skill;
            c.teamwork = c.teamwork + teamwork;
            c.aggregate = c.aggregate + aggregate;
        } else {
            c.skill = skill;
            c.teamwork = teamwork;
            c.aggregate = aggregate;
            started_[slot] = true;
        }
    }

    void subtract(std::uint32_t slot, double skill, double teamwork, double aggregate) noexcept {
        PeerRankScoreDeltaData& c = changes_[slot];
        if (started_[slot]) {
            c.skill = c.skill - skill;
            c.teamwork = c.teamwork - teamwork;
            c.aggregate = c.aggregate - aggregate;
        } else {
            c.skill = -skill;
            c.teamwork = -teamwork;
            c.aggregate = -aggregate;
            started_[slot] = true;
        }
    }

    std::vector<PeerRankScoreDeltaData>& changes() noexcept { return changes_; }

private:
    FlatIndex index_;
    std::vector<PeerRankScoreDeltaData> changes_;
    std::vector<char> started_;
};

// A maximal run of equal (cycle, content type, reviewer) with two reviews or more.
struct Group {
    std::size_t start;
    std::size_t size;
};

// The ratings of a group's reviews and the current scores of the members they
// review (read once per group), one column per dimension; and the weights and
// increments of the pairs of one first review, likewise.  Every column has
// one element more than the group has reviews, so that the packed kernel can
// always work in whole registers (the extra lane is computed and ignored).
struct Columns {
    std::vector<double> rating[3];
    std::vector<double> score[3];
    std::vector<double> spread_weight[3];
    std::vector<double> expectation_weight[3];
    std::vector<double> increment[3];

    void resize(std::size_t n) {
        for (int d = 0; d < 3; ++d) {
            rating[d].resize(n + 1);
            score[d].resize(n + 1);
            spread_weight[d].resize(n + 1);
            expectation_weight[d].resize(n + 1);
            increment[d].resize(n + 1);
            rating[d][n] = 0.0;
            score[d][n] = 0.0;
        }
    }
};

struct Workspace {
    std::vector<Group> groups;
    std::vector<Entry> entries;
    Columns columns;
    ChangeSlots slots;
    FlatIndex record_of;  // reviewed member -> position of its new record
};

}  // namespace velkor::peerrank::detail
