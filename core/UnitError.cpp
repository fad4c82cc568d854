/*
 * Builds UnitError values and their display texts, and keeps the busy error recognisable by
 * comparing number and description together, both taken from the same constants that
 * unitBusyError() uses.
 */
#include "core/UnitError.h"

#include "core/Convert.h"

namespace talvex {

// The base is initialised before the members, so toStdString() reads the description before it is
// moved from.
UnitError::UnitError(qint32 number, QString description)
    : std::runtime_error(description.toStdString()), number_(number), description_(std::move(description)) {}

QString errorLine(qint32 number, const QString& description) {
    return QStringLiteral("エラー：'") + description + QStringLiteral("' (") + formatGeneral(number) +
           QLatin1Char(')');
}

namespace {
QString unitBusyText() { return QString::fromUtf8(UnitBusyText); }
}  // namespace

UnitError unitBusyError() { return UnitError(err::UnitException, unitBusyText()); }

bool isUnitBusy(const UnitError& e) {
    return e.number() == err::UnitException && e.description() == unitBusyText();
}

UnitError unexpectedError(const std::exception& e) {
    if (const auto* unit = dynamic_cast<const UnitError*>(&e))
        return *unit;
    // what() is read in the local encoding; a blank one leaves out the parentheses.
    const QString what = QString::fromLocal8Bit(e.what()).trimmed();
    const QString text = QStringLiteral("予期しないエラーが発生しました");
    return UnitError(err::Unexpected, what.isEmpty() ? text : text + QStringLiteral("（") + what + QStringLiteral("）"));
}

}  // namespace talvex
