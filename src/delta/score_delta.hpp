// The native change record: one dated change of one member's three scores.
#pragma once

#include <cmath>
#include <cstdint>

#include "../date.hpp"

namespace velkor {

struct PeerRankScoreDeltaData {
    std::uint32_t survey_request_id = 0;
    std::uint32_t to_member_id = 0;
    double teamwork = 0.0;
    double skill = 0.0;
    double aggregate = 0.0;
    Date date;

    // Replaces the three changes by their real cube roots (sign and NaN kept).
    void massage() noexcept {
        skill = std::cbrt(skill);
        teamwork = std::cbrt(teamwork);
        aggregate = std::cbrt(aggregate);
    }
};

}  // namespace velkor
