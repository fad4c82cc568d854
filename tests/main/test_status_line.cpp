/*
 * Checks how results and failures of unit calls become the text on the status panel and in its
 * tooltip. A fake unit answers or fails by call name and logs its calls; a fake view records what
 * is written to it. StatusLine stands between them: a guarded step that throws ends as an error
 * line and as a report under its call's name, and the view gets both. beginRun marks where a new
 * run starts, and the first write after it discards the reports of the run before. The later tests
 * drive whole acquisitions and calibrations through the same StatusLine.
 */
#include "core/ShownText.h"
#include "core/UnitError.h"
#include "tests/main/support/FakeMainView.h"
#include "tests/main/support/SequenceRig.h"
#include "tests/support/FakeUnitControl.h"
#include "ui/main/Calibration.h"
#include "ui/main/StatusAcquisition.h"
#include "ui/main/StatusLine.h"
#include "ui/main/StatusText.h"

#include <QLocale>

#include <clocale>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

using namespace talvex;

namespace {

struct ErrorCase {
    const char* name;
    qint32 number;
    const char* description;
    const char* line;
};

// Lets gtest name the case in its output; without it the struct would be printed as raw bytes.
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
    // One report is one write to the view. It makes no call to the unit, which may be the very
    // thing that has just failed.
    EXPECT_EQ(view.events.size(), 1);
    EXPECT_TRUE(unit.calls.isEmpty());
}

// The frame of quotes and parentheses doesn't depend on the content: an empty description leaves
// '' in place, and the number 0 is printed like the others.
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
    // The old line is longer than the new one, so leftovers of it would show.
    view.status = QStringLiteral("CONNECT TALVEX28   a  b  c");
    status.SetStatusText(QStringLiteral("busy"));
    EXPECT_EQ(view.status, QStringLiteral("busy"));
    status.SetStatusText(QString());
    EXPECT_EQ(view.status, QString());
}

struct ConnectCase {
    const char* name;
    // Variants, because the fake can answer with a number or nothing at all as well as with text.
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
    // The order counts as well as the set: each info is read once, and the fields of the line
    // follow the same order.
    EXPECT_EQ(unit.calls, QStringList({"MachineInfo1", "MachineInfo2", "MachineInfo6"}));
}

