#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <array>

namespace talvex {

// The remote I/O unit control: eight analog inputs, four contact inputs,
// four relay outputs. Every member blocks on the caller's thread until the
// unit has answered or the timeout has passed, and any member may raise
// UnitError. Results are variants; callers convert them with the helpers in
// Convert.h. Indices are zero-based (0 is Ch.1).
class UnitControl {
public:
    virtual ~UnitControl() = default;

    // Identification texts (model, firmware revision, unit name), from the
    // block read by GetMachineInfo; read once on demand if it never was on
    // the current connection.
    virtual QVariant MachineInfo1() = 0;
    virtual QVariant MachineInfo2() = 0;
    virtual QVariant MachineInfo6() = 0;

    // Connection settings, kept for later traffic. Writing host or port
    // closes the current connection. Bad values are not refused here: they
    // raise at the first call that needs the unit.
    virtual void setRemoteHost(const QString& host) = 0;
    virtual void setRemotePort(qint32 port) = 0;
    // Milliseconds; bounds the connect and each answer.
    virtual void setTimeOut(qint32 ms) = 0;
    // The timeout in force, as a signed 32-bit number.
    virtual QVariant TimeOut() = 0;

    // Reads the identification block. Result carries no meaning.
    virtual QVariant GetMachineInfo() = 0;
    // -1 when the analog values of this acquisition are valid and no
    // calibration runs, 0 otherwise.
    virtual QVariant GetAin() = 0;
    // Reads the process image (analog, contact, relay, status) in one go.
    // Result carries no meaning.
    virtual QVariant GetBin() = 0;
    // Relay codes for Ch.1 to Ch.4: 1 on, 0 off, -1 unchanged; any other
    // code raises InvalidArgument without traffic. The next BoVal reads the
    // relays back from the unit.
    virtual QVariant SetBo(qint16 ch1, qint16 ch2, qint16 ch3, qint16 ch4) = 0;
    // -1 when the unit started its A/D calibration, 0 when it is busy.
    virtual QVariant Calibrate() = 0;
    // Channel codes for Ch.1 to Ch.8 (-1 not measured, else range + rate
    // code). -1 when accepted, 0 when the unit is busy; an invalid code
    // raises InvalidArgument without traffic.
    virtual QVariant SetAinRange(const std::array<qint16, 8>& codes) = 0;

    // Values of the last process image. The index is taken by reference and
    // left unchanged; one outside 0-7 (0-3) raises InvalidArgument. Without
    // an image from a successful read they raise rather than show old data.
    virtual QVariant AinVal(qint16& index) = 0;  // signed 32-bit
    virtual QVariant BiVal(qint16& index) = 0;   // 1 ON, 0 OFF
    virtual QVariant BoVal(qint16& index) = 0;   // 1 ON, 0 OFF

    // The one member any thread may call, for a program that ends: the
    // call under way on another thread returns promptly raising Cancelled,
    // and so does every later call, without traffic. A control whose calls
    // never wait may leave it empty.
    virtual void cancel() noexcept {}
};

}  // namespace talvex
