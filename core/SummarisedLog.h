#pragma once

// A log that a flood cannot fill: events of one cause (a refusal for want
// of descriptors, say) are logged at most once per interval each, the
// first at once and the rest as one line with their count since the last.
// Safe to use from several threads; the sink is called under its lock.

#include "core/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace talvex {

class SummarisedLog {
public:
    using Sink = std::function<void(const std::string&)>;

    // Counts its intervals by `clock`'s steady time.
    SummarisedLog(Sink sink, Clock& clock, Clock::duration interval = std::chrono::seconds(1));

    // One event of `cause`, told by `line`. Logged as `line` at once when
    // the cause has had no line for an interval; otherwise held back and
    // counted, for a line "<the last held line> (N times since the last
    // line)" once the interval has passed, or with `counted` (a plural such
    // as "connections") "<...> (the last of N connections since the last
    // line)": a line that names one peer must not seem to stand for one. Returns true when it held back the
    // cause's first event since its last line: a count then falls due, and
    // whoever calls flushDue() may need to be woken to look again.
    bool note(const std::string& cause, const std::string& line, const std::string& counted = {});
    // Logs the counts held back for an interval or longer. Returns how long
    // until the next is due, nullopt when nothing is held back.
    std::optional<Clock::duration> flushDue();
    // Logs every count held back, due or not (at the end).
    void flushAll();

private:
    struct Cause {
        std::optional<Clock::time_point> lastLine;
        std::uint64_t held = 0;
        std::string heldLine;  // the last held event's
        std::string counted;   // what the count is of; empty: "times"
    };
    void emitLine(Cause& c, Clock::time_point now);

    std::mutex m_;
    Sink sink_;
    Clock& clock_;
    Clock::duration interval_;
    std::map<std::string, Cause> causes_;
};

}  // namespace talvex
