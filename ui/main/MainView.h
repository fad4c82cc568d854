#pragma once

#include "core/DialogFields.h"
#include "ui/main/ReadoutState.h"
#include "ui/main/StatusHistory.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace talvex {

// What the main window's sequences need from the window. frmMain implements
// it with widgets; tests implement it with a recording fake, so that every
// sequence runs without a window.
class MainView {
public:
    virtual ~MainView() = default;

    virtual QString readout(Readout group, int index) const = 0;
    virtual void setReadout(Readout group, int index, const QString& text) = 0;
    // Fresh: the run that started at `at` refreshed the readout. Stale: it
    // keeps its text and the time of its last refresh, and is drawn in the
    // disabled text colour, for the reason given.
    virtual Staleness readoutStaleness(Readout group, int index) const = 0;
    virtual void setReadoutFresh(Readout group, int index, const QDateTime& at) = 0;
    virtual void setReadoutStale(Readout group, int index, Staleness why) = 0;

    // Panel 1 of sbrMain.
    virtual QString statusText() const = 0;
    virtual void setStatusText(const QString& text) = 0;
    // The error reports of the run that wrote the status line last, as
    // collapsedReports gives them; the panel's tooltip shows them under the
    // current line.
    virtual void setStatusReports(const QStringList& reports) = 0;
    // The run's history as it stands; the tooltip shows its lines() under
    // the reports.
    virtual void setStatusHistory(const StatusHistory& history) = 0;

    // Has assistive tools tell the operator `text` without moving the
    // focus: what an operator's command led to, or an event the polling
    // met. Texts given in one turn of the event loop are told as one.
    virtual void announce(const QString& text) = 0;

    // Assignment, not a stack: true shows the wait cursor, false the default
    // one, however often either was set before.
    virtual void setBusyCursor(bool busy) = 0;

    virtual void setGetEnabled(bool enabled) = 0;  // cmdGet
    virtual void setCalEnabled(bool enabled) = 0;  // cmdCal

    // Polling: the check mark of mnuSetupTimer and the timer tmrDateGet.
    virtual bool timerChecked() const = 0;
    virtual void setTimerChecked(bool checked) = 0;
    virtual bool timerEnabled() const = 0;
    virtual void setTimerEnabled(bool enabled) = 0;
    virtual void setTimerInterval(int ms) = 0;

    // Shows the settings dialog modally over the main window with `dialog`,
    // its public fields, and returns when it has hidden itself (or was
    // closed), the fields then holding what it answered. The caller unloads
    // it afterwards.
    virtual void showModal(SetEnvFields& dialog) = 0;
    virtual void showModal(SetRangeFields& dialog) = 0;
    // Tears the window of the dialog whose fields `dialog` are down; the
    // fields stay. Harmless when it is not loaded.
    virtual void unload(SetEnvFields& dialog) = 0;
    virtual void unload(SetRangeFields& dialog) = 0;
};

}  // namespace talvex
