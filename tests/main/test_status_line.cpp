#include <FakeMainView.h>
#include <FakeUnitControl.h>
#include <StatusLine.h>
#include <UnitError.h>

#include <QLocale>

#include <gtest/gtest.h>

using namespace talvex;

namespace {

struct ErrorCase {
    const char* name;
    qint32 number;
    const char* description;
    const char* line;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ReportErrorLine : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReportErrorLine, ShowsQuotedDescriptionAndPlainNumber) {
    // A grouping locale: the number must not pick up separators from it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    FakeMainView view;
    FakeUnitControl unit;
    StatusLine status(view, unit);

    status.ReportError(GetParam().number, QString::fromUtf8(GetParam().description));

    EXPECT_EQ(view.status.toStdString(), GetParam().line);
    EXPECT_EQ(view.events.size(), 1);
    EXPECT_TRUE(unit.calls.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportErrorLine,
    testing::Values(ErrorCase{"Overflow", err::Overflow, "オーバーフローしました。", "エラー：'オーバーフローしました。' (6)"},
                    ErrorCase{"EmptyDescription", 13, "", "エラー：'' (13)"},
                    ErrorCase{"NegativeNoGrouping", err::Timeout, "応答がありません", "エラー：'応答がありません' (-2147221502)"},
                    ErrorCase{"LargestNumber", 2147483647, "x", "エラー：'x' (2147483647)"},
                    ErrorCase{"Zero", 0, " ", "エラー：' ' (0)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetStatusText, ReplacesTheWholeLine) {
    FakeMainView view;
    FakeUnitControl unit;
    StatusLine status(view, unit);
    view.status = QStringLiteral("CONNECT TALVEX28   a  b  c");
    status.SetStatusText(QStringLiteral("busy"));
    EXPECT_EQ(view.status, QStringLiteral("busy"));
    status.SetStatusText(QString());
    EXPECT_EQ(view.status, QString());
}

struct ConnectCase {
    const char* name;
    QVariant info1, info2, info6;
    const char* line;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectLine : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectLine, ReadsTheThreeInfosInOrder) {
    FakeMainView view;
    FakeUnitControl unit;
    unit.answer(QStringLiteral("MachineInfo1"), GetParam().info1);
    unit.answer(QStringLiteral("MachineInfo2"), GetParam().info2);
    unit.answer(QStringLiteral("MachineInfo6"), GetParam().info6);
    StatusLine status(view, unit);

    status.ShowConnectLine();

    EXPECT_EQ(view.status.toStdString(), GetParam().line);
    EXPECT_EQ(unit.calls, QStringList({"MachineInfo1", "MachineInfo2", "MachineInfo6"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectLine,
    testing::Values(
        ConnectCase{"Texts", QStringLiteral("TALVEX28-8A4D4R"), QStringLiteral("Rev.1.00"), QStringLiteral("UNIT-01"),
                    "CONNECT TALVEX28   TALVEX28-8A4D4R  Rev.1.00  UNIT-01"},
        ConnectCase{"EmptySecondGivesFourBlanks", QStringLiteral("A"), QStringLiteral(""), QStringLiteral("C"),
                    "CONNECT TALVEX28   A    C"},
        ConnectCase{"NumbersAndNull", QVariant(-250), QVariant(2.5), QVariant(), "CONNECT TALVEX28   -250  2.5  "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectLine, FailedReadLeavesTheLineAndRaises) {
    FakeMainView view;
    FakeUnitControl unit;
    unit.fail(QStringLiteral("MachineInfo2"), err::LinkLost, QStringLiteral("切断"));
    StatusLine status(view, unit);
    view.status = QStringLiteral("busy");

    try {
        status.ShowConnectLine();
        FAIL() << "no error raised";
    } catch (const UnitError& e) {
        EXPECT_EQ(e.number(), err::LinkLost);
    }
    EXPECT_EQ(view.status, QStringLiteral("busy"));
    EXPECT_TRUE(view.events.isEmpty());
    EXPECT_EQ(unit.calls, QStringList({"MachineInfo1", "MachineInfo2"}));
}

TEST(ConnectLine, UnconvertibleInfoRaisesTypeMismatch) {
    FakeMainView view;
    FakeUnitControl unit;
    unit.answer(QStringLiteral("MachineInfo6"), QVariant(QStringList{"a"}));
    StatusLine status(view, unit);
    try {
        status.ShowConnectLine();
        FAIL() << "no error raised";
    } catch (const UnitError& e) {
        EXPECT_EQ(e.number(), err::TypeMismatch);
    }
    EXPECT_TRUE(view.status.isEmpty());
}

TEST(Guarded, ReportsAndSwallowsOnlyUnitErrors) {
    FakeMainView view;
    FakeUnitControl unit;
    StatusLine status(view, unit);
    bool after = false;
    EXPECT_FALSE(status.guarded([] { throw UnitError(err::BadPort, QStringLiteral("ポート")); }));
    EXPECT_TRUE(status.guarded([&] { after = true; }));
    EXPECT_TRUE(after);
    EXPECT_EQ(view.status, QStringLiteral("エラー：'ポート' (-2147221496)"));
    EXPECT_THROW(status.guarded([] { throw std::logic_error("bug"); }), std::logic_error);
}

}  // namespace
