// The six bounds that give each score dimension its range.
#pragma once

namespace velkor::peerrank {

struct Bounds {
    double min_skill = 0.0;
    double max_skill = 0.0;
    double min_teamwork = 0.0;
    double max_teamwork = 0.0;
    double min_aggregate = 0.0;
    double max_aggregate = 0.0;

    // Widens each bound towards the new scores; a NaN score moves no bound.
    // The two tests of a dimension are independent: no clamping, no else.
    void widen(double skill, double teamwork, double aggregate) noexcept {
        if (skill < min_skill) min_skill = skill;
        if (skill > max_skill) max_skill = skill;
        if (teamwork < min_teamwork) min_teamwork = teamwork;
        if (teamwork > max_teamwork) max_teamwork = teamwork;
        if (aggregate < min_aggregate) min_aggregate = aggregate;
        if (aggregate > max_aggregate) max_aggregate = aggregate;
    }
};

}  // namespace velkor::peerrank
