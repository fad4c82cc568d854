/*
 * Builds the UnitError for a failed transaction or a Modbus exception from the number and text
 * that the shared error texts supply.
 */
#include "device/LinkVerdict.h"

#include "device/VerdictText.h"
#include "modbus/RegisterMap.h"

namespace talvex {

namespace {
UnitError raised(const ErrorText& e) { return UnitError(e.number, QString::fromStdString(e.text)); }
}  // namespace

UnitError verdictError(Verdict verdict, const QString& target, const QString& host) {
    return raised(verdictErrorText(verdict, target.toStdString(), host.toStdString()));
}

UnitError exceptionError(int code) {
    // Busy has an error of its own; the other codes take theirs from exceptionErrorText.
    if (code == regmap::ExceptionBusy)
        return unitBusyError();
    return raised(exceptionErrorText(code));
}

}  // namespace talvex
