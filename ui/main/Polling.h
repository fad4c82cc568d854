#pragma once

#include <QtGlobal>

namespace talvex {

class MainView;
class StatusAcquisition;
struct EnvSettings;

// Periodic acquisition, switched by Setup > Timer (mnuSetupTimer) and driven
// by tmrDateGet. Outside a suspension the timer is enabled exactly when the
// check mark is set.
class Polling {
public:
    Polling(MainView& view, StatusAcquisition& acquisition, const EnvSettings& env)
        : view_(view), acquisition_(acquisition), env_(env) {}

    void mnuSetupTimer_Click();
    void tmrDateGet_Timer();

    // Clears the check mark and stops the timer; returns the check mark as
    // it was (-1 set, 0 clear) for ResumePolling.
    qint16 SuspendPolling();
    // Any state but 0 switches polling back on at the current gInterval.
    void ResumePolling(qint16 state);

    // gInterval seconds as timer milliseconds. Formed in 64 bits so every
    // interval up to 32767 s holds; 0 or below gives 0, a timer that never
    // ticks.
    static int intervalMs(qint16 seconds);

private:
    void startTimer();

    MainView& view_;
    StatusAcquisition& acquisition_;
    const EnvSettings& env_;
};

}  // namespace talvex
