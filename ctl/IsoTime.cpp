/*
 * Turns a clock reading into ISO 8601 text by integer arithmetic. The formatter asks the system
 * for the zone's offset, keeps it for the minute, adds it to the UTC seconds and splits the sum
 * into date and time. isoTime() uses a fresh formatter, so it asks each time.
 */
#include "ctl/IsoTime.h"

#include <ctime>

namespace talvex::ctl {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
    // Counts from 1 March of year 0, so that a leap day ends its year and needs no special case.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    // Month 0 is March; 10 and 11 are January and February, which belong to the next calendar
    // year.
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

// Rounds down before 1970 too: -1 ms becomes second -1 with 999 ms left, where plain division
// would give 0 and -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

void put(char*& p, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = char('0' + value % 10);
        value /= 10;
    }
    p += digits;
}

}  // namespace

std::string IsoTimeFormatter::operator()(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const std::int64_t ms = floor<milliseconds>(t.time_since_epoch()).count();
    const std::int64_t secs = floorDiv(ms, 1000);
    const std::int64_t minute = floorDiv(secs, 60);
    if (!known_ || minute != minute_) {
        const std::time_t tt = std::time_t(secs);
        std::tm local{};
        localtime_r(&tt, &local);
        offset_ = int(local.tm_gmtoff);
        minute_ = minute;
        known_ = true;
    }
    const std::int64_t localSecs = secs + offset_;
    const std::int64_t days = floorDiv(localSecs, 86400);
    const int daySecs = int(localSecs - days * 86400);
    int y, mo, d;
    civilFromDays(days, y, mo, d);
    char buf[32];
    char* p = buf;
    put(p, y, 4);
    *p++ = '-';
    put(p, mo, 2);
    *p++ = '-';
    put(p, d, 2);
    *p++ = 'T';
    put(p, daySecs / 3600, 2);
    *p++ = ':';
    put(p, daySecs / 60 % 60, 2);
    *p++ = ':';
    put(p, daySecs % 60, 2);
    *p++ = '.';
    put(p, int(ms - secs * 1000), 3);
    // The sign is written apart, so -19800 seconds gives "-05:30".
    const int off = offset_ < 0 ? -offset_ : offset_;
    *p++ = offset_ < 0 ? '-' : '+';
    put(p, off / 3600, 2);
    *p++ = ':';
    put(p, off / 60 % 60, 2);
    return std::string(buf, std::size_t(p - buf));
}

std::string isoTime(std::chrono::system_clock::time_point t) { return IsoTimeFormatter{}(t); }

}  // namespace talvex::ctl
