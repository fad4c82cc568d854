#pragma once

#include <QtGlobal>

#include <functional>

namespace talvex {

class MainView;
class StatusAcquisition;
struct EnvSettings;

// Periodic acquisition, switched by Setup > Timer (mnuSetupTimer) and driven
// by tmrDateGet. Outside a suspension the timer is enabled exactly when the
// check mark is set.
class Polling {
public:
    // Each tick runs `tick`; by default the acquisition itself, while the
    // window hands it to its unit's thread.
    Polling(MainView& view, std::function<void()> tick, const EnvSettings& env)
        : view_(view), tick_(std::move(tick)), env_(env) {}
    Polling(MainView& view, StatusAcquisition& acquisition, const EnvSettings& env);

    void mnuSetupTimer_Click();
    void tmrDateGet_Timer() { tick_(); }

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
    std::function<void()> tick_;
    const EnvSettings& env_;
};

}  // namespace talvex
