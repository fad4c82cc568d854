#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace talvex {

// One error report: the unit call that raised it ("AinVal(3)"; empty when
// no call did) and the error line the status line showed.
struct Report {
    QString call;
    QString line;
};

// The reports as the status tooltip lists them: each distinct error line
// once, where it first came, after the call that raised it first and, when
// others raised it too, "… <the last of them>"; "× N" when it came N > 1
// times. "MachineInfo1 … AinVal(7): エラー：'…' (-2147221494) × 18".
QStringList collapsedReports(const QList<Report>& reports);

// What happened when, for an operator who was away: the last good
// acquisition, the outage under way, and the last ten events. Times are
// handed in by the callers, from their clock, and shown in local time.
class StatusHistory {
public:
    static constexpr int MaxEvents = 10;

    struct Event {
        QDateTime at;
        QString text;
    };

    // An acquisition that started at `at` has ended. `failed`: it reported
    // an error. `analogValid`: GetAin answered -1, so no calibration runs.
    // The first failed one after a good one starts an outage, the first
    // good one after failed ones ends it. Returns the texts of the events
    // it added, first first (none for most acquisitions).
    QStringList acquisitionEnded(const QDateTime& at, bool failed, bool analogValid);
    // The unit accepted a calibration; the next acquisition with valid
    // analog values shows it has ended. Returns the event's text.
    QString calibrationStarted(const QDateTime& at);
    // Host or port went from `from` to `to` ("127.0.0.1:20000"). An outage
    // under way and a calibration not yet seen to end belong to the unit
    // left behind: the next failure starts a new outage with a new count.
    void connectionChanged(const QDateTime& at, const QString& from, const QString& to);

    const std::optional<QDateTime>& lastGood() const { return lastGood_; }
    // The start of the failed acquisitions in a row, and how many there are;
    // none while the last acquisition was good.
    const std::optional<QDateTime>& outageSince() const { return outageSince_; }
    int failedInRow() const { return failedInRow_; }
    // The last MaxEvents events, first first.
    const QList<Event>& events() const { return events_; }

    // The tooltip's lines below the reports, empty before anything
    // happened: the last good acquisition (or none), the outage if one is
    // under way, then "履歴：" and the events with their local times.
    QStringList lines() const;
    // The same lines less what changes with every acquisition while nothing
    // happens: the last good acquisition while no outage is under way, and
    // the outage's count. What assistive tools are told, so that a quiet
    // poll tells them nothing new.
    QStringList steadyLines() const;

private:
    QString add(const QDateTime& at, const QString& text);
    QStringList lines(bool steady) const;

    bool acquired_ = false;
    std::optional<QDateTime> lastGood_;
    std::optional<QDateTime> outageSince_;
    int failedInRow_ = 0;
    bool calibrating_ = false;
    QList<Event> events_;  // shared on copy: the window takes one each run
};

}  // namespace talvex
