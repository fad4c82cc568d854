#pragma once

#include <QDateTime>

namespace talvex {

// Where the main window's sequences take the time of a run from; tests
// inject one they set.
class Clock {
public:
    virtual ~Clock() = default;
    // The current date and time, in any zone or offset: what shows it
    // converts it to local time.
    virtual QDateTime now() const = 0;
};

// The computer's clock, in UTC: cheaper to read than local time, which
// each run would pay for.
class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
};

// "2026-12-31 10:40:02": a time as the tooltips show it, in local time,
// independent of the locale.
inline QString localTimeText(const QDateTime& at) {
    return at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace talvex
