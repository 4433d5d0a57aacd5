// Calendar date shared by the records and the engine.
#pragma once

#include <cstdint>

namespace velkor {

// A calendar date exactly as a datetime.date holds it; never validated here.
struct Date {
    std::int32_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;

    friend bool operator==(const Date&, const Date&) = default;
};

}  // namespace velkor
