#include "ctl/Timestamp.h"

namespace talvex::ctl {

QString TimestampFormatter::operator()(std::chrono::system_clock::time_point t) {
    return QString::fromStdString(formatter_(t));
}

QString isoTimestamp(std::chrono::system_clock::time_point t) { return QString::fromStdString(isoTime(t)); }

}  // namespace talvex::ctl
