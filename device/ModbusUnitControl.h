#pragma once

#include "core/UnitError.h"
#include "device/LinkConnect.h"
#include "device/LinkEngine.h"
#include "device/LinkProbe.h"
#include "device/ModbusLink.h"
#include "device/UnitControl.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>

namespace talvex {

// What the control reaches the unit with; tests replace the parts.
struct LinkOptions {
    Resolver resolver = systemResolver();
    LinkProbe::Pause probePause = &LinkProbe::defaultPause;
    // Starts the probe's and the name lookups' threads (empty: std::thread),
    // called from the caller's thread and the probe's. One that cannot
    // start costs no error of its own: without a probe the next call tries
    // for itself, without a lookup the connect fails.
    ThreadStarter startThread = {};
};

// The unit control over Modbus/TCP, speaking the map in RegisterMap.h to
// unit identifier 1: the blocking driver of one LinkEngine, whose rules
// (which answer is taken, what a failure does to the link, the outage and
// its look) it carries out on one ModbusLink, and whose verdicts it raises
// as UnitError (LinkVerdict.h). A call outside setDeadline is an operation
// of its own.
//
// One deadline for a whole operation (setDeadline, OperationDeadline):
// every call keeps to it as well as to TimeOut.
//
// Traffic: GetBin reads the process image (input registers 0-18) in one
// transaction and BiVal, BoVal, AinVal answer from it. GetAin uses the image
// of the acquisition it belongs to and reads one itself only when none is
// fresh (a GetAin consumes the image's freshness). GetMachineInfo reads the
// identification block in one transaction; the MachineInfo members answer
// from it and read it once when it was never read on this connection.
// SetBo writes one coil per code 0 or 1 and leaves the relays to be read
// back by the next BoVal (one image read). So a warm acquisition costs one
// transaction and a relay press two.
//
// Link: opened on first need and kept; closed when host or port are
// written, and after a timeout, a lost link or an answer that is malformed
// or does not match the request, so that a late answer can never be taken
// for a later one. TimeOut bounds the connect (name lookup included) and
// each exchange. What a failure leaves behind is the link's state
// (LinkState, changed only as the table in LinkStates.h says): a unit that
// stopped answering costs one TimeOut, then every call fails at once while
// a LinkProbe looks for it; a refused connect is only "down".
class ModbusUnitControl : public UnitControl {
public:
    explicit ModbusUnitControl(LinkOptions options = {});
    ~ModbusUnitControl() override;
    ModbusUnitControl(const ModbusUnitControl&) = delete;
    ModbusUnitControl& operator=(const ModbusUnitControl&) = delete;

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
    void cancel() noexcept override;

    // Beyond the interface, for tools that need what the window never reads.
    // The channel codes in force, Ch.1 to Ch.8 (holding registers 0-7, one
    // transaction).
    std::array<qint16, 8> readChannelCodes();
    // All six identification texts, read afresh (one transaction): model,
    // firmware revision, serial number, hardware revision, MAC address,
    // unit name.
    std::array<QString, 6> readMachineInfo();
    // The six texts of the unit on the current link, as MachineInfo1 answers
    // them: read once per link (one transaction), then kept until the link
    // is closed or renewed, so that they always belong to the unit that
    // gave the last answer. Raises as MachineInfo1 does.
    std::array<QString, 6> machineInfo();
    // Bounds every call from now on by `deadline` as well as by TimeOut, so
    // that an operation of many calls (an acquisition, say) ends by one
    // deadline however many connects and exchanges it needs: each wait
    // (name lookup, connect, answer) ends at the earlier of the two, and a
    // timeout it meets moves the link as TimeOut's would. A call that needs
    // the unit once the deadline has passed raises Timeout without traffic,
    // leaving the link as it is. nullopt: TimeOut alone, as before.
    void setDeadline(std::optional<LinkClock::time_point> deadline);

    // Whether the last process image shows the A/D calibration running
    // (GetAin answers 0 then too). No traffic; without an image it raises
    // as AinVal does.
    bool calibrating() const;

    // For tests and diagnostics: whether a connection is open now, the
    // link's state, and whether a probe is looking for the unit (it ends
    // when the unit answers).
    bool isConnected() const { return engine_.state() == LinkState::Up; }
    LinkState linkState() const { return engine_.state(); }
    bool probing() const { return probe_ && !probe_->ended(); }

private:
    using Need = LinkEngine::Need;

    QString target() const;
    // The host as looked up: trimmed, without brackets.
    std::string lookupHost() const;
    void checkSettings() const;
    // After the host or port changed: drops the link and the old unit's state.
    void newTarget();
    // Carries out what the engine asks for on the link, until it has a
    // result or asks for nothing more.
    void drive();
    // An outage whose probe has ended (the unit answered, or it could not
    // run): the next call ends it.
    bool probeEnded() const;
    // Sends one request and returns its answer as the engine judged it. A
    // failure raises its UnitError; a Modbus exception raises too unless
    // the caller takes it (takeException).
    ModbusAnswer transact(Need need, const ModbusRequest& request, bool takeException = false);
    void readImage(Need need);
    const UnitInfo& readInfo(Need need);
    // The last image; without one, raises what a call that would read it
    // meets (Retrying, NotConnected) or NoData.
    const UnitImage& image() const;
    QVariant info(int n);
    QVariant command(int address, const quint16* values, int count);

    QString host_;
    qint32 port_ = 20000;
    qint32 timeout_ = 5000;
    std::optional<LinkClock::time_point> deadline_;

    LinkOptions options_;
    LinkEngine engine_;
    ModbusLink modbus_;
    std::unique_ptr<LinkProbe> probe_;  // only in an outage
    int wakeFd_ = -1;                   // cancel() wakes a wait with it
    std::atomic<bool> cancelled_{false};

    std::optional<UnitImage> image_;
    bool imageFresh_ = false;
    bool relaysStale_ = false;
};

// Bounds every call on `control` by `deadline` while it lives
// (ModbusUnitControl::setDeadline), and lifts the bound when it ends.
class OperationDeadline {
public:
    OperationDeadline(ModbusUnitControl& control, LinkClock::time_point deadline) : control_(control) {
        control_.setDeadline(deadline);
    }
    ~OperationDeadline() { control_.setDeadline(std::nullopt); }
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;

private:
    ModbusUnitControl& control_;
};

}  // namespace talvex
