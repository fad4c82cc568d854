/*
 * Checks one status acquisition of the main window against a scripted unit and a recording view:
 * which calls it makes in which order, what it writes to the sixteen readouts and the status line,
 * and what it announces. Each test arranges answers or failures, runs getTALVEX28condition()
 * directly or through cmdGet_Click(), then compares the calls made or the view's state. The
 * fixture first fills the readouts with "old", so a value that was not refreshed can be told from
 * one that was. fullRun() and expectFresh() describe the good run, and the failure table states
 * how each row differs from it.
 */
#include "core/UnitError.h"
#include "tests/main/support/SequenceRig.h"
#include "ui/main/StatusAcquisition.h"

#include <QLocale>

#include <functional>
#include <new>
#include <set>
#include <system_error>

#include <gtest/gtest.h>

using namespace talvex;

namespace {

const QString Old = QStringLiteral("old");

// The 21 calls of a good run: GetBin, three MachineInfo reads, eight digital reads alternating
// contact and relay, GetAin, eight analog reads. GetAin is the 13th, so mid(0, 13) elsewhere means
// a run that ends with it.
QStringList fullRun() {
    QStringList c{"GetBin", "MachineInfo1", "MachineInfo2", "MachineInfo6"};
    for (int i = 0; i < 4; ++i)
        c << QStringLiteral("BiVal(%1)").arg(i) << QStringLiteral("BoVal(%1)").arg(i);
    c << "GetAin";
    for (int i = 0; i < 8; ++i)
        c << QStringLiteral("AinVal(%1)").arg(i);
    return c;
}

// Gives -250 for index 0 and 6750 for index 7, so a value written to the wrong channel shows.
QString ainValue(int i) { return QString::number(i * 1000 - 250); }

// A unit that answers every read with a value that tells it from "old":
// contacts ON, relays OFF, analog Ch.n = (n-1)*1000 - 250.
struct Acquisition : testing::Test, SequenceRig {
    StatusAcquisition acquisition{unit, view, status};

    Acquisition() {
        // This locale groups thousands, so locale-aware formatting would turn 1750 into 1,750 and
        // fail the comparison with ainValue(). The default is process-wide and stays set for later
        // tests.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Named without a channel, the answer serves all four contacts; tests lay a single channel
        // such as BiVal(2) over it.
        unit.answer(QStringLiteral("BiVal"), 1);
        unit.answer(QStringLiteral("BoVal"), 0);
        for (int i = 0; i < 8; ++i)
            unit.answer(QStringLiteral("AinVal(%1)").arg(i), i * 1000 - 250);
        view.setAll(Readout::Ain, Old);
        view.setAll(Readout::Bi, Old);
        view.setAll(Readout::Bo, Old);
        // Assigned directly and not through setStatusText(), so the setup adds no event that
        // statusTexts() would return.
        view.status = QStringLiteral("before");
    }

    // `kept` readouts, and every analog one when not read, still show what
    // they showed before the run: "old", or `analogBefore`.
    void expectFresh(const std::set<std::pair<Readout, int>>& kept, bool analogRead = true,
                     const QString& analogBefore = Old) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(view.bi[i], kept.count({Readout::Bi, i}) ? Old : QStringLiteral("ON")) << "lblBiVal " << i;
            EXPECT_EQ(view.bo[i], kept.count({Readout::Bo, i}) ? Old : QStringLiteral("OFF")) << "lblBoVal " << i;
        }
        // The condition groups as (!analogRead || kept) ? before : fresh. With analogRead false
        // all eight channels must show analogBefore, and `kept` matters only after a read.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(view.ain[i], !analogRead || kept.count({Readout::Ain, i}) ? analogBefore : ainValue(i))
                << "lblAinVal " << i;
    }
};

