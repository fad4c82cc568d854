#include "ui/main/SetupSequences.h"

#include "core/Convert.h"
#include "core/HostPort.h"
#include "core/EnvSettings.h"
#include "device/UnitControl.h"
#include "ui/main/MainView.h"
#include "ui/main/Polling.h"
#include "ui/main/StatusLine.h"

#include <array>
#include <memory>

namespace talvex {

namespace {

// "127.0.0.1:20000", "[::1]:20000".
QString endpoint(const QString& host, qint32 port) { return QString::fromStdString(hostPort(host.toStdString(), port)); }

}  // namespace

void SetupSequences::greyAll(Staleness why) {
    for (Readout g : {Readout::Ain, Readout::Bi, Readout::Bo})
        for (int i = 0; i < readoutCount(g); ++i)
            unitView_.setReadoutStale(g, i, staleAfter(unitView_.readoutStaleness(g, i), why));
}

namespace {

// What one run of a Setup sequence carries from step to step.
struct EnvRun {
    qint16 polling = 0;
    bool ok = false;
    QString from, to;
    QString host;
    qint32 port = 0;
    qint32 timeOut = 0;
};

struct RangeRun {
    qint16 polling = 0;
    bool ok = false;
    std::array<qint32, 8> codes{};
};

}  // namespace

// Both share one frame: suspend polling, the dialog, its unit part only on
// OK, unload, resume. The unit steps guard their own calls, so the dialog is
// always unloaded and polling always resumed.
Operation SetupSequences::mnuSetupEnv(SetEnvFields& dialog) {
    auto run = std::make_shared<EnvRun>();
    return {{
        onWindow([this, run, &dialog] {
            run->polling = polling_.SuspendPolling();
            dialog.mHostIP = env_.gHostIP;
            dialog.mRemotePort = env_.gRemotePort;
            dialog.mInterval = env_.gInterval;
        }),
        onUnit([this, run] {
            status_.beginRun();
            status_.guarded(QStringLiteral("TimeOut"), [&] { timeOutInForce_ = toInt32(unit_.TimeOut()); });
            run->timeOut = timeOutInForce_.value_or(env_.gTimeOut);
        }),
        onWindow([this, run, &dialog] {
            dialog.mTimeOut = run->timeOut;
            window_.showModal(dialog);
            run->ok = dialog.mFlgStatus == -1;
            if (!run->ok)
                return;
            run->from = endpoint(env_.gHostIP, env_.gRemotePort);
            env_.gHostIP = dialog.mHostIP;
            env_.gRemotePort = dialog.mRemotePort;
            env_.gInterval = dialog.mInterval;
            run->to = endpoint(env_.gHostIP, env_.gRemotePort);
            run->host = env_.gHostIP;
            run->port = env_.gRemotePort;
            run->timeOut = dialog.mTimeOut;
        }),
        onUnit([this, run] {
            if (!run->ok)
                return;
            // Before the writes: from the first of them the values shown are
            // no longer the connected unit's.
            if (run->to != run->from) {
                greyAll(Staleness::OtherUnit);
                status_.connectionChanged(run->from, run->to);
            }

            // Every step is tried even after one failed, so that as much of
            // the new connection as possible is in place; the connection line
            // is shown only when all went through, so that it never hides the
            // report of a step that did not.
            bool allApplied = status_.guarded(QStringLiteral("TimeOut"), [&] {
                unit_.setTimeOut(run->timeOut);
                timeOutInForce_ = run->timeOut;
            });
            allApplied &= status_.guarded(QStringLiteral("RemoteHost"), [&] { unit_.setRemoteHost(run->host); });
            allApplied &= status_.guarded(QStringLiteral("RemotePort"), [&] { unit_.setRemotePort(run->port); });
            allApplied &= status_.guarded(QStringLiteral("GetMachineInfo"), [&] { unit_.GetMachineInfo(); });
            if (allApplied)
                status_.guarded([&] { status_.ShowConnectLine(); });
            // What the new connection led to: the unit's connection line, or
            // why there is none.
            status_.announceLine();
        }),
        onWindow([this, run, &dialog] {
            window_.unload(dialog);
            polling_.ResumePolling(run->polling);
        }),
    }};
}

Operation SetupSequences::mnuSetupRange(SetRangeFields& dialog) {
    auto run = std::make_shared<RangeRun>();
    return {{
        onWindow([this, run, &dialog] {
            run->polling = polling_.SuspendPolling();
            window_.showModal(dialog);
            run->ok = dialog.mFlgStatus == -1;
            for (int i = 0; i < 8; ++i)
                run->codes[std::size_t(i)] = dialog.channel(i);
        }),
        onUnit([this, run] {
            if (!run->ok)
                return;
            status_.beginRun();
            status_.guarded(QStringLiteral("SetAinRange"), [&] {
                std::array<qint16, 8> codes{};
                for (std::size_t i = 0; i < 8; ++i)
                    codes[i] = toInt16(run->codes[i]);
                if (toInt32(unit_.SetAinRange(codes)) != -1)
                    status_.SetStatusText(QStringLiteral("busy"));
            });
        }),
        onWindow([this, run, &dialog] {
            window_.unload(dialog);
            polling_.ResumePolling(run->polling);
        }),
    }};
}

}  // namespace talvex
