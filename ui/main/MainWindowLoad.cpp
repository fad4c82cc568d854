/*
 * Brings the window to its starting state through MainView alone, then copies the connection
 * settings into the unit control; env is only read.
 */
#include "ui/main/MainWindowLoad.h"

#include "core/EnvSettings.h"
#include "device/UnitControl.h"
#include "ui/main/MainView.h"

namespace talvex {

void loadMainWindow(MainView& view, UnitControl& unit, const EnvSettings& env) {
    // Blank is no reading yet, so every readout starts stale.
    for (int i = 0; i <= 7; ++i) {
        view.setReadout(Readout::Ain, i, QString());
        view.setReadoutStale(Readout::Ain, i, Staleness::NoValue);
    }
    // Bi and Bo have four readouts each, so one loop covers both; with Ain's eight that makes
    // sixteen.
    for (int i = 0; i <= 3; ++i) {
        view.setReadout(Readout::Bi, i, QString());
        view.setReadoutStale(Readout::Bi, i, Staleness::NoValue);
        view.setReadout(Readout::Bo, i, QString());
        view.setReadoutStale(Readout::Bo, i, Staleness::NoValue);
    }
    unit.setRemoteHost(env.gHostIP);
    unit.setRemotePort(env.gRemotePort);
    unit.setTimeOut(env.gTimeOut);
}

}  // namespace talvex