TEST_F(Acquisition, CallsInOrderAndShowsAllSixteen) {
    acquisition.getTALVEX28condition();

    EXPECT_EQ(unit.calls, fullRun());
    expectFresh({});
    EXPECT_EQ(view.status, Connect);
    EXPECT_TRUE(view.reports().isEmpty());
    EXPECT_EQ(view.events.first(), QStringLiteral("setBusyCursor(1)"));
    EXPECT_EQ(view.events.last(), QStringLiteral("setBusyCursor(0)"));
    EXPECT_FALSE(view.busy);
}

TEST_F(Acquisition, WritesReadoutsInChannelOrder) {
    acquisition.getTALVEX28condition();
    // Keeps the part before the second comma, so "setReadout(Bi,0,ON)" becomes "setReadout(Bi,0"
    // and only group and channel are compared.
    QStringList writes;
    for (const QString& e : view.events)
        if (e.startsWith(QStringLiteral("setReadout")))
            writes << e.section(QLatin1Char(','), 0, 1);
    EXPECT_EQ(writes, QStringList({"setReadout(Bi,0", "setReadout(Bo,0", "setReadout(Bi,1", "setReadout(Bo,1",
                                   "setReadout(Bi,2", "setReadout(Bo,2", "setReadout(Bi,3", "setReadout(Bo,3",
                                   "setReadout(Ain,0", "setReadout(Ain,1", "setReadout(Ain,2", "setReadout(Ain,3",
                                   "setReadout(Ain,4", "setReadout(Ain,5", "setReadout(Ain,6", "setReadout(Ain,7"}));
}

// GetAin not ready: "busy", no AinVal read, and the analog readouts keep
// what they showed, values or blanks.
struct NotReadyCase {
    const char* name;
    QString analogBefore;
};

class NotReady : public Acquisition, public testing::WithParamInterface<NotReadyCase> {};

