#pragma once

// talvex28ctl's time stamps, free of Qt (Timestamp.h gives them as QString).

#include <chrono>
#include <cstdint>
#include <string>

namespace talvex::ctl {

// ISO 8601 local time with milliseconds and the offset from UTC:
// "2026-12-31T16:40:23.123+09:00". The zone is the process's (TZ).
std::string isoTime(std::chrono::system_clock::time_point t);

// The same for a row after row: the zone is asked only when the minute
// changes (zones change their offset on a whole minute), the rest is
// arithmetic, so that a row's time stamp costs next to nothing.
class IsoTimeFormatter {
public:
    std::string operator()(std::chrono::system_clock::time_point t);

private:
    std::int64_t minute_ = 0;
    bool known_ = false;
    int offset_ = 0;  // seconds east of UTC
};

}  // namespace talvex::ctl
