// The native score record: a member's current scores and its latest changes.
#pragma once

#include <cstdint>
#include <vector>

#include "../date.hpp"
#include "../delta/score_delta.hpp"

namespace velkor {

struct PeerRankScoreData {
    std::uint32_t to_member_id = 0;
    Date date;
    double skill = 0.0;
    double teamwork = 0.0;
    double aggregate = 0.0;
    std::vector<PeerRankScoreDeltaData> deltas;
};

}  // namespace velkor
