#pragma once

#include "core/Clock.h"

#include <atomic>
#include <chrono>

namespace talvex {

// A clock that stands where the test sets it, from the steady clock's
// epoch; plain C++ for the simulator's tests, and thread-safe, since the
// server's threads read it. The wall time follows the steady time; a wait
// moves the clock to its deadline.
class SetClock : public Clock {
public:
    time_point now() override { return time_point(duration(ticks_.load())); }
    wall_time wallNow() override {
        return wall_time(std::chrono::duration_cast<wall_time::duration>(now().time_since_epoch()));
    }
    bool sleepUntil(time_point deadline) override {
        if (deadline > now())
            set(deadline);
        return true;
    }
    bool stopRequested() override { return false; }
    void catchStopSignals() override {}

    void set(time_point t) { ticks_ = t.time_since_epoch().count(); }
    void advance(duration d) { ticks_ += d.count(); }

private:
    std::atomic<duration::rep> ticks_{0};
};

}  // namespace talvex
