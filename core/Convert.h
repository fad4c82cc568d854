#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <optional>

namespace talvex {

// Reads a decimal number as the settings dialog accepts it: blanks (space,
// tab) around it, an optional sign, digits with an optional decimal part
// ("12", "-3", "+2.5", "7.", ".5"). No exponent, no digit grouping, no
// currency sign, no hex. Empty text or blanks alone give nullopt.
std::optional<double> parseDecimal(const QString& text);

// Variant to a signed 16/32-bit whole number. A fraction rounds to the
// nearest whole number, an exact half to the even one (2.5 -> 2, 3.5 -> 4).
// Accepts numbers, bools (true is -1), and texts that parseDecimal reads.
// Raises UnitError err::Overflow when the rounded value does not fit, and
// err::TypeMismatch when the variant is not a number (invalid/null included).
qint16 toInt16(const QVariant& value);
qint32 toInt32(const QVariant& value);

// The same conversions for a check: nullopt where toInt16/toInt32 raise.
std::optional<qint16> tryToInt16(const QVariant& value);
std::optional<qint32> tryToInt32(const QVariant& value);

// Plain general number format: digits, a leading minus where negative, no
// grouping, no fixed width; independent of the locale.
QString formatGeneral(qint64 value);

// Variant to text for display: texts as they are, whole numbers in general
// format, fractions with up to 15 significant digits, bools as "True"/"False",
// invalid or null as "". Raises err::TypeMismatch for anything else.
QString toText(const QVariant& value);

}  // namespace talvex
