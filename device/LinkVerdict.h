#pragma once

// The engine's verdicts and the unit's exceptions in the words of the unit
// control: the one translation into UnitError.

#include "core/UnitError.h"
#include "device/LinkEngine.h"

#include <QString>

namespace talvex {

// The error a transaction that ended in `verdict` raises. `target` is the
// unit as the texts name it (host:port), `host` the name that was looked up.
UnitError verdictError(Verdict verdict, const QString& target, const QString& host);

// The error a Modbus exception answer raises: unitBusyError() for 06.
UnitError exceptionError(int code);

}  // namespace talvex
