#pragma once

#include "ctl/IsoTime.h"

#include <QString>
#include <QtGlobal>

#include <chrono>

namespace talvex::ctl {

// ISO 8601 local time with milliseconds and the offset from UTC:
// "2026-12-31T16:40:23.123+09:00". The zone is the process's (TZ).
QString isoTimestamp(std::chrono::system_clock::time_point t);

// The same for a row after row: the zone is asked only when the minute
// changes (zones change their offset on a whole minute), the rest is
// arithmetic, so that a row's time stamp costs next to nothing.
class TimestampFormatter {
public:
    QString operator()(std::chrono::system_clock::time_point t);

private:
    IsoTimeFormatter formatter_;
};

}  // namespace talvex::ctl
