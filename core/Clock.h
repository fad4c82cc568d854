#pragma once

// Where every program takes its time from: a steady clock for schedules,
// deadlines and how long something took, the wall clock for time stamps,
// and a wait that a stop request cuts short. Tests give a clock of their
// own, so that nothing waits for real. Plain C++, so that the simulator
// uses it too.

#include <chrono>

namespace talvex {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    using wall_time = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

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

// The system's clocks; thread-safe. A stop comes from SIGINT or SIGTERM
// once catchStopSignals() has run: the handler sets a flag and writes to a
// pipe that the wait polls, so a wait ends at once and a unit call in
// progress runs to its end. Without that, nothing requests a stop.
class SystemClock : public Clock {
public:
    time_point now() override;
    wall_time wallNow() override;
    bool sleepUntil(time_point deadline) override;
    bool stopRequested() override;
    void catchStopSignals() override;
};

// One SystemClock for whoever is given no clock.
Clock& systemClock();

}  // namespace talvex
