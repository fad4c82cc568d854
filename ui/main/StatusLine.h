#pragma once

#include "core/Clock.h"
#include "core/UnitError.h"
#include "ui/main/MainView.h"
#include "ui/main/StatusHistory.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace talvex {

class UnitControl;

// Panel 1 of sbrMain: plain texts, error lines and the connection line; and
// what its tooltip tells besides: the reports of the last run that wrote the
// line, with the calls that raised them, and the run's history.
class StatusLine {
public:
    // `clock` gives each run its time; by default the computer's.
    StatusLine(MainView& view, UnitControl& unit, Clock& clock = systemClock());

    void SetStatusText(const QString& text);

    // A handler starts, now. Its first status write drops the reports of the
    // run before, so the reports always belong to the run that wrote the
    // current line; a run that writes nothing leaves them standing with
    // that line.
    void beginRun();
    // When the current run began, by the clock.
    const QDateTime& runStartedAt() const { return runAt_; }
    // Whether the current run has reported an error yet.
    bool runReported() const { return runReported_; }
    // The reports since then, first first.
    const QList<Report>& reports() const { return reports_; }

    // "エラー：'<description>' (<number>)". No beep, no box, no log. The
    // report is put down to the call last named by guarded() or calling().
    void ReportError(qint32 number, const QString& description);

    // "CONNECT TALVEX28   <info1>  <info2>  <info6>". A failed read leaves
    // the line untouched and raises to the caller.
    void ShowConnectLine();

    // Names the unit call a step is about to make ("AinVal(3)"), for the
    // report it may raise.
    void calling(const QString& call) { call_ = call; }

    // Runs one guarded step, making the named call (empty: none): a
    // UnitError it raises is reported at once and swallowed, so the caller
    // goes on with its next step; so is any other std::exception, as
    // unexpectedError() words it, since past the handlers lies Qt's event
    // loop, which an exception would end. True when the step ran to its
    // end, false when it was reported.
    template <class Step>
    bool guarded(const QString& call, Step&& step) {
        call_ = call;
        try {
            step();
            return true;
        } catch (const std::exception& e) {
            const UnitError reported = unexpectedError(e);
            ReportError(reported.number(), reported.description());
            return false;
        }
    }
    template <class Step>
    bool guarded(Step&& step) {
        return guarded(QString(), std::forward<Step>(step));
    }

    // Announces the status line as it stands: the result of a command;
    // not again when the run has announced that line already.
    void announceLine();

    // The history: the current run was an acquisition and has ended;
    // `analogValid` when GetAin answered -1. An outage's start (with the
    // run's last error) and end and a calibration's end seen are announced.
    void acquisitionEnded(bool analogValid);
    // The unit accepted Calibrate in the current run; announced.
    void calibrationStarted();
    // The connection moves from one "host:port" to another, now.
    void connectionChanged(const QString& from, const QString& to);
    const StatusHistory& history() const { return history_; }

private:
    void startWrite();
    void showHistory();

    MainView& view_;
    UnitControl& unit_;
    Clock& clock_;
    QList<Report> reports_;
    StatusHistory history_;
    QString call_;
    QDateTime runAt_;
    bool newRun_ = false;
    bool runReported_ = false;
    QString announcedLine_;  // the line the current run announced
};

// "AinVal(3)": a unit call with its index, as reports name it.
QString callName(const char* member, int index);

}  // namespace talvex
