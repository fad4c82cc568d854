// What the tooltips tell besides the texts: the collapsed reports, the
// history of a run (last good acquisition, outage, events), and each
// readout's value, time and reason for grey. Times come from fixed dates.
#include "ui/main/LocalTime.h"
#include "ui/main/ReadoutState.h"
#include "ui/main/StatusHistory.h"
#include "ui/main/StatusText.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace talvex;

// QString lives in the global namespace, so argument-dependent lookup from gtest finds this
// overload here but would not find it in the unnamed namespace below. Without it a failed
// comparison would not print the strings as readable text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The date is fixed and the milliseconds are zero, so expected texts can be written out in full,
// such as 2026-12-31 10:40:03 for at(10, 40, 3).
QDateTime at(int h, int m, int s) { return {QDate(2026, 12, 31), QTime(h, m, s)}; }

const QString NotConnected = QStringLiteral("エラー：'接続されていません' (-2147221494)");
const QString Refused = QStringLiteral("エラー：'ユニットに接続できません' (-2147221503)");

// Serves all the case structs of this file, which share the unnamed namespace and so are found by
// argument-dependent lookup. The constraint limits it to types with a name member, so it doesn't
// compete for other types gtest prints.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// --- Collapsed reports ------------------------------------------------------

struct CollapseCase {
    const char* name;
    QList<Report> reports;
    QStringList lines;
};

class Collapse : public testing::TestWithParam<CollapseCase> {};

TEST_P(Collapse, EachDistinctLineOnceWithItsCallsAndCount) {
    EXPECT_EQ(collapsedReports(GetParam().reports), GetParam().lines);
}

// The reports of one run without a unit, in the order of its calls: one refusal, then
// MachineInfo1, eight contact and relay reads, GetAin and eight AinVal reads, all with the same
// second line. That makes 19 reports, 18 of them alike.
QList<Report> outageRun() {
    QList<Report> run{{QStringLiteral("GetBin"), Refused}};
    for (const char* call : {"MachineInfo1"})
        run.append({QString::fromLatin1(call), NotConnected});
    // Contacts and relays alternate, channel by channel, as the acquisition reads them.
    for (int i = 0; i < 4; ++i)
        run << Report{QStringLiteral("BiVal(%1)").arg(i), NotConnected}
            << Report{QStringLiteral("BoVal(%1)").arg(i), NotConnected};
    run.append({QStringLiteral("GetAin"), NotConnected});
    for (int i = 0; i < 8; ++i)
        run.append({QStringLiteral("AinVal(%1)").arg(i), NotConnected});
    return run;
}

