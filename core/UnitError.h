#pragma once

#include <QString>
#include <QtGlobal>

#include <exception>
#include <stdexcept>

namespace talvex {

// The one error type every unit-control member and conversion helper raises.
// `number` is what the status line shows in parentheses, `description` the
// Japanese text it shows between quotes.
class UnitError : public std::runtime_error {
public:
    UnitError(qint32 number, QString description);

    qint32 number() const noexcept { return number_; }
    const QString& description() const noexcept { return description_; }

private:
    qint32 number_;
    QString description_;
};

// The error line as the window's status line shows it, and as the
// command-line tool writes it: "エラー：'<description>' (<number>)".
QString errorLine(qint32 number, const QString& description);

// The error the unit control raises when the unit answers that it is busy
// (Modbus exception 06). It shares its number with the other exceptions, so
// its text is what tells it apart.
UnitError unitBusyError();

// Whether `e` is the error unitBusyError() gives.
bool isUnitBusy(const UnitError& e);

// A failure that is no unit's error (no memory, no thread, a fault of the
// program itself), as the last boundary before the event loop or the exit
// reports it: err::Unexpected, "予期しないエラーが発生しました（<what>）".
// A UnitError stays itself.
UnitError unexpectedError(const std::exception& e);

// Error numbers. The conversion errors keep the numbers operators know from
// the classic runtime; the unit's own errors live above the COM object-error
// base, as a control of this kind reports them (negative when shown).
namespace err {
inline constexpr qint32 Overflow = 6;
inline constexpr qint32 TypeMismatch = 13;

inline constexpr qint32 ObjectBase = qint32(0x80040000u);  // -2147221504
inline constexpr qint32 ConnectFailed = ObjectBase + 1;    // refused, unreachable, connect timed out
inline constexpr qint32 Timeout = ObjectBase + 2;          // no answer within TimeOut
inline constexpr qint32 LinkLost = ObjectBase + 3;         // peer closed or reset the link
inline constexpr qint32 BadResponse = ObjectBase + 4;      // malformed or mismatched answer
inline constexpr qint32 UnitException = ObjectBase + 5;    // the unit answered a Modbus exception
inline constexpr qint32 InvalidArgument = ObjectBase + 6;  // a code or index outside its values
inline constexpr qint32 BadHost = ObjectBase + 7;          // empty or unresolvable host
inline constexpr qint32 BadPort = ObjectBase + 8;          // port outside 1-65535
inline constexpr qint32 BadTimeout = ObjectBase + 9;       // TimeOut of 0 or below
inline constexpr qint32 NotConnected = ObjectBase + 10;    // the last connect was refused or unreachable
inline constexpr qint32 NoData = ObjectBase + 11;          // a value asked for without a process image
inline constexpr qint32 Retrying = ObjectBase + 12;        // the unit stopped answering; it is being probed
inline constexpr qint32 Closed = ObjectBase + 13;          // the unit closed or reset the link instead of answering
inline constexpr qint32 Cancelled = ObjectBase + 14;       // the program is ending: the call was given up

inline constexpr qint32 Unexpected = qint32(0x8000FFFFu);  // E_UNEXPECTED, -2147418113: not the unit's failure
}  // namespace err

}  // namespace talvex