// Three blanks follow the fixed words and two stand between the infos, even around an empty one:
// with A, nothing and C the two pairs meet and give four. A null variant turns into empty text, so
// that line ends in two blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectLine,
    testing::Values(
        ConnectCase{"Texts", QStringLiteral("TALVEX28-8A4D4R"), QStringLiteral("Rev.1.00"), QStringLiteral("UNIT-01"),
                    "CONNECT TALVEX28   TALVEX28-8A4D4R  Rev.1.00  UNIT-01"},
        ConnectCase{"EmptySecondGivesFourBlanks", QStringLiteral("A"), QStringLiteral(""), QStringLiteral("C"),
                    "CONNECT TALVEX28   A    C"},
        ConnectCase{"NumbersAndNull", QVariant(-250), QVariant(2.5), QVariant(), "CONNECT TALVEX28   -250  2.5  "}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain test, registered under ConnectLine, while the parameterised ones above run as
// Cases/ConnectLine; it doesn't use their fixture class.
TEST(ConnectLine, FailedReadLeavesTheLineAndRaises) {
    FakeMainView view;
    FakeUnitControl unit;
    unit.fail(QStringLiteral("MachineInfo2"), err::LinkLost, QStringLiteral("切断"));
    StatusLine status(view, unit);
    view.status = QStringLiteral("busy");

    try {
        // The error passes through to the caller instead of being reported here. The line is
        // written after the reads, so a failure at the second info leaves the old text untouched
        // and the third unread.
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
    // QVariant itself would turn a list with a single string into that string; here a list counts
    // as unconvertible all the same. As this is the last of the three infos, the empty line also
    // shows that the first two aren't written on their own.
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

// Whatever a step raises ends at the guard, reported under the call it
// made; the next step runs.
struct GuardedCase {
    const char* name;
    std::function<void()> step;
    const char* line;
};

void PrintTo(const GuardedCase& c, std::ostream* os) { *os << c.name; }

class Guarded : public testing::TestWithParam<GuardedCase> {};

TEST_P(Guarded, ReportsAndSwallowsWhatTheStepRaises) {
    std::setlocale(LC_ALL, "C");  // strerror's words
    FakeMainView view;
    FakeUnitControl unit;
    StatusLine status(view, unit);
    status.beginRun();
    // False tells the caller that the step raised; the exception itself goes no further than this
    // call.
    EXPECT_FALSE(status.guarded(QStringLiteral("GetBin"), GetParam().step));
    bool after = false;
    // The form without a call name. A step that succeeds returns true, adds no report and leaves
    // the error line standing, as the next checks show.
    EXPECT_TRUE(status.guarded([&] { after = true; }));
    EXPECT_TRUE(after);
    EXPECT_EQ(view.status.toStdString(), GetParam().line);
    ASSERT_EQ(status.reports().size(), 1);
    EXPECT_EQ(status.reports()[0].call, QStringLiteral("GetBin"));
}

// A UnitError keeps its own number and text. Other standard exceptions share the number
// -2147418113 and put their what() in parentheses after a general sentence; with an empty what()
// the parentheses are left out. The words for std::bad_alloc and the system error come from the
// standard library of the platform, so another one may word them differently.
INSTANTIATE_TEST_SUITE_P(
    Raised, Guarded,
    testing::Values(
        GuardedCase{"unitError", [] { throw UnitError(err::BadPort, QStringLiteral("ポート")); },
                    "エラー：'ポート' (-2147221496)"},
        GuardedCase{"noThread",
                    [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
                    "エラー：'予期しないエラーが発生しました（Resource temporarily unavailable）' (-2147418113)"},
        GuardedCase{"noMemory", [] { throw std::bad_alloc(); },
                    "エラー：'予期しないエラーが発生しました（std::bad_alloc）' (-2147418113)"},
        GuardedCase{"programFault", [] { throw std::logic_error("bug"); },
                    "エラー：'予期しないエラーが発生しました（bug）' (-2147418113)"},
        GuardedCase{"withoutAText", [] { throw std::runtime_error(""); },
                    "エラー：'予期しないエラーが発生しました' (-2147418113)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What the panel shows: plain characters, nothing hidden or reordered ---

struct ShownCase {
    const char* name;
    QString text;
    QString shown;
};

class ShownText : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownText, ControlAndBidiCharactersBecomeReplacementCharacters) {
    EXPECT_EQ(shownText(GetParam().text), GetParam().shown);
}

// Replacement goes character by character, so CR LF gives two marks, while a tag character made of
// two UTF-16 units gives one. The length 9 is passed because the text contains a NUL, where
// fromUtf16 would otherwise stop. NeighboursKept holds the characters just outside the replaced
// ranges, such as U+2065 before and U+206A after the isolates U+2066 to U+2069; widening a range
// by one would break it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShownText,
    testing::Values(
        ShownCase{"MarkupStaysCharacters", QStringLiteral("<b>A</b> x<br>y &amp;"), QStringLiteral("<b>A</b> x<br>y &amp;")},
        ShownCase{"BlanksKept", QStringLiteral("a    b  "), QStringLiteral("a    b  ")},
        ShownCase{"LineFeedAndReturn", QStringLiteral("A\nB\r\nC"), QStringLiteral("A\uFFFDB\uFFFD\uFFFDC")},
        ShownCase{"TabNulEscape", QString::fromUtf16(u"a\tb\0c\x1b[1m", 9), QStringLiteral("a\uFFFDb\uFFFDc\uFFFD[1m")},
        ShownCase{"DelAndC1", QString::fromUtf16(u"a\x7f\x80\x85\x9f"), QStringLiteral("a\uFFFD\uFFFD\uFFFD\uFFFD")},
        ShownCase{"EmbeddingsAndOverrides", QString::fromUtf16(u"\u202aa\u202bb\u202cc\u202dd\u202ee"),
                  QStringLiteral("\uFFFDa\uFFFDb\uFFFDc\uFFFDd\uFFFDe")},
        ShownCase{"Isolates", QString::fromUtf16(u"\u2066a\u2067b\u2068c\u2069"),
                  QStringLiteral("\uFFFDa\uFFFDb\uFFFDc\uFFFD")},
        ShownCase{"MarksSeparatorsZeroWidthAndTags", QString::fromUtf16(u"a\u200eb\u2028c\u200bd\ufeffe\U000E0041"),
                  QStringLiteral("a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFD")},
        ShownCase{"NeighboursKept", QString::fromUtf16(u"\u2027\u2065\u206a\u00a0\u200a"),
                  QString::fromUtf16(u"\u2027\u2065\u206a\u00a0\u200a")},
        ShownCase{"JapaneseKept", QStringLiteral("シミュレータ　Ｃｈ．１"), QStringLiteral("シミュレータ　Ｃｈ．１")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The tooltip: the current line, then the run's reports, a screenful ----

struct ToolTipCase {
    const char* name;
    QString current;
    QStringList reports;
    // Counts the current line and the closing count line as well as the reports.
    int maxLines;
    QString toolTip;
};

class ToolTip : public testing::TestWithParam<ToolTipCase> {};

TEST_P(ToolTip, CurrentLineThenReportsFirstFirst) {
    EXPECT_EQ(statusToolTip(GetParam().current, GetParam().reports, {}, GetParam().maxLines), GetParam().toolTip);
}

// With room for 4 lines and 1 + 4 to show, the last line is given to the count, so two reports
// appear and two are counted. When all fit exactly, no count is added. A limit of 0 still yields
// the current line and the count. Line feeds inside an entry are replaced, so a line break in the
// tooltip is always a border between entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolTip,
    testing::Values(
        ToolTipCase{"NoReports", QStringLiteral("CONNECT TALVEX28   a  b  c"), {}, 40,
                    QStringLiteral("CONNECT TALVEX28   a  b  c")},
        ToolTipCase{"ReportsBelowInOrder", QStringLiteral("エラー：'2' (2)"),
                    {QStringLiteral("エラー：'1' (1)"), QStringLiteral("エラー：'2' (2)")}, 40,
                    QStringLiteral("エラー：'2' (2)\nエラー：'1' (1)\nエラー：'2' (2)")},
        ToolTipCase{"ExactlyAScreenful", QStringLiteral("c"), {QStringLiteral("1"), QStringLiteral("2")}, 3,
                    QStringLiteral("c\n1\n2")},
        ToolTipCase{"CutWithACount", QStringLiteral("c"),
                    {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")}, 4,
                    QStringLiteral("c\n1\n2\n…（ほか 2 件）")},
        ToolTipCase{"TinyScreenKeepsLineAndCount", QStringLiteral("c"), {QStringLiteral("1"), QStringLiteral("2")}, 0,
                    QStringLiteral("c\n…（ほか 2 件）")},
        ToolTipCase{"EveryLineShownPlain", QStringLiteral("a\nb"), {QString::fromUtf16(u"<i>x</i>\u202e\r")}, 40,
                    QStringLiteral("a\uFFFDb\n<i>x</i>\uFFFD\uFFFD")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The reports of a run ---------------------------------------------------

class RunReports : public testing::Test {
protected:
    // The order of declaration is the order of construction: status is built from view and unit,
    // acquisition from all three.
    FakeMainView view;
    FakeUnitControl unit;
    StatusLine status{view, unit};
    StatusAcquisition acquisition{unit, view, status};
};

TEST_F(RunReports, AnEarlierCauseStaysUnderALaterReport) {
    unit.fail(QStringLiteral("GetBin"), err::Timeout, QStringLiteral("応答がありません"));
    unit.fail(QStringLiteral("MachineInfo1"), err::NotConnected, QStringLiteral("接続されていません"));
    acquisition.getTALVEX28condition();
    ASSERT_EQ(view.statusReports.size(), 2);
    EXPECT_EQ(view.statusReports[0], QStringLiteral("GetBin: エラー：'応答がありません' (-2147221502)"));
    EXPECT_EQ(view.statusReports[1], QStringLiteral("MachineInfo1: エラー：'接続されていません' (-2147221494)"));
    // The panel shows the latest error without its call; the call's name appears in the reports,
    // where the cause from GetBin still stands first.
    EXPECT_EQ(view.status, QStringLiteral("エラー：'接続されていません' (-2147221494)"));
}

TEST_F(RunReports, AllNineteenOfAFailingRunInOrder) {
    unit.failEverything(err::LinkLost);
    acquisition.getTALVEX28condition();
    // MachineInfo1 stands alone because the connection line gives up at its first failed read, so
    // the other two infos are never asked for.
    QStringList expected{QStringLiteral("GetBin"), QStringLiteral("MachineInfo1")};
    for (int i = 0; i < 4; ++i)
        expected << QStringLiteral("BiVal(%1)").arg(i) << QStringLiteral("BoVal(%1)").arg(i);
    expected << QStringLiteral("GetAin");
    for (int i = 0; i < 8; ++i)
        expected << QStringLiteral("AinVal(%1)").arg(i);
    // With failEverything the description of each error is the name of the call, so the plain name
    // serves both as prefix and as description. The right side is evaluated before the assignment,
    // so errorLine still gets the bare name.
    for (QString& e : expected)
        e = e + QStringLiteral(": ") + errorLine(err::LinkLost, e);
    EXPECT_EQ(view.statusReports, expected);
}

TEST_F(RunReports, TheNextRunThatWritesStartsAfresh) {
    unit.fail(QStringLiteral("GetBin"), err::Timeout, QStringLiteral("x"));
    acquisition.getTALVEX28condition();
    ASSERT_EQ(view.statusReports.size(), 1);
    // The error line is overwritten within the same run, but its report stays, since a write
    // clears reports just when it is the first after beginRun.
    EXPECT_EQ(view.status, Connect);  // the connection line replaced the error line

    unit.clearScript();
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.statusReports, QStringList());
    EXPECT_EQ(view.status, Connect);
}

TEST_F(RunReports, ARunThatWritesNothingLeavesThemWithTheirLine) {
    // AinVal(7) is the last read of a run, so its error line comes after the connection line and
    // is what the panel shows at the end.
    unit.fail(QStringLiteral("AinVal(7)"), err::Timeout, QStringLiteral("x"));
    acquisition.getTALVEX28condition();
    const QString line = view.status;

    // beginRun alone clears nothing. If it did, the panel would still show an error line while the
    // tooltip had lost the report belonging to it.
    status.beginRun();  // a relay press without failure, say
    EXPECT_EQ(view.status, line);
    EXPECT_EQ(view.statusReports, QStringList{"AinVal(7): " + line});

    status.beginRun();
    // The first write of the new run replaces the line and drops the old reports in one go.
    status.SetStatusText(QStringLiteral("busy"));  // a calibration that did not start
    EXPECT_EQ(view.statusReports, QStringList());
}

TEST_F(RunReports, WithoutARunBoundaryTheyCollect) {
    // Reported outside a guarded step, so there is no call name and the report is the bare error
    // line. The busy text in between clears nothing, as no new run was begun.
    status.ReportError(1, QStringLiteral("a"));
    status.SetStatusText(QStringLiteral("busy"));
    status.ReportError(2, QStringLiteral("b"));
    EXPECT_EQ(view.statusReports, QStringList({errorLine(1, "a"), errorLine(2, "b")}));
}

// --- The run's history, as the tooltip gets it ---------------------------------

class RunHistory : public testing::Test, protected SequenceRig {
protected:
    // Both objects write to the same status, so acquisitions and calibrations end up in one
    // history, timed by the rig's clock.
    StatusAcquisition acquisition{unit, view, status};
    Calibration calibration{unit, view, status};
};

TEST_F(RunHistory, AnOutageSurvivesTheUnitsReturn) {
    acquisition.getTALVEX28condition();
    unit.failEverything(err::NotConnected);
    // The clock moves before each run, so the failures fall on 10:40:03, 10:40:06 and 10:40:09 and
    // the outage is dated from the first of them.
    for (int i = 0; i < 3; ++i) {
        clock.advance(3);
        acquisition.getTALVEX28condition();
    }
    EXPECT_EQ(view.statusHistory, (QStringList{"最終正常取得：2026-12-31 10:40:00",
                                               "取得失敗中：2026-12-31 10:40:03 から 3 回", "履歴：",
                                               "2026-12-31 10:40:03 取得の失敗が始まりました"}));
    // Back to the good answers. The next run, at 10:40:12, empties the reports, but the history
    // keeps both ends of the outage.
    unit.clearScript();
    clock.advance(3);
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.statusReports, QStringList());
    EXPECT_EQ(view.statusHistory, (QStringList{"最終正常取得：2026-12-31 10:40:12", "履歴：",
                                               "2026-12-31 10:40:03 取得の失敗が始まりました",
                                               "2026-12-31 10:40:12 取得が再び成功しました（失敗 3 回の後）"}));
}

TEST_F(RunHistory, CalibrationStartedOnlyWhenTheUnitAccepts) {
    // The unit answers without an error but doesn't accept, so no event is recorded; -1 further
    // down means accepted.
    unit.answer("Calibrate", 0);  // busy: nothing started
    calibration.cmdCal_Click();
    EXPECT_EQ(view.statusHistory, QStringList());
    unit.answer("Calibrate", -1);
    calibration.cmdCal_Click();
    EXPECT_EQ(view.statusHistory, (QStringList{"履歴：", "2026-12-31 10:40:00 Ａ/Ｄ校正を開始しました"}));
    unit.fail("Calibrate", err::Timeout, "応答なし");
    calibration.cmdCal_Click();
    EXPECT_EQ(view.statusReports, QStringList{"Calibrate: " + errorLine(err::Timeout, "応答なし")});
    // The heading and the one accepted start. The failed call shows up among the reports and
    // leaves the history as it was.
    EXPECT_EQ(view.statusHistory.size(), 2);
}

}  // namespace
