#include "MainWindowLoad.h"

#include "MainView.h"

#include <EnvSettings.h>
#include <UnitControl.h>

namespace talvex {

void loadMainWindow(MainView& view, UnitControl& unit, const EnvSettings& env) {
    for (int i = 0; i <= 7; ++i)
        view.setReadout(Readout::Ain, i, QString());
    for (int i = 0; i <= 3; ++i) {
        view.setReadout(Readout::Bi, i, QString());
        view.setReadout(Readout::Bo, i, QString());
    }
    unit.setRemoteHost(env.gHostIP);
    unit.setRemotePort(env.gRemotePort);
    unit.setTimeOut(env.gTimeOut);
}

}  // namespace talvex
