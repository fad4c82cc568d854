#pragma once

#include <QObject>
#include <QTimer>
#include <QtTest>

namespace talvex {

// Runs the event loop until every timer of this thread that falls due
// within `ms` from now has fired: a test sees that a timer which should be
// off did not tick, without a wait of its own. Qt fires the timers that are
// due in the order of their due times, and the marker here falls due just
// after all of them. False when the loop never got there.
inline bool runTimersDueWithin(int ms) {
    QObject guard;  // a marker left pending goes with it
    bool reached = false;
    QTimer::singleShot(ms + 1, Qt::PreciseTimer, &guard, [&reached] { reached = true; });
    return QTest::qWaitFor([&reached] { return reached; }, ms + 10000);
}

}  // namespace talvex