TEST_P(NotReady, BusyAndTheAnalogReadoutsKeepTheirText) {
    view.setAll(Readout::Ain, GetParam().analogBefore);
    unit.answer(QStringLiteral("GetAin"), 0);
    acquisition.getTALVEX28condition();

    EXPECT_EQ(unit.calls, fullRun().mid(0, 13));
    EXPECT_EQ(view.status, QStringLiteral("busy"));
    // The connection line is written before the busy state is known, so both texts appear and
    // "busy" is the last.
    EXPECT_EQ(view.statusTexts(), QStringList({Connect, "busy"}));
    expectFresh({}, /*analogRead=*/false, GetParam().analogBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotReady,
                         testing::Values(NotReadyCase{"OldValues", Old}, NotReadyCase{"Blanks", QString()}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What GetAin's answer means once converted: only -1 reads the analog values.

struct ReadyCase {
    const char* name;
    QVariant answer;
    bool ready;
};

class GetAinAnswer : public Acquisition, public testing::WithParamInterface<ReadyCase> {};

// The answer is converted to an integer with halves going to the even neighbour: -1.4 becomes -1
// and reads the values, while -1.5 becomes -2 and -0.5 becomes 0, which both count as busy. True
// converts to -1, so a Boolean answer can mean ready as well.
TEST_P(GetAinAnswer, OnlyMinusOneReadsTheValues) {
    unit.answer(QStringLiteral("GetAin"), GetParam().answer);
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.status, GetParam().ready ? Connect : QStringLiteral("busy"));
    EXPECT_EQ(unit.calls.size(), GetParam().ready ? 21 : 13);
    EXPECT_EQ(view.ain[0], GetParam().ready ? ainValue(0) : Old);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetAinAnswer,
                         testing::Values(ReadyCase{"MinusOne", -1, true}, ReadyCase{"Zero", 0, false},
                                         ReadyCase{"One", 1, false}, ReadyCase{"MinusTwo", -2, false},
                                         ReadyCase{"MinusOnePointFourRounds", -1.4, true},
                                         ReadyCase{"MinusOneAndAHalfToEvenMinusTwo", -1.5, false},
                                         ReadyCase{"MinusHalfToEvenZero", -0.5, false},
                                         ReadyCase{"TextMinusOne", QStringLiteral("-1"), true},
                                         ReadyCase{"TrueIsMinusOne", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Conversions of the digital and analog values.

struct DigitalCase {
    const char* name;
    QVariant answer;
    const char* shown;
};

class DigitalValue : public Acquisition, public testing::WithParamInterface<DigitalCase> {};

// Each answer goes to one contact and one relay, since both must convert alike: 1.4 rounds to 1
// and is ON, 0.5 goes to 0 and 1.5 to 2, both OFF. True converts to -1, not 1, and so is OFF. A
// number other than 0 or 1 is shown as OFF without a report.
TEST_P(DigitalValue, OnlyOneIsOn) {
    unit.answer(QStringLiteral("BiVal(2)"), GetParam().answer);
    unit.answer(QStringLiteral("BoVal(1)"), GetParam().answer);
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.bi[2].toStdString(), GetParam().shown);
    EXPECT_EQ(view.bo[1].toStdString(), GetParam().shown);
    EXPECT_TRUE(view.reports().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DigitalValue,
                         testing::Values(DigitalCase{"One", 1, "ON"}, DigitalCase{"Two", 2, "OFF"},
                                         DigitalCase{"Zero", 0, "OFF"}, DigitalCase{"MinusOne", -1, "OFF"},
                                         DigitalCase{"OnePointFourRoundsToOne", 1.4, "ON"},
                                         DigitalCase{"HalfToEvenZero", 0.5, "OFF"},
                                         DigitalCase{"OneAndAHalfToEvenTwo", 1.5, "OFF"},
                                         DigitalCase{"TextOne", QStringLiteral("1"), "ON"},
                                         DigitalCase{"TrueIsMinusOne", true, "OFF"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AnalogCase {
    const char* name;
    QVariant answer;
    const char* shown;
};

class AnalogValue : public Acquisition, public testing::WithParamInterface<AnalogCase> {};

// Analog values are rounded to whole numbers, halves to even, so 2.5 shows as 2 and 3.5 as 4.
// 40000 is accepted here although it overflows as a relay value, and the smallest 32-bit integer
// still fits. Text converts too, with the blanks around it ignored.
TEST_P(AnalogValue, PlainGeneralFormat) {
    unit.answer(QStringLiteral("AinVal(5)"), GetParam().answer);
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.ain[5].toStdString(), GetParam().shown);
    EXPECT_TRUE(view.reports().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalogValue,
                         testing::Values(AnalogCase{"Negative", -250, "-250"},
                                         AnalogCase{"NoGrouping", 40000, "40000"},
                                         AnalogCase{"Zero", 0, "0"},
                                         AnalogCase{"HalfToEvenDown", 2.5, "2"},
                                         AnalogCase{"HalfToEvenUp", 3.5, "4"},
                                         AnalogCase{"Smallest", qint64(-2147483647) - 1, "-2147483648"},
                                         AnalogCase{"Text", QStringLiteral(" 123 "), "123"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The failure table: one failing step per row. Every row reports exactly
// once, makes exactly the calls listed and leaves the named readouts alone.

enum class Ends { Connect, Busy, Error };

// A row names its differences from a good run; the defaults stand for no kept readout, no skipped
// call, analog values read and the cursor restored.
struct FailureCase {
    const char* name;
    std::function<void(FakeUnitControl&, FakeMainView&)> arrange;
    qint32 number;                      // of the one report
    Ends ends;                          // what the status line ends with
    std::set<std::pair<Readout, int>> kept = {};
    QStringList skippedCalls = {};      // calls of a full run that are not made
    bool analogRead = true;
    bool cursorRestored = true;  // false where restoring it is the failing step
};

class FailingStep : public Acquisition, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailingStep, ReportsAtOnceAndGoesOn) {
    const FailureCase& c = GetParam();
    c.arrange(unit, view);
    acquisition.getTALVEX28condition();

    const QStringList reports = view.reports();
    // Reports are taken from the recorded events, so an error line that the connection line
    // replaced afterwards is still counted.
    ASSERT_EQ(reports.size(), 1) << reports.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(reports[0].endsWith(QStringLiteral(" (%1)").arg(c.number))) << reports[0].toStdString();
    switch (c.ends) {
    case Ends::Connect:
        EXPECT_EQ(view.status, Connect);
        break;
    case Ends::Busy:
        EXPECT_EQ(view.status, QStringLiteral("busy"));
        break;
    case Ends::Error:
        EXPECT_EQ(view.status, reports[0]);
        break;
    }
    QStringList expected = fullRun();
    if (!c.analogRead)
        expected = expected.mid(0, 13);
    for (const QString& s : c.skippedCalls)
        expected.removeOne(s);
    EXPECT_EQ(unit.calls, expected);
    expectFresh(c.kept, c.analogRead);
    // A failed setBusyCursor(0) raises before the view's flag changes, so the flag then remains
    // true.
    EXPECT_EQ(view.busy, !c.cursorRestored);
}

const qint32 E = err::Timeout;
const QString D = QStringLiteral("応答なし");

// Step1 and Step2 end with the connection line because it is written after their report; in later
// steps the error stays, as good reads that follow write no status text. A failed MachineInfo1
// drops the other two reads, while a failing channel costs only its own readout. A GetAin that
// raises or cannot be converted differs from an answer of 0: the analog values are still read.
// Step4a_ReadoutCannotBeWritten needs the exact event text, so it relies on the fixture's contacts
// being ON.
INSTANTIATE_TEST_SUITE_P(
    Table, FailingStep,
    testing::Values(
        FailureCase{"Step1_BusyCursor",
                    [](auto&, auto& v) { v.failOn(QStringLiteral("setBusyCursor(1)"), 20, D); }, 20, Ends::Connect},
        FailureCase{"Step2_GetBinReplacedByConnectLine",
                    [](auto& u, auto&) { u.fail(QStringLiteral("GetBin"), E, D); }, E, Ends::Connect},
        FailureCase{"Step3_FirstInfoDropsTheOthers",
                    [](auto& u, auto&) { u.fail(QStringLiteral("MachineInfo1"), E, D); }, E, Ends::Error, {},
                    {"MachineInfo2", "MachineInfo6"}},
        FailureCase{"Step3_LastInfo", [](auto& u, auto&) { u.fail(QStringLiteral("MachineInfo6"), E, D); }, E,
                    Ends::Error},
        FailureCase{"Step4a_BiValRaises", [](auto& u, auto&) { u.fail(QStringLiteral("BiVal(2)"), E, D); }, E,
                    Ends::Error, {{Readout::Bi, 2}}},
        FailureCase{"Step4a_BiValNotANumber",
                    [](auto& u, auto&) { u.answer(QStringLiteral("BiVal(0)"), QStringLiteral("abc")); },
                    err::TypeMismatch, Ends::Error, {{Readout::Bi, 0}}},
        FailureCase{"Step4a_ReadoutCannotBeWritten",
                    [](auto&, auto& v) { v.failOn(QStringLiteral("setReadout(Bi,1,ON)"), 380, D); }, 380,
                    Ends::Error, {{Readout::Bi, 1}}},
        FailureCase{"Step4b_BoValRaises", [](auto& u, auto&) { u.fail(QStringLiteral("BoVal(0)"), E, D); }, E,
                    Ends::Error, {{Readout::Bo, 0}}},
        FailureCase{"Step4b_BoValOverflow", [](auto& u, auto&) { u.answer(QStringLiteral("BoVal(3)"), 40000); },
                    err::Overflow, Ends::Error, {{Readout::Bo, 3}}},
        FailureCase{"Step4b_BoValOutOfMemory",
                    [](auto& u, auto&) {
                        // Not a UnitError: standard library exceptions must also be caught per
                        // channel and reported as err::Unexpected, with the next channels still
                        // read.
                        u.answerWith(QStringLiteral("BoVal(1)"), []() -> QVariant { throw std::bad_alloc(); });
                    },
                    err::Unexpected, Ends::Error, {{Readout::Bo, 1}}},
        FailureCase{"Step6_AinValWithoutAThread",
                    [](auto& u, auto&) {
                        u.answerWith(QStringLiteral("AinVal(4)"), []() -> QVariant {
                            // The error std::thread raises when no new thread can be started; only
                            // index 4 may keep its old value.
                            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                        });
                    },
                    err::Unexpected, Ends::Error, {{Readout::Ain, 4}}},
        FailureCase{"Step5_GetAinRaisesValuesStillRead",
                    [](auto& u, auto&) { u.fail(QStringLiteral("GetAin"), E, D); }, E, Ends::Error},
        FailureCase{"Step5_GetAinNotANumber",
                    [](auto& u, auto&) { u.answer(QStringLiteral("GetAin"), QStringLiteral("x")); },
                    err::TypeMismatch, Ends::Error},
        FailureCase{"Step5_GetAinOverflow", [](auto& u, auto&) { u.answer(QStringLiteral("GetAin"), 3.0e9); },
                    err::Overflow, Ends::Error},
        FailureCase{"Step6_FirstAinVal", [](auto& u, auto&) { u.fail(QStringLiteral("AinVal(0)"), E, D); }, E,
                    Ends::Error, {{Readout::Ain, 0}}},
        FailureCase{"Step6_LastAinValOverflow",
                    [](auto& u, auto&) { u.answer(QStringLiteral("AinVal(7)"), -3.0e9); }, err::Overflow,
                    Ends::Error, {{Readout::Ain, 7}}},
        FailureCase{"Step7_BusyCannotBeShown",
                    [](auto& u, auto& v) {
                        u.answer(QStringLiteral("GetAin"), 0);
                        // The analog values stay unread although the text could not be shown: the
                        // call list still ends at GetAin and the status line holds error 28.
                        v.failOn(QStringLiteral("setStatusText(busy)"), 28, D);
                    },
                    28, Ends::Error, {}, {}, false},
        FailureCase{"Step8_RestoreCursor",
                    [](auto&, auto& v) { v.failOn(QStringLiteral("setBusyCursor(0)"), 20, D); }, 20,
                    Ends::Error, {}, {}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST_F(Acquisition, FailEverythingGivesNineteenReportsEndingWithAinVal7) {
    unit.failEverything(E);
    acquisition.cmdGet_Click();

    // The 19 reports are GetBin, MachineInfo1, eight digital reads, GetAin and eight analog reads:
    // 1 + 1 + 8 + 1 + 8. MachineInfo2 and MachineInfo6 are absent because the first failure skips
    // them.
    QStringList expected{"GetBin", "MachineInfo1"};
    for (int i = 0; i < 4; ++i)
        expected << QStringLiteral("BiVal(%1)").arg(i) << QStringLiteral("BoVal(%1)").arg(i);
    expected << "GetAin";
    for (int i = 0; i < 8; ++i)
        expected << QStringLiteral("AinVal(%1)").arg(i);
    // The failing call's name serves as the description, so comparing whole lines also proves the
    // order of the reports.
    QStringList lines;
    for (const QString& call : expected)
        lines << errorLine(E, call);

    EXPECT_EQ(view.reports(), lines);
    EXPECT_EQ(view.reports().size(), 19);
    EXPECT_EQ(view.status, errorLine(E, QStringLiteral("AinVal(7)")));
    expectFresh({{Readout::Bi, 0}, {Readout::Bi, 1}, {Readout::Bi, 2}, {Readout::Bi, 3},
                 {Readout::Bo, 0}, {Readout::Bo, 1}, {Readout::Bo, 2}, {Readout::Bo, 3},
                 {Readout::Ain, 0}, {Readout::Ain, 1}, {Readout::Ain, 2}, {Readout::Ain, 3},
                 {Readout::Ain, 4}, {Readout::Ain, 5}, {Readout::Ain, 6}, {Readout::Ain, 7}});
    EXPECT_FALSE(view.busy);
    EXPECT_TRUE(view.getEnabled);
}

TEST_F(Acquisition, NextRunAfterAFailedOneStartsAfresh) {
    unit.failEverything(E);
    acquisition.getTALVEX28condition();
    unit.clearScript();
    unit.calls.clear();
    acquisition.getTALVEX28condition();
    // All 21 calls again: the MachineInfo reads skipped last time are made, so a failure has no
    // effect on which calls the next run makes.
    EXPECT_EQ(unit.calls, fullRun());
    EXPECT_EQ(view.status, Connect);
}

// The operator's 状態取得 is answered with the status line it leaves; a poll
// that changes nothing says nothing; an outage's start and end are told.
TEST_F(Acquisition, PressAnnouncesTheLineAndPollsOnlyWhatHappened) {
    unit.answer(QStringLiteral("MachineInfo1"), QStringLiteral("TALVEX28-8A4D4R"));
    unit.answer(QStringLiteral("MachineInfo2"), QStringLiteral("Rev.1.00"));
    unit.answer(QStringLiteral("MachineInfo6"), QStringLiteral("UNIT-01"));
    acquisition.cmdGet_Click();
    EXPECT_EQ(view.announced, QStringList{Connect});

    view.announced.clear();
    // A poll is the bare run without the click handler; two in a row show that repeating an
    // unchanged line stays silent too.
    acquisition.getTALVEX28condition();
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.announced, QStringList());

    // The outage's start with its reason, the run's error, though the
    // connection line read after it has replaced it on the status line.
    unit.fail(QStringLiteral("GetBin"), err::Timeout, QStringLiteral("x"));
    // The first failing run announces the start; the second adds no announcement but raises the
    // failure count to 2, which the recovery text below quotes.
    acquisition.getTALVEX28condition();
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.status, Connect);
    EXPECT_EQ(view.announced, (QStringList{QStringLiteral("取得の失敗が始まりました"), view.reports().value(0)}));

    view.announced.clear();
    // Replaces the arranged failure with a good answer; the click then announces the end of the
    // outage first and its own status line second.
    unit.answer(QStringLiteral("GetBin"), -1);
    acquisition.cmdGet_Click();
    EXPECT_EQ(view.announced, (QStringList{QStringLiteral("取得が再び成功しました（失敗 2 回の後）"), Connect}));
}

TEST_F(Acquisition, ButtonDisabledAndCursorSetAroundTheRun) {
    acquisition.cmdGet_Click();
    ASSERT_GE(view.events.size(), 4);
    // The click handler sets the busy cursor and the run it calls sets it again, hence two equal
    // events. Both are undone at the end, and the button is enabled last, so it is unavailable for
    // as long as the cursor is busy.
    EXPECT_EQ(view.events.mid(0, 3), QStringList({"setGetEnabled(0)", "setBusyCursor(1)", "setBusyCursor(1)"}));
    EXPECT_EQ(view.events.mid(view.events.size() - 3),
              QStringList({"setBusyCursor(0)", "setBusyCursor(0)", "setGetEnabled(1)"}));
    EXPECT_EQ(view.events.filter(QStringLiteral("setGetEnabled")).size(), 2);
    EXPECT_TRUE(view.events.filter(QStringLiteral("setCalEnabled")).isEmpty());
    EXPECT_TRUE(view.getEnabled);
    EXPECT_FALSE(view.busy);
}

}  // namespace
