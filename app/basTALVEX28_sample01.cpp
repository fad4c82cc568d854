/*
 * Runs the program from the connection dialog to the closing of the main window. The dialog is
 * pre-filled from environment variables and defaults; once confirmed, its fields are copied into
 * one process-wide settings object, from which the main window is built with a fresh unit control.
 * The dialog object outlives the window, because the window receives it for reuse.
 */
#include "app/basTALVEX28_sample01.h"

#include "device/UnitControl.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QEventLoop>
#include <QProcessEnvironment>

namespace basTALVEX28_sample01 {

using namespace talvex;

EnvSettings& settings() {
    static EnvSettings env;
    return env;
}

StartAddress startAddress(const QProcessEnvironment& environment) {
    StartAddress address{defaults::HostIP, defaults::RemotePort};
    const QString host = environment.value(QStringLiteral("TALVEX28_HOST")).trimmed();
    // The value is trimmed first, so a blank variable counts as unset.
    if (!host.isEmpty())
        address.host = host;
    const QString port = environment.value(QStringLiteral("TALVEX28_PORT")).trimmed();
    if (!port.isEmpty()) {
        bool ok = false;
        const int n = port.toInt(&ok, 10);
        // "abc" fails the ok test, "70000" parses but fails the range test; both leave the default
        // port in place.
        if (ok && n >= 1 && n <= 65535)
            address.port = n;
        else  // a typo must not hide the factory port behind a bad one
            qWarning("TALVEX28_PORT=%s is no port from 1 to 65535; the dialog offers %d", qPrintable(port),
                     int(defaults::RemotePort));
    }
    return address;
}

int Main(const ControlFactory& createControl, const MainShown& mainShown) {
    // The one connection dialog of the run; Setup > Environment reuses it.
    FrmSetEnv frmSetEnv;
    const StartAddress address = startAddress(QProcessEnvironment::systemEnvironment());
    frmSetEnv.mHostIP = address.host;
    frmSetEnv.mRemotePort = address.port;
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
    // The callback may already have closed the window; its quit would then have come before exec
    // and been lost, and the loop would wait forever.
    if (frmMain.isVisible())
        untilClosed.exec();
    return 0;
}

}  // namespace basTALVEX28_sample01
