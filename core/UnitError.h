#pragma once

#include "core/ErrorNumbers.h"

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


}  // namespace talvex
