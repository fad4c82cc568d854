#pragma once

// The window's times: a run's wall time as a QDateTime, and how the
// tooltips show one.

#include "core/Clock.h"

#include <QDateTime>

#include <chrono>

namespace talvex {

// In UTC: cheaper to make than local time, which each run would pay for;
// what shows it converts it to local time.
inline QDateTime dateTimeOf(Clock::wall_time at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// "2026-12-31 10:40:02": a time as the tooltips show it, in local time,
// independent of the locale.
inline QString localTimeText(const QDateTime& at) {
    return at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace talvex
