#pragma once

#include <chrono>

namespace talvex::ctl {

// Time as the commands that wait see it: a steady clock for the schedule,
// the wall clock for the time stamps, and a wait that a stop request cuts
// short. Tests give a clock of their own, so nothing waits for real.
class WatchClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using wall_time = std::chrono::system_clock::time_point;

    virtual ~WatchClock() = default;

    virtual time_point now() = 0;
    virtual wall_time wallNow() = 0;
    // Returns at `deadline` (at once if it has passed) with true, or earlier
    // with false once a stop was requested.
    virtual bool sleepUntil(time_point deadline) = 0;
    virtual bool stopRequested() = 0;
    // From now on SIGINT and SIGTERM request a stop instead of ending the
    // process, so that a command can finish what it writes.
    virtual void catchStopSignals() = 0;
};

// The system's clocks. A stop comes from SIGINT or SIGTERM once
// catchStopSignals() has run: the handler sets a flag and writes to a pipe
// that the wait polls, so a wait ends at once and a unit call in progress
// runs to its end.
class SystemClock : public WatchClock {
public:
    time_point now() override;
    wall_time wallNow() override;
    bool sleepUntil(time_point deadline) override;
    bool stopRequested() override;
    void catchStopSignals() override;
};

}  // namespace talvex::ctl
