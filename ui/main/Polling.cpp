/*
 * Switches periodic acquisition by setting the check mark and the timer through MainView, which
 * also holds the state.
 */
#include "ui/main/Polling.h"

#include "core/EnvSettings.h"
#include "ui/main/MainView.h"
#include "ui/main/StatusAcquisition.h"

namespace talvex {

Polling::Polling(MainView& view, StatusAcquisition& acquisition, const EnvSettings& env)
    : Polling(view, [&acquisition] { acquisition.getTALVEX28condition(); }, env) {}

int Polling::intervalMs(qint16 seconds) {
    // 32767 gives 32767000, which fits an int; -5 gives 0.
    const qint64 ms = qint64(seconds) * 1000;
    return ms > 0 ? int(ms) : 0;
}

void Polling::startTimer() {
    // gInterval is read at each start, so a changed setting counts from the next one.
    view_.setTimerInterval(intervalMs(env_.gInterval));
    view_.setTimerEnabled(true);
}

void Polling::mnuSetupTimer_Click() {
    view_.setTimerChecked(!view_.timerChecked());
    if (view_.timerChecked())
        startTimer();
    else
        view_.setTimerEnabled(false);
}


qint16 Polling::SuspendPolling() {
    // Read before the clearing below, which would make it 0.
    const qint16 was = view_.timerChecked() ? -1 : 0;
    view_.setTimerChecked(false);
    view_.setTimerEnabled(false);
    return was;
}

void Polling::ResumePolling(qint16 state) {
    if (state == 0)
        return;
    view_.setTimerChecked(true);
    startTimer();
}

}  // namespace talvex
