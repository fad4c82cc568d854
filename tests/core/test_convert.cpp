/*
 * Checks how loosely typed values become 16-bit and 32-bit integers, how decimal text is parsed,
 * and how values turn back into text. Tables drive the conversions: each row goes through the
 * raising form and then the checking form, which must agree on when there is no value. Range
 * errors and type errors are kept apart by their error numbers. The parser has its own table of
 * accepted and refused spellings, and the formatting tests pin output that must not vary with the
 * locale.
 */
#include "core/Convert.h"
#include "core/UnitError.h"
#include "tests/support/UnitErrors.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <limits>

using namespace talvex;

namespace {

struct IntCase {
    const char* name;
    QVariant in;
    // 32 bits wide so that one case type serves both tables; rows that raise leave it at 0 and it
    // is not compared.
    qint32 expected;  // when error == 0
    qint32 error;     // 0: no error, else the UnitError number
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of IntCase.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

// Two empty fixtures, because a table is bound to a suite by its fixture name and the two widths
// need different rows.
class ToInt16 : public ::testing::TestWithParam<IntCase> {};
class ToInt32 : public ::testing::TestWithParam<IntCase> {};

TEST_P(ToInt16, convertsOrRaises) {
    const IntCase& c = GetParam();
    qint16 got = 0;
    // raised() yields the number of the error thrown by the lambda, or 0 if there was none, so
    // this one line covers both kinds of row.
    EXPECT_EQ(raised([&] { got = toInt16(c.in); }), c.error);
    if (c.error == 0) {
        EXPECT_EQ(got, c.expected);
    }
    // The check form agrees: no value exactly where the conversion raises.
    const auto checked = tryToInt16(c.in);
    ASSERT_EQ(checked.has_value(), c.error == 0);
    if (checked) {
        EXPECT_EQ(*checked, c.expected);
    }
}

TEST_P(ToInt32, convertsOrRaises) {
    const IntCase& c = GetParam();
    qint32 got = 0;
    EXPECT_EQ(raised([&] { got = toInt32(c.in); }), c.error);
    if (c.error == 0) {
        EXPECT_EQ(got, c.expected);
    }
    // The check form agrees: no value exactly where the conversion raises.
    const auto checked = tryToInt32(c.in);
    ASSERT_EQ(checked.has_value(), c.error == 0);
    if (checked) {
        EXPECT_EQ(*checked, c.expected);
    }
}

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4. The range is checked after rounding,
// so 32767.5 becomes 32768 and overflows, while -32768.5 becomes -32768 and fits. True converts to
// -1, not 1. Infinity counts as overflow, but NaN, which has no place in any range, as a type
// mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, ToInt16,
    ::testing::Values(
        IntCase{"int", QVariant(123), 123, 0},
        IntCase{"negative", QVariant(-250), -250, 0},
        IntCase{"halfDownToEven", QVariant(2.5), 2, 0},
        IntCase{"halfUpToEven", QVariant(3.5), 4, 0},
        IntCase{"negativeHalf", QVariant(-2.5), -2, 0},
        IntCase{"negativeHalfOdd", QVariant(-3.5), -4, 0},
        IntCase{"nearest", QVariant(2.6), 3, 0},
        IntCase{"max", QVariant(32767), 32767, 0},
        IntCase{"min", QVariant(-32768), -32768, 0},
        IntCase{"maxPlusOne", QVariant(32768), 0, err::Overflow},
        IntCase{"minMinusOne", QVariant(-32769), 0, err::Overflow},
        IntCase{"roundsIntoOverflow", QVariant(32767.5), 0, err::Overflow},
        IntCase{"roundsToMin", QVariant(-32768.5), -32768, 0},
        IntCase{"fortyThousand", QVariant(40000), 0, err::Overflow},
        IntCase{"infinity", QVariant(std::numeric_limits<double>::infinity()), 0, err::Overflow},
        IntCase{"nan", QVariant(std::numeric_limits<double>::quiet_NaN()), 0, err::TypeMismatch},
        IntCase{"boolTrue", QVariant(true), -1, 0},
        IntCase{"boolFalse", QVariant(false), 0, 0},
        IntCase{"text", QVariant(QStringLiteral(" 3.5 ")), 4, 0},
        IntCase{"textLetters", QVariant(QStringLiteral("abc")), 0, err::TypeMismatch},
        IntCase{"textEmpty", QVariant(QString()), 0, err::TypeMismatch},
        IntCase{"invalid", QVariant(), 0, err::TypeMismatch},
        IntCase{"ulonglongHuge", QVariant(std::numeric_limits<qulonglong>::max()), 0, err::Overflow},
        IntCase{"list", QVariant(QStringList{QStringLiteral("1")}), 0, err::TypeMismatch}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so anything
        // else is replaced.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// Text that is a number but too large, "3000000000", overflows; text outside the decimal forms,
// "1e3" or "1,000", is a type mismatch even though its value would fit. The minimum is written as
// -2147483647 - 1 because 2147483648 is no int literal.
INSTANTIATE_TEST_SUITE_P(
    Table, ToInt32,
    ::testing::Values(
        IntCase{"fortyThousand", QVariant(40000), 40000, 0},
        IntCase{"max", QVariant(qlonglong(2147483647)), 2147483647, 0},
        IntCase{"min", QVariant(qlonglong(-2147483648LL)), -2147483647 - 1, 0},
        IntCase{"maxPlusOne", QVariant(qlonglong(2147483648LL)), 0, err::Overflow},
        IntCase{"threeBillionText", QVariant(QStringLiteral("3000000000")), 0, err::Overflow},
        IntCase{"halfToEven", QVariant(2147483646.5), 2147483646, 0},
        IntCase{"minusOne", QVariant(-1), -1, 0},
        IntCase{"uint", QVariant(uint(7)), 7, 0},
        IntCase{"textSign", QVariant(QStringLiteral("+12")), 12, 0},
        IntCase{"textExponent", QVariant(QStringLiteral("1e3")), 0, err::TypeMismatch},
        IntCase{"textGrouping", QVariant(QStringLiteral("1,000")), 0, err::TypeMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
    const char* name;
    const char* text;
    bool numeric;
    // Ignored when `numeric` is false.
    double value;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseDecimal : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDecimal, acceptsExactlyTheDecimalForms) {
    const ParseCase& c = GetParam();
    // Decoded as UTF-8 for the row with full-width digits, which must reach the parser as those
    // characters and be refused.
    const auto got = parseDecimal(QString::fromUtf8(c.text));
    // ASSERT rather than EXPECT, since the value is dereferenced below.
    ASSERT_EQ(got.has_value(), c.numeric);
    if (c.numeric) {
        EXPECT_DOUBLE_EQ(*got, c.value);
    }
}

// A number needs at least one digit, so "7." and ".5" pass but "." does not. One sign may stand
// directly before it, and blanks are allowed only at the two ends: "- 5" and "1 2" fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDecimal,
    ::testing::Values(ParseCase{"digits", "20000", true, 20000}, ParseCase{"blanksAround", "  12\t", true, 12},
                      ParseCase{"minus", "-1", true, -1}, ParseCase{"plus", "+7", true, 7},
                      ParseCase{"fraction", "2.5", true, 2.5}, ParseCase{"trailingPoint", "7.", true, 7},
                      ParseCase{"leadingPoint", ".5", true, 0.5}, ParseCase{"empty", "", false, 0},
                      ParseCase{"blanksOnly", "   ", false, 0}, ParseCase{"letters", "abc", false, 0},
                      ParseCase{"signOnly", "-", false, 0}, ParseCase{"pointOnly", ".", false, 0},
                      ParseCase{"innerBlank", "1 2", false, 0}, ParseCase{"signBlank", "- 5", false, 0},
                      ParseCase{"exponent", "1e3", false, 0}, ParseCase{"grouping", "20,000", false, 0},
                      ParseCase{"hex", "&H10", false, 0}, ParseCase{"twoSigns", "+-1", false, 0},
                      ParseCase{"fullWidthDigits", "１２", false, 0}, ParseCase{"trailingLetter", "12a", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatGeneral, noGroupingLeadingMinus) {
    EXPECT_EQ(formatGeneral(20000), QStringLiteral("20000"));
    EXPECT_EQ(formatGeneral(-250), QStringLiteral("-250"));
    EXPECT_EQ(formatGeneral(0), QStringLiteral("0"));
    EXPECT_EQ(formatGeneral(-2147483648LL), QStringLiteral("-2147483648"));
}

TEST(FormatGeneral, ignoresTheLocale) {
    const QLocale saved;
    // German groups with points and writes a decimal comma, so output that followed the locale
    // would read 1.234.567 and 2,5. The EXPECT checks do not leave the test when they fail, so the
    // old default is put back below.
    QLocale::setDefault(QLocale(QLocale::German));
    EXPECT_EQ(formatGeneral(1234567), QStringLiteral("1234567"));
    EXPECT_EQ(toText(QVariant(2.5)), QStringLiteral("2.5"));
    QLocale::setDefault(saved);
}

TEST(ToText, variants) {
    EXPECT_EQ(toText(QVariant(QStringLiteral("Rev.1"))), QStringLiteral("Rev.1"));
    EXPECT_EQ(toText(QVariant(-7)), QStringLiteral("-7"));
    // An invalid variant gives empty text, whereas toInt16 raises a type mismatch for it. A list,
    // even an empty one, raises here too.
    EXPECT_EQ(toText(QVariant()), QString());
    EXPECT_EQ(toText(QVariant(true)), QStringLiteral("True"));
    EXPECT_EQ(raised([] { toText(QVariant(QStringList{})); }), err::TypeMismatch);
}

}  // namespace
