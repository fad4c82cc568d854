#pragma once

#include "core/Clock.h"

#include <QDateTime>

#include <chrono>

namespace talvex {

// A clock that stands still until the test moves it; its wall time starts
// at 2026-12-31 10:40:00 local time. A wait moves it to its deadline.
class ManualClock : public Clock {
public:
    QDateTime at{QDate(2026, 12, 31), QTime(10, 40, 0)};

    time_point now() override { return steady_; }
    wall_time wallNow() override { return wall_time(std::chrono::milliseconds(at.toMSecsSinceEpoch())); }
    bool sleepUntil(time_point deadline) override {
        if (deadline > steady_)
            advanceBy(deadline - steady_);
        return true;
    }
    bool stopRequested() override { return false; }
    void catchStopSignals() override {}

    void advance(int seconds) { advanceBy(std::chrono::seconds(seconds)); }

private:
    void advanceBy(std::chrono::steady_clock::duration d) {
        steady_ += d;
        at = at.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    time_point steady_{std::chrono::hours(1)};
};

}  // namespace talvex
