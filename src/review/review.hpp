// The native review record: what one member rated about another in one cycle.
#pragma once

#include <cstdint>

#include "../date.hpp"

namespace velkor {

struct Review {
    Date date;
    Date cycle;
    std::uint32_t content_type_id = 0;
    std::uint32_t from_member_id = 0;
    std::uint32_t to_member_id = 0;
    std::uint32_t id = 0;
    double skill = 0.0;
    double teamwork = 0.0;
    double aggregate = 0.0;
};

}  // namespace velkor
