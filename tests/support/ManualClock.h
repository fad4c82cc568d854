#pragma once

#include "ui/main/Clock.h"

namespace talvex {

// A clock that stands still until the test moves it; it starts at
// 2026-12-31 10:40:00 local time.
class ManualClock : public Clock {
public:
    QDateTime at{QDate(2026, 12, 31), QTime(10, 40, 0)};

    QDateTime now() const override { return at; }
    void advance(int seconds) { at = at.addSecs(seconds); }
};

}  // namespace talvex
