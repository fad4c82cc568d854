#pragma once

// A log that a flood cannot fill: events of one cause (a refusal for want
// of descriptors, say) are logged at most once per interval each, the
// first at once and the rest as one line with their count since the last.

#include "core/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
    // line)" once the interval has passed.
    void note(const std::string& cause, const std::string& line);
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
    };
    void emitLine(Cause& c, Clock::time_point now);

    Sink sink_;
    Clock& clock_;
    Clock::duration interval_;
    std::map<std::string, Cause> causes_;
};

}  // namespace talvex
