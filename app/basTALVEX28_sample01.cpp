#include "app/basTALVEX28_sample01.h"

#include "device/UnitControl.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QEventLoop>

namespace basTALVEX28_sample01 {

using namespace talvex;

EnvSettings& settings() {
    static EnvSettings env;
    return env;
}

int Main(const ControlFactory& createControl, const MainShown& mainShown) {
    // The one connection dialog of the run; Setup > Environment reuses it.
    FrmSetEnv frmSetEnv;
    frmSetEnv.mHostIP = defaults::HostIP;
    frmSetEnv.mRemotePort = defaults::RemotePort;
    frmSetEnv.mInterval = defaults::Interval;
    frmSetEnv.mTimeOut = defaults::TimeOut;

    frmSetEnv.Show();
    if (frmSetEnv.mFlgStatus == 0) {
        frmSetEnv.Unload();
        return 0;
    }

    EnvSettings& env = settings();
    env.gHostIP = frmSetEnv.mHostIP;
    env.gRemotePort = frmSetEnv.mRemotePort;
    env.gInterval = frmSetEnv.mInterval;
    env.gTimeOut = frmSetEnv.mTimeOut;
    frmSetEnv.Unload();

    FrmMain frmMain(createControl(), env, frmSetEnv);
    QEventLoop untilClosed;
    QObject::connect(&frmMain, &FrmMain::closed, &untilClosed, &QEventLoop::quit);
    frmMain.show();
    if (mainShown)
        mainShown(frmMain);
    if (frmMain.isVisible())
        untilClosed.exec();
    return 0;
}

}  // namespace basTALVEX28_sample01
