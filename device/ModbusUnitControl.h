#pragma once

#include "UnitControl.h"
#include "UnitError.h"

#include <array>
#include <optional>

struct _modbus;

namespace talvex {

// The unit control over Modbus/TCP (libmodbus), speaking the map in
// RegisterMap.h to unit identifier 1.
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
// for a later one. After a failed connect, a timeout or a lost link the
// link counts as down: members that need the unit raise NotConnected at
// once, until GetBin, GetMachineInfo, SetBo, Calibrate or SetAinRange tries
// again. TimeOut bounds the connect (name lookup included) and each answer.
class ModbusUnitControl : public UnitControl {
public:
    ModbusUnitControl();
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

    // Beyond the interface, for tools that need what the window never reads.
    // The channel codes in force, Ch.1 to Ch.8 (holding registers 0-7, one
    // transaction).
    std::array<qint16, 8> readChannelCodes();
    // All six identification texts, read afresh (one transaction): model,
    // firmware revision, serial number, hardware revision, MAC address,
    // unit name.
    std::array<QString, 6> readMachineInfo();

    // Whether a connection is open now (for tests and diagnostics).
    bool isConnected() const { return open_; }

private:
    struct Image {
        std::array<qint32, 8> analog{};
        quint16 contacts = 0;
        quint16 relays = 0;
        quint16 status = 0;
    };
    // Whether a call may try to reach a unit whose link is down.
    enum class Need { Retry, IfUp };

    QString target() const;
    void checkSettings() const;
    void ensureConnected(Need need);
    bool idleLinkHealthy() const;
    void connectNow();
    void closeLink();
    // After the host or port changed: drops the link and the old unit's state.
    void newTarget();
    // Runs one libmodbus request; on failure closes or keeps the link as the
    // failure demands and raises, except that a Modbus exception is handed
    // back in *exception when the caller gives one.
    template <class Op>
    int transact(Need need, Op op, int* exception = nullptr);
    [[noreturn]] void raiseFailure(int error);
    void readImage(Need need);
    void readInfo(Need need);
    const Image& image() const;
    QVariant info(int n);
    QVariant command(int address, const quint16* values, int count);

    QString host_;
    qint32 port_ = 20000;
    qint32 timeout_ = 5000;

    _modbus* ctx_ = nullptr;
    bool open_ = false;
    bool down_ = false;

    std::optional<Image> image_;
    bool imageFresh_ = false;
    bool relaysStale_ = false;
    std::optional<std::array<QString, 6>> info_;
};

}  // namespace talvex