// A collapsed line names its first and last call and the count: the 18 equal reports run from
// MachineInfo1 to AinVal(7) and end in × 18. A line seen once has no count, a call repeated by
// itself is named once, and an empty call leaves out the prefix with its colon. Equal lines are
// merged even when another stands between them, and the result is ordered by first appearance,
// which keeps the root cause on top.
INSTANTIATE_TEST_SUITE_P(
    Cases, Collapse,
    testing::Values(
        CollapseCase{"None", {}, {}},
        CollapseCase{"OneWithItsCall", {{"AinVal(3)", NotConnected}}, {"AinVal(3): " + NotConnected}},
        CollapseCase{"NoCallNamed", {{"", NotConnected}}, {NotConnected}},
        CollapseCase{"AnOutageRunRootCauseFirst",
                     outageRun(),
                     {"GetBin: " + Refused, "MachineInfo1 … AinVal(7): " + NotConnected + " × 18"}},
        CollapseCase{"SameCallTwice", {{"SetBo", Refused}, {"SetBo", Refused}}, {"SetBo: " + Refused + " × 2"}},
        CollapseCase{"InterleavedKeepFirstComing",
                     {{"BiVal(0)", NotConnected}, {"BoVal(0)", Refused}, {"BiVal(1)", NotConnected}},
                     {"BiVal(0) … BiVal(1): " + NotConnected + " × 2", "BoVal(0): " + Refused}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The history --------------------------------------------------------------

TEST(History, NothingBeforeTheFirstAcquisition) {
    StatusHistory h;
    EXPECT_EQ(h.lines(), QStringList());
}

TEST(History, AnOutageLeavesATraceAfterTheUnitIsBack) {
    StatusHistory h;
    // The second argument says whether the acquisition failed, the third whether its analog values
    // were valid. The two are independent: a failing run can still bring valid values, and a busy
    // unit gives a good run without them.
    h.acquisitionEnded(at(10, 40, 0), false, true);
    EXPECT_EQ(h.lines(), QStringList{"最終正常取得：2026-12-31 10:40:00"});

    // The first failure opens the outage and fixes its start time; the second raises the count to
    // 2 but adds no event, so the history holds one entry for both.
    h.acquisitionEnded(at(10, 40, 3), true, false);
    h.acquisitionEnded(at(10, 40, 6), true, false);
    EXPECT_EQ(h.failedInRow(), 2);
    EXPECT_EQ(h.lines(), (QStringList{"最終正常取得：2026-12-31 10:40:00", "取得失敗中：2026-12-31 10:40:03 から 2 回",
                                      "履歴：", "2026-12-31 10:40:03 取得の失敗が始まりました"}));

    // Success closes the outage and moves the time of the last good acquisition. The number of
    // failures lives on in the new event's text, and the event of the start stays.
    h.acquisitionEnded(at(10, 40, 9), false, true);
    EXPECT_FALSE(h.outageSince());
    EXPECT_EQ(h.lines(), (QStringList{"最終正常取得：2026-12-31 10:40:09", "履歴：",
                                      "2026-12-31 10:40:03 取得の失敗が始まりました",
                                      "2026-12-31 10:40:09 取得が再び成功しました（失敗 2 回の後）"}));
}

// What an acquisition adds is handed back for announcing; what changes with
// every poll stays out of the steady lines.
TEST(History, EventsAddedAreReturnedAndSteadyLinesLeaveOutEachPoll) {
    StatusHistory h;
    // A first good acquisition is nothing to announce. It does set the last good time, but that
    // would change with each good poll, so the steady lines stay empty as well.
    EXPECT_EQ(h.acquisitionEnded(at(10, 40, 0), false, true), QStringList());
    EXPECT_EQ(h.steadyLines(), QStringList());
    EXPECT_EQ(h.acquisitionEnded(at(10, 40, 3), true, false), QStringList{"取得の失敗が始まりました"});
    EXPECT_EQ(h.acquisitionEnded(at(10, 40, 6), true, false), QStringList());
    // During an outage the last good time stands still and may appear here. The outage line
    // differs from the one in lines() by leaving out the count, which grows with each failing
    // poll.
    const QStringList during{"最終正常取得：2026-12-31 10:40:00", "取得失敗中：2026-12-31 10:40:03 から", "履歴：",
                             "2026-12-31 10:40:03 取得の失敗が始まりました"};
    EXPECT_EQ(h.steadyLines(), during);
    h.acquisitionEnded(at(10, 40, 9), true, false);
    EXPECT_EQ(h.steadyLines(), during);  // one more failure, nothing new to tell
    // The three failures are those at 10:40:03, 10:40:06 and 10:40:09; the one that returned no
    // event is counted too.
    EXPECT_EQ(h.acquisitionEnded(at(10, 40, 12), false, true), QStringList{"取得が再び成功しました（失敗 3 回の後）"});
    EXPECT_EQ(h.calibrationStarted(at(10, 40, 13)), QStringLiteral("Ａ/Ｄ校正を開始しました"));
    EXPECT_EQ(h.acquisitionEnded(at(10, 40, 15), false, true), QStringList{"Ａ/Ｄ校正の終了を確認しました"});
    // With the outage over, the last good time moves with each poll again and drops out.
    EXPECT_FALSE(h.steadyLines().join('\n').contains(QStringLiteral("最終正常取得")));
}

// The outage and the calibration belong to the unit left behind.
TEST(History, AChangeOfUnitStartsTheOutageCountAfresh) {
    StatusHistory h;
    h.acquisitionEnded(at(9, 0, 0), true, false);
    h.acquisitionEnded(at(9, 0, 3), true, false);
    h.calibrationStarted(at(9, 0, 4));
    // Clears the two failures and the pending calibration together, before the next acquisition
    // reports in.
    h.connectionChanged(at(9, 0, 5), QStringLiteral("a:1"), QStringLiteral("b:2"));
    EXPECT_FALSE(h.outageSince());
    EXPECT_EQ(h.failedInRow(), 0);
    // The third argument would end a pending calibration and add a second event. That just the
    // start of a failure comes back shows the calibration was dropped with the old unit.
    EXPECT_EQ(h.acquisitionEnded(at(9, 0, 6), true, true), QStringList{"取得の失敗が始まりました"});
    EXPECT_EQ(h.lines()[1], QStringLiteral("取得失敗中：2026-12-31 09:00:06 から 1 回"));
}

TEST(History, FailingFromTheStartHasNoGoodAcquisition) {
    StatusHistory h;
    h.acquisitionEnded(at(9, 0, 0), true, false);
    // The words for "none" appear once an acquisition has ended without success; before the first
    // one there is no such line at all.
    EXPECT_EQ(h.lines().first(), QStringLiteral("最終正常取得：なし"));
    EXPECT_EQ(h.lines()[1], QStringLiteral("取得失敗中：2026-12-31 09:00:00 から 1 回"));
}

TEST(History, KeepsTheLastTenEventsFirstFirst) {
    StatusHistory h;
    // Change number i goes from a:i to a:i+1. Twelve changes into ten places push out numbers 0
    // and 1, so the front is a:2 → a:3 at second 2 and the back is a:11 → a:12.
    for (int i = 0; i < 12; ++i)
        h.connectionChanged(at(11, 0, i), QStringLiteral("a:%1").arg(i), QStringLiteral("a:%1").arg(i + 1));
    ASSERT_EQ(h.events().size(), StatusHistory::MaxEvents);
    EXPECT_EQ(h.events().front().text, QStringLiteral("接続先を変更しました：a:2 → a:3"));
    EXPECT_EQ(h.events().front().at, at(11, 0, 2));
    EXPECT_EQ(h.events().back().text, QStringLiteral("接続先を変更しました：a:11 → a:12"));
    EXPECT_EQ(h.lines().size(), 11);  // "履歴：" and ten events; no acquisition yet
}

TEST(History, CalibrationEndsWithTheFirstValidAnalogValues) {
    StatusHistory h;
    h.calibrationStarted(at(12, 0, 0));
    // A good run without valid analog values adds no event, so the size stays 1.
    h.acquisitionEnded(at(12, 0, 3), false, false);  // busy: still calibrating
    ASSERT_EQ(h.events().size(), 1);
    // One acquisition adds two events with the same time here, and their order is fixed: the
    // failure comes before the end of the calibration.
    h.acquisitionEnded(at(12, 0, 6), true, true);  // GetAin -1, even in a failing run
    h.acquisitionEnded(at(12, 0, 9), false, true);
    QStringList texts;
    for (const auto& e : h.events())
        texts << localTimeText(e.at) + ' ' + e.text;
    EXPECT_EQ(texts, (QStringList{"2026-12-31 12:00:00 Ａ/Ｄ校正を開始しました", "2026-12-31 12:00:06 取得の失敗が始まりました",
                                  "2026-12-31 12:00:06 Ａ/Ｄ校正の終了を確認しました",
                                  "2026-12-31 12:00:09 取得が再び成功しました（失敗 1 回の後）"}));
}

// --- Readouts -----------------------------------------------------------------

struct VoltsCase {
    const char* name;
    qint64 microvolts;
    QString volts;
};

class Volts : public testing::TestWithParam<VoltsCase> {};

TEST_P(Volts, SixDecimalsAndTheSign) { EXPECT_EQ(microvoltsAsVolts(GetParam().microvolts), GetParam().volts); }

// The sign needs its own care: -1 divided by 1000000 has the whole part 0, which would lose the
// minus. For 1854052 the whole part is 1 and the rest 854052; for 1 the rest is padded to 000001.
// The smallest 32-bit value has no positive counterpart in 32 bits, which the 64-bit parameter
// leaves room for.
INSTANTIATE_TEST_SUITE_P(Cases, Volts,
                         testing::Values(VoltsCase{"Zero", 0, "0.000000"}, VoltsCase{"OneMicrovolt", 1, "0.000001"},
                                         VoltsCase{"MinusOne", -1, "-0.000001"},
                                         VoltsCase{"Typical", 1854052, "1.854052"},
                                         VoltsCase{"NegativeFullScale", -2500000, "-2.500000"},
                                         VoltsCase{"Int32Max", 2147483647, "2147.483647"},
                                         VoltsCase{"Int32Min", -2147483648LL, "-2147.483648"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ToolTipCase {
    const char* name;
    Readout group;
    int index;
    // The text as the readout holds it: microvolts in digits for an analog input, ON or OFF for
    // contacts and relays, empty when nothing was read.
    QString text;
    Staleness staleness;
    QDateTime refreshedAt;
    QString toolTip;
    QString spoken;
    QString described;  // the accessible description
};

class ReadoutTexts : public testing::TestWithParam<ToolTipCase> {};

// The three texts come from the same state but split it differently. The tooltip tells everything,
// the spoken name gives channel and value and marks a stale value as old, and the description
// carries time and reason, but is empty for a fresh readout.
TEST_P(ReadoutTexts, ToolTipAndWhatAScreenReaderSays) {
    const ToolTipCase& c = GetParam();
    EXPECT_EQ(readoutToolTip(c.group, c.index, c.text, c.staleness, c.refreshedAt), c.toolTip);
    EXPECT_EQ(readoutSpokenName(c.group, c.index, c.text, c.staleness), c.spoken);
    EXPECT_EQ(readoutSpokenDetails(c.staleness, c.refreshedAt), c.described);
}

// Channels are numbered from 1 on screen, so index 7 is Ch.8. The analog text -250 becomes
// -0.000250 V, with the microvolts repeated in the tooltip but not in the spoken name. A blank
// readout has no time line and isn't called old, as it has no value that could be.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadoutTexts,
    testing::Values(
        ToolTipCase{"BlankAtStart", Readout::Ain, 0, "", Staleness::NoValue, {},
                    "アナログ入力 Ch.1\n値なし\n灰色：まだ取得されていません", "アナログ入力 Ch.1 値なし",
                    "灰色：まだ取得されていません"},
        ToolTipCase{"FreshAnalog", Readout::Ain, 7, "-250", Staleness::Fresh, at(10, 40, 0),
                    "アナログ入力 Ch.8\n-0.000250 V（-250 µV）\n取得：2026-12-31 10:40:00", "アナログ入力 Ch.8 -0.000250 V",
                    ""},
        ToolTipCase{"AnalogNotRefreshed", Readout::Ain, 2, "1854052", Staleness::NotRefreshed, at(10, 40, 0),
                    "アナログ入力 Ch.3\n1.854052 V（1854052 µV）\n取得：2026-12-31 10:40:00\n"
                    "灰色：最後の取得で更新されませんでした",
                    "アナログ入力 Ch.3 1.854052 V（古い値）",
                    "取得：2026-12-31 10:40:00\n灰色：最後の取得で更新されませんでした"},
        ToolTipCase{"ContactFromAnotherUnit", Readout::Bi, 3, "ON", Staleness::OtherUnit, at(8, 5, 9),
                    "接点入力 Ch.4\nON\n取得：2026-12-31 08:05:09\n灰色：接続先の変更後、まだ取得されていません",
                    "接点入力 Ch.4 ON（古い値）", "取得：2026-12-31 08:05:09\n灰色：接続先の変更後、まだ取得されていません"},
        ToolTipCase{"RelayUnconfirmed", Readout::Bo, 1, "OFF", Staleness::RelayUnconfirmed, at(23, 59, 59),
                    "リレー出力 Ch.2\nOFF\n取得：2026-12-31 23:59:59\n灰色：リレー操作の後、状態を確認できませんでした",
                    "リレー出力 Ch.2 OFF（古い値）",
                    "取得：2026-12-31 23:59:59\n灰色：リレー操作の後、状態を確認できませんでした"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StaleCase {
    const char* name;
    Staleness was;
    // The reason the latest event would give; the readout's former state decides whether it is
    // taken over.
    Staleness unrefreshed;
    Staleness after;
};

class StaleAfter : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleAfter, BlankAndOtherUnitOutlastALaterFailure) {
    EXPECT_EQ(staleAfter(GetParam().was, GetParam().unrefreshed), GetParam().after);
}

// NoValue and OtherUnit say more than a later failure and stay. From the other states the newest
// reason wins, so a relay left unconfirmed becomes NotRefreshed once an acquisition fails on it
// too.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleAfter,
    testing::Values(StaleCase{"FreshThenFailed", Staleness::Fresh, Staleness::NotRefreshed, Staleness::NotRefreshed},
                    StaleCase{"BlankStaysBlank", Staleness::NoValue, Staleness::NotRefreshed, Staleness::NoValue},
                    StaleCase{"OtherUnitStays", Staleness::OtherUnit, Staleness::RelayUnconfirmed,
                              Staleness::OtherUnit},
                    StaleCase{"NotRefreshedThenOtherUnit", Staleness::NotRefreshed, Staleness::OtherUnit,
                              Staleness::OtherUnit},
                    StaleCase{"RelayThenAcquisition", Staleness::RelayUnconfirmed, Staleness::NotRefreshed,
                              Staleness::NotRefreshed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// --- The status line cut to its panel --------------------------------------------

namespace {

struct ElideCase {
    const char* name;
    QString line;
    int width;  // in characters
    QString drawn;
};

class StatusLineCut : public testing::TestWithParam<ElideCase> {};

TEST_P(StatusLineCut, KeepsTheAddressAndTheNumberOfAnError) {
    // The measure is passed in, so the cut can be tested without a font: a full-width character
    // and an ASCII one both count as 1.
    const auto chars = [](const QString& s) { return int(s.size()); };
    const QString drawn = elidedStatusLine(GetParam().line, GetParam().width, chars);
    EXPECT_EQ(drawn, GetParam().drawn);
    EXPECT_LE(drawn.size(), GetParam().width);
}

// The parts give way in a fixed order. The 53 characters of the retry line shrink to 49 when the
// words before the address become one ellipsis, enough for a width of 50; for 46 the start of the
// message goes as well. The address and the error number stay whole until the width can't hold
// them. At 12 the line is cut in the middle, with six characters from the start, the ellipsis and
// five from the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineCut,
    testing::Values(
        ElideCase{"FitsWhole", "エラー：'ユニットと接続していません（1.2.3.4:5）' (-2147221494)", 60,
                  "エラー：'ユニットと接続していません（1.2.3.4:5）' (-2147221494)"},
        ElideCase{"MessageLosesItsStartKeepsItsReason",
                  "エラー：'ユニットと接続していません（127.0.0.1:5021）' (-2147221494)", 45,
                  "エラー：'…接続していません（127.0.0.1:5021）' (-2147221494)"},
        ElideCase{"WordsBeforeTheAddressGiveWayFirst",
                  "エラー：'ユニットが応答しません（再試行中：127.0.0.1:25020）' (-2147221492)", 50,
                  "エラー：'ユニットが応答しません（…127.0.0.1:25020）' (-2147221492)"},
        ElideCase{"ThenTheMessageItsStart",
                  "エラー：'ユニットが応答しません（再試行中：127.0.0.1:25020）' (-2147221492)", 46,
                  "エラー：'…が応答しません（…127.0.0.1:25020）' (-2147221492)"},
        ElideCase{"ShortenedParenthesisWholeMessage",
                  "エラー：'応答しません（再試行中：127.0.0.1:25020）' (-2147221492)", 45,
                  "エラー：'応答しません（…127.0.0.1:25020）' (-2147221492)"},
        ElideCase{"NoParenthesisKeepsTheNumber", "エラー：'予期しないエラーが発生しました' (-2147418113)", 31,
                  "エラー：'…エラーが発生しました' (-2147418113)"},
        ElideCase{"TooNarrowForTheKeptPartsCutsInTheMiddle",
                  "エラー：'ユニットと接続していません（127.0.0.1:5021）' (-2147221494)", 12, "エラー：'ユ…1494)"},
        ElideCase{"OtherLinesInTheMiddle", "CONNECT TALVEX28   TALVEX28  Rev.1.00  シミュレータ", 21,
                  "CONNECT TA…00  シミュレータ"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
