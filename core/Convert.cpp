/*
 * Turns variants into bounded whole numbers or display text. The number path runs through
 * numberOf, which yields a double or nullopt, and then rounded, which applies rounding and range.
 * toWhole turns a failure of either step into its own exception, while toWholeIfFits folds both
 * into nullopt. toText takes a separate path and shares only wholeKind with it.
 */
#include "core/Convert.h"

#include "core/UnitError.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace talvex {

namespace {

const QString kOverflow = QStringLiteral("オーバーフローしました。");
const QString kTypeMismatch = QStringLiteral("型が一致しません。");

[[noreturn]] void overflow() { throw UnitError(err::Overflow, kOverflow); }
[[noreturn]] void typeMismatch() { throw UnitError(err::TypeMismatch, kTypeMismatch); }

// QVariant's integer types, read through the widest type of their sign so
// that every conversion treats the same set alike.
enum class Whole { No, Signed, Unsigned };

// Bools and floating-point types count as No, so callers must handle them in a second switch.
Whole wholeKind(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Char:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return Whole::Signed;
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return Whole::Unsigned;
    default:
        return Whole::No;
    }
}

// The value as a double, or nullopt for a type mismatch. Whole 64-bit
// integers beyond 2^53 lose precision, but they are out of every target
// range anyway.
std::optional<double> numberOf(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    switch (wholeKind(value)) {
    case Whole::Signed:
        return double(value.toLongLong());
    case Whole::Unsigned:
        return double(value.toULongLong());
    case Whole::No:
        break;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? -1.0 : 0.0;
    case QMetaType::Float:
    case QMetaType::Double: {
        const double d = value.toDouble();
        // NaN is a type mismatch, whereas an infinity passes through and fails the range check in
        // rounded as an overflow.
        if (std::isnan(d))
            return std::nullopt;
        return d;
    }
    case QMetaType::QString:
        return parseDecimal(value.toString());
    default:
        return std::nullopt;
    }
}

// The number rounded into Int, or nullopt for an overflow.
template <typename Int>
std::optional<Int> rounded(double d) {
    // Banker's rounding that does not depend on the FP environment.
    double r = std::round(d);
    // std::round takes halves away from zero, so an exact half is halved, rounded and doubled: 2.5
    // gives 1.25, 1, then 2; 3.5 gives 1.75, 2, then 4. The halved value ends in .25 or .75 and so
    // is never a tie itself.
    if (std::fabs(d - std::trunc(d)) == 0.5)
        r = 2.0 * std::round(d / 2.0);
    // Checked after rounding: for qint16, 32767.4 fits as 32767, but 32767.5 becomes 32768 and is
    // refused. The cast below would be undefined for a value out of range.
    if (!(r >= double(std::numeric_limits<Int>::min()) && r <= double(std::numeric_limits<Int>::max())))
        return std::nullopt;
    return static_cast<Int>(r);
}

template <typename Int>
Int toWhole(const QVariant& value) {
    const auto d = numberOf(value);
    if (!d)
        typeMismatch();
    const auto r = rounded<Int>(*d);
    if (!r)
        overflow();
    return *r;
}

template <typename Int>
std::optional<Int> toWholeIfFits(const QVariant& value) {
    const auto d = numberOf(value);
    // A caller cannot tell a type mismatch from an overflow here.
    return d ? rounded<Int>(*d) : std::nullopt;
}

}  // namespace

std::optional<double> parseDecimal(const QString& text) {
    static const QRegularExpression re(
        QStringLiteral(R"(^[ \t]*([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+))[ \t]*$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double d = m.captured(1).toDouble(&ok);  // C locale: '.' is the point
    if (!ok)
        return std::nullopt;
    return d;
}

qint16 toInt16(const QVariant& value) { return toWhole<qint16>(value); }
qint32 toInt32(const QVariant& value) { return toWhole<qint32>(value); }
std::optional<qint16> tryToInt16(const QVariant& value) { return toWholeIfFits<qint16>(value); }
std::optional<qint32> tryToInt32(const QVariant& value) { return toWholeIfFits<qint32>(value); }

QString formatGeneral(qint64 value) { return QString::number(value); }

QString toText(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return QString();
    switch (wholeKind(value)) {
    case Whole::Signed:
        return formatGeneral(value.toLongLong());
    // Read as unsigned, because values above the qint64 maximum would turn negative in
    // formatGeneral.
    case Whole::Unsigned:
        return QString::number(value.toULongLong());
    case Whole::No:
        break;
    }
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Float:
    case QMetaType::Double:
        // Fifteen digits hide binary noise: 0.1 + 0.2 shows as 0.3. Very large or small values
        // come out with an exponent.
        return QString::number(value.toDouble(), 'g', 15);
    default:
        typeMismatch();
    }
}

}  // namespace talvex
