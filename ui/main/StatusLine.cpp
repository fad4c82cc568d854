/*
 * Ties the status line to the run that wrote it. beginRun() only marks a new run; the first text
 * or error after it goes through startWrite(), which drops the previous run's reports. Errors then
 * pile up in reports_ under the call last named, and acquisitionEnded() passes the run's start
 * time and outcome to the history, so it belongs after the run's steps.
 */
#include "ui/main/StatusLine.h"

#include "core/Convert.h"
#include "core/ShownText.h"
#include "device/UnitControl.h"
#include "ui/main/LocalTime.h"
#include "unit/AcquisitionPlan.h"

namespace talvex {

QString callName(const char* member, int index) {
    return QString::fromLatin1(member) + QLatin1Char('(') + QString::number(index) + QLatin1Char(')');
}

StatusLine::StatusLine(MainView& view, UnitControl& unit, Clock& clock)
    : view_(view), unit_(unit), clock_(clock), runAt_(dateTimeOf(clock.wallNow())) {}

// Leaves reports_ alone on purpose: until something is written, the old line is still on show and
// its reports still explain it.
void StatusLine::beginRun() {
    newRun_ = true;
    runReported_ = false;
    announcedLine_.clear();
    call_.clear();
    runAt_ = dateTimeOf(clock_.wallNow());
}

void StatusLine::startWrite() {
    // Later writes of the same run stop here, which keeps the reports gathered so far.
    if (!newRun_)
        return;
    newRun_ = false;
    if (!reports_.isEmpty()) {
        reports_.clear();
        view_.setStatusReports({});
    }
}

void StatusLine::SetStatusText(const QString& text) {
    startWrite();
    view_.setStatusText(text);
}

void StatusLine::ReportError(qint32 number, const QString& description) {
    const QString line = errorLine(number, description);
    // Must precede the append: on a run's first write it clears reports_ and would take the new
    // report with it.
    startWrite();
    runReported_ = true;
    reports_.append({call_, line});
    view_.setStatusText(line);
    view_.setStatusReports(collapsedReports(reports_));
}

void StatusLine::ShowConnectLine() {
    // All three are read before anything is shown, so a failed read leaves
    // the previous line standing.
    const unit::Identification id = unit::readIdentification(unit_, [this](const QString& call) { calling(call); });
    SetStatusText(QStringLiteral("CONNECT TALVEX28   ") + id.model + QStringLiteral("  ") + id.firmware +
                  QStringLiteral("  ") + id.name);
}

void StatusLine::showHistory() { view_.setStatusHistory(history_); }

// Compares the raw line and announces its shownText() form. A second call with the line unchanged
// says nothing, until beginRun() clears announcedLine_.
void StatusLine::announceLine() {
    const QString line = view_.statusText();
    if (!line.isEmpty() && line != announcedLine_)
        view_.announce(shownText(line));
    announcedLine_ = line;
}

void StatusLine::acquisitionEnded(bool analogValid) {
    // Taken before the history is updated; afterwards an outage that has just begun looks the same
    // as one already under way.
    const bool outageBefore = history_.outageSince().has_value();
    const QStringList events = history_.acquisitionEnded(runAt_, runReported_, analogValid);
    showHistory();
    for (qsizetype i = 0; i < events.size(); ++i) {
        view_.announce(events[i]);
        // An outage's start, the first event, is told with its reason: the
        // run's last error, as the status line showed it.
        if (i == 0 && !outageBefore && history_.outageSince() && !reports_.isEmpty()) {
            // Remembered so that a following announceLine() does not speak the same error twice.
            announcedLine_ = reports_.last().line;
            view_.announce(shownText(announcedLine_));
        }
    }
}

void StatusLine::calibrationStarted() {
    // Stamped with the start of the run, not the moment the unit accepted.
    const QString event = history_.calibrationStarted(runAt_);
    showHistory();
    view_.announce(event);
}

void StatusLine::connectionChanged(const QString& from, const QString& to) {
    // At the OK, not when the dialog opened.
    history_.connectionChanged(dateTimeOf(clock_.wallNow()), from, to);
    showHistory();
}

}  // namespace talvex
