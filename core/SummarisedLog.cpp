/*
 * Thins out repeated log lines per cause: the first goes out at once, and later ones within
 * interval_ are only counted, keeping the latest text. note takes lines in, while flushDue and
 * flushAll release what is held. All three work on causes_ under m_, which stays locked while the
 * sink runs.
 */
#include "core/SummarisedLog.h"

#include <utility>

namespace talvex {

SummarisedLog::SummarisedLog(Sink sink, Clock& clock, Clock::duration interval)
    : sink_(std::move(sink)), clock_(clock), interval_(interval) {}

void SummarisedLog::emitLine(Cause& c, Clock::time_point now) {
    if (sink_) {
        const std::string n = std::to_string(c.held);
        // Three held lines with text L and counted "errors" give "L (the last of 3 errors since
        // the last line)".
        sink_(c.held == 1          ? c.heldLine
              : c.counted.empty() ? c.heldLine + " (" + n + " times since the last line)"
                                  : c.heldLine + " (the last of " + n + " " + c.counted + " since the last line)");
    }
    c.lastLine = now;
    c.held = 0;
    c.heldLine.clear();
}

bool SummarisedLog::note(const std::string& cause, const std::string& line, const std::string& counted) {
    std::lock_guard lock(m_);
    const auto now = clock_.now();
    Cause& c = causes_[cause];
    ++c.held;
    c.heldLine = line;
    c.counted = counted;
    if (!c.lastLine || now - *c.lastLine >= interval_) {
        emitLine(c, now);
        return false;
    }
    // True only for the line that starts a new held batch.
    return c.held == 1;
}

std::optional<Clock::duration> SummarisedLog::flushDue() {
    std::lock_guard lock(m_);
    const auto now = clock_.now();
    std::optional<Clock::duration> next;
    for (auto& [cause, c] : causes_) {
        if (c.held == 0)
            continue;
        // lastLine is set whenever something is held, because note emits a cause's first line
        // immediately.
        const auto left = *c.lastLine + interval_ - now;
        if (left <= Clock::duration::zero())
            emitLine(c, now);
        else if (!next || left < *next)
            next = left;
    }
    return next;
}

void SummarisedLog::flushAll() {
    std::lock_guard lock(m_);
    const auto now = clock_.now();
    for (auto& [cause, c] : causes_)
        if (c.held)
            emitLine(c, now);
}

}  // namespace talvex
