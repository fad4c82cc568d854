#include "core/SummarisedLog.h"

#include <utility>

namespace talvex {

SummarisedLog::SummarisedLog(Sink sink, std::function<Clock::time_point()> clock, Clock::duration interval)
    : sink_(std::move(sink)), clock_(clock ? std::move(clock) : [] { return Clock::now(); }), interval_(interval) {}

void SummarisedLog::emitLine(Cause& c, Clock::time_point now) {
    if (sink_)
        sink_(c.held == 1 ? c.heldLine
                          : c.heldLine + " (" + std::to_string(c.held) + " times since the last line)");
    c.lastLine = now;
    c.held = 0;
    c.heldLine.clear();
}

void SummarisedLog::note(const std::string& cause, const std::string& line) {
    const auto now = clock_();
    Cause& c = causes_[cause];
    ++c.held;
    c.heldLine = line;
    if (!c.lastLine || now - *c.lastLine >= interval_)
        emitLine(c, now);
}

std::optional<SummarisedLog::Clock::duration> SummarisedLog::flushDue() {
    const auto now = clock_();
    std::optional<Clock::duration> next;
    for (auto& [cause, c] : causes_) {
        if (c.held == 0)
            continue;
        const auto left = *c.lastLine + interval_ - now;
        if (left <= Clock::duration::zero())
            emitLine(c, now);
        else if (!next || left < *next)
            next = left;
    }
    return next;
}

void SummarisedLog::flushAll() {
    const auto now = clock_();
    for (auto& [cause, c] : causes_)
        if (c.held)
            emitLine(c, now);
}

}  // namespace talvex
