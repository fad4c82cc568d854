#pragma once

#include "core/UnitError.h"
#include "device/UnitControl.h"

#include <QHash>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace talvex {

// A scriptable unit control for tests: it records every call as text and
// answers from a script, so that a test can make any call return any value
// or raise any error.
//
// Call texts: "MachineInfo1", "setRemoteHost(192.168.0.200)",
// "setRemotePort(20000)", "setTimeOut(5000)", "TimeOut", "GetMachineInfo",
// "GetAin", "GetBin", "SetBo(1,-1,-1,-1)", "Calibrate",
// "SetAinRange(0,0,0,0,0,0,0,0)", "AinVal(3)", "BiVal(0)", "BoVal(2)".
//
// A script entry is looked up by the exact call text first, then by the
// member name alone ("BiVal" for every index); without one the default
// below answers.
//
// The window makes its calls on a thread of its own: read `calls` there
// only when the window is idle (or the calls are held, CallLatch.h), and
// use callLog() while they may still come. Script it while no call runs.
class FakeUnitControl : public UnitControl {
public:
    using Answer = std::function<QVariant()>;

    // The call log, in order.
    QStringList calls;
    // A copy of it, from any thread.
    QStringList callLog() const;

    // cancel() has been called: every later call raises Cancelled without
    // being logged, and `onCancel` (if set) ends the call held meanwhile.
    bool cancelled() const { return cancelled_; }
    std::function<void()> onCancel;
    void cancel() noexcept override;

    // What the property writes stored.
    QString remoteHost;
    qint32 remotePort = 0;
    qint32 timeOut = 0;

    // Answer `key` with `value` from now on.
    void answer(const QString& key, QVariant value);
    // Answer `key` with whatever `fn` returns (or raises) at each call.
    void answerWith(const QString& key, Answer fn);
    // Raise UnitError(number, description) for `key`.
    void fail(const QString& key, qint32 number, const QString& description);
    // Raise on every call, including the property writes. The description
    // is the call text, so a test can tell which call a report came from.
    void failEverything(qint32 number);
    // Drop every script entry and failEverything.
    void clearScript();

    QVariant MachineInfo1() override;
    QVariant MachineInfo2() override;
    QVariant MachineInfo6() override;
    void setRemoteHost(const QString& host) override;
    void setRemotePort(qint32 port) override;
    void setTimeOut(qint32 ms) override;
    QVariant TimeOut() override;
    QVariant GetMachineInfo() override;
    QVariant GetAin() override;
    QVariant GetBin() override;
    QVariant SetBo(qint16 ch1, qint16 ch2, qint16 ch3, qint16 ch4) override;
    QVariant Calibrate() override;
    QVariant SetAinRange(const std::array<qint16, 8>& codes) override;
    QVariant AinVal(qint16& index) override;
    QVariant BiVal(qint16& index) override;
    QVariant BoVal(qint16& index) override;

private:
    // Logs `call`, then answers from the script or with `fallback`.
    QVariant invoke(const QString& call, const QString& member, const std::function<QVariant()>& fallback);

    mutable std::mutex callsMutex_;
    std::atomic<bool> cancelled_{false};
    QHash<QString, Answer> script_;
    std::optional<qint32> failAll_;
};

}  // namespace talvex
