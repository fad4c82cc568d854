#include "ui/main/SetupSequences.h"

#include "core/Convert.h"
#include "core/HostPort.h"
#include "core/EnvSettings.h"
#include "device/UnitControl.h"
#include "ui/main/MainView.h"
#include "ui/main/Polling.h"
#include "ui/main/StatusLine.h"

#include <array>

namespace talvex {

namespace {

// "127.0.0.1:20000", "[::1]:20000".
QString endpoint(const QString& host, qint32 port) { return QString::fromStdString(hostPort(host.toStdString(), port)); }

}  // namespace

void SetupSequences::greyAll(Staleness why) {
    for (Readout g : {Readout::Ain, Readout::Bi, Readout::Bo})
        for (int i = 0; i < readoutCount(g); ++i)
            view_.setReadoutStale(g, i, staleAfter(view_.readoutStaleness(g, i), why));
}

// The frame both Setup items share. `fill` and `act` guard their own unit
// calls, so the dialog is always unloaded and polling always resumed.
template <class Form, class Fill, class Act>
void SetupSequences::runDialog(Form& dialog, Fill fill, Act act) {
    status_.beginRun();
    const qint16 polling = polling_.SuspendPolling();
    fill();
    view_.showModal(dialog);
    if (dialog.mFlgStatus == -1)
        act();
    view_.unload(dialog);
    polling_.ResumePolling(polling);
}

void SetupSequences::mnuSetupEnv_Click(SetEnvFields& dialog) {
    runDialog(
        dialog,
        [&] {
            dialog.mHostIP = env_.gHostIP;
            dialog.mRemotePort = env_.gRemotePort;
            dialog.mInterval = env_.gInterval;
            status_.guarded(QStringLiteral("TimeOut"), [&] { timeOutInForce_ = toInt32(unit_.TimeOut()); });
            dialog.mTimeOut = timeOutInForce_.value_or(env_.gTimeOut);
        },
        [&] {
            const QString from = endpoint(env_.gHostIP, env_.gRemotePort);
            env_.gHostIP = dialog.mHostIP;
            env_.gRemotePort = dialog.mRemotePort;
            env_.gInterval = dialog.mInterval;
            const QString to = endpoint(env_.gHostIP, env_.gRemotePort);
            // Before the writes: from the first of them the values shown are
            // no longer the connected unit's.
            if (to != from) {
                greyAll(Staleness::OtherUnit);
                status_.connectionChanged(from, to);
            }

            // Every step is tried even after one failed, so that as much of
            // the new connection as possible is in place; the connection line
            // is shown only when all went through, so that it never hides the
            // report of a step that did not.
            bool allApplied = status_.guarded(QStringLiteral("TimeOut"), [&] {
                unit_.setTimeOut(dialog.mTimeOut);
                timeOutInForce_ = dialog.mTimeOut;
            });
            allApplied &= status_.guarded(QStringLiteral("RemoteHost"), [&] { unit_.setRemoteHost(env_.gHostIP); });
            allApplied &= status_.guarded(QStringLiteral("RemotePort"), [&] { unit_.setRemotePort(env_.gRemotePort); });
            allApplied &= status_.guarded(QStringLiteral("GetMachineInfo"), [&] { unit_.GetMachineInfo(); });
            if (allApplied)
                status_.guarded([&] { status_.ShowConnectLine(); });
        });
}

void SetupSequences::mnuSetupRange_Click(SetRangeFields& dialog) {
    runDialog(
        dialog, [] {},
        [&] {
            status_.guarded(QStringLiteral("SetAinRange"), [&] {
                std::array<qint16, 8> codes{};
                for (int i = 0; i < 8; ++i)
                    codes[i] = toInt16(dialog.channel(i));
                if (toInt32(unit_.SetAinRange(codes)) != -1)
                    status_.SetStatusText(QStringLiteral("busy"));
            });
        });
}

}  // namespace talvex
