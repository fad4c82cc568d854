#include "core/UnitError.h"

#include "core/Convert.h"

namespace talvex {

UnitError::UnitError(qint32 number, QString description)
    : std::runtime_error(description.toStdString()), number_(number), description_(std::move(description)) {}

QString errorLine(qint32 number, const QString& description) {
    return QStringLiteral("エラー：'") + description + QStringLiteral("' (") + formatGeneral(number) +
           QLatin1Char(')');
}

namespace {
QString unitBusyText() { return QStringLiteral("ユニットが使用中です（例外 06）"); }
}  // namespace

UnitError unitBusyError() { return UnitError(err::UnitException, unitBusyText()); }

bool isUnitBusy(const UnitError& e) {
    return e.number() == err::UnitException && e.description() == unitBusyText();
}

}  // namespace talvex
