// Which readouts end stale (drawn grey) after a run: every readout the run
// reads but could not refresh, whatever the reason.
#include "core/EnvSettings.h"
#include "core/UnitError.h"
#include "tests/main/support/SequenceRig.h"
#include "ui/main/MainWindowLoad.h"
#include "ui/main/RelaySwitching.h"
#include "ui/main/StatusAcquisition.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace talvex;

namespace {

// "Ain3" is lblAinVal(3), "Bi0" lblBiVal(0), "Bo2" lblBoVal(2).
QStringList staleOf(const FakeMainView& view) {
    // The names come out in a fixed order, analog 0 to 7, then contacts 0 to 3, then relays 0 to
    // 3. The tests compare whole lists, so an expected list has to be written in that order too.
    QStringList names;
    for (Readout g : {Readout::Ain, Readout::Bi, Readout::Bo})
        for (int i = 0; i < (g == Readout::Ain ? 8 : 4); ++i)
            if (view.stale(g, i))
                names << QString::fromLatin1(readoutName(g)) + QString::number(i);
    return names;
}

// Built in the order staleOf uses; the same sixteen names in another order would fail the
// comparison.
QStringList allSixteen() {
    QStringList all;
    for (int i = 0; i < 8; ++i)
        all << QStringLiteral("Ain%1").arg(i);
    for (int i = 0; i < 4; ++i)
        all << QStringLiteral("Bi%1").arg(i);
    for (int i = 0; i < 4; ++i)
        all << QStringLiteral("Bo%1").arg(i);
    return all;
}

struct RunCase {
    const char* name;
    // Runs between the first good run and the second one, so what it scripts meets readouts that
    // already hold values.
    std::function<void(FakeUnitControl&, FakeMainView&)> script;
    QStringList stale;  // after the run, from a start where every readout is fresh
};

class StaleAfterAcquisition : public testing::TestWithParam<RunCase>, protected SequenceRig {
protected:
    StatusAcquisition acquisition{unit, view, status};
};

TEST_P(StaleAfterAcquisition, ExactlyTheReadoutsTheRunDidNotRefresh) {
    // A first good run refreshes all sixteen.
    acquisition.getTALVEX28condition();
    ASSERT_EQ(staleOf(view), QStringList());
    // A copy by value: the second run writes into the same view, and the old texts would be gone
    // without it.
    const FakeMainView before = view;

    GetParam().script(unit, view);
    acquisition.getTALVEX28condition();

    EXPECT_EQ(staleOf(view), GetParam().stale);
    // Stale or not, a readout keeps the text it had or got.
    for (int i = 0; i < 8; ++i) {
        // A stale analog readout has to keep the earlier text; a refreshed one may hold a new
        // value and isn't compared.
        if (view.stale(Readout::Ain, i)) {
            EXPECT_EQ(view.ain[i], before.ain[i]) << "lblAinVal " << i;
        }
    }
}

// GetBin and MachineInfo2 feed no readout, so their failure leaves none stale. For GetAin an
// answer and an error differ: the answer 0 leaves all eight analog readouts unrefreshed, while a
// raised error doesn't keep the run from reading AinVal. A write that fails in the view, as
// setReadout(Ain,7,0) does, counts like a read that fails in the unit.
const RunCase runCases[] = {
    {"AllGood", [](FakeUnitControl&, FakeMainView&) {}, {}},
    {"GetBinFails", [](FakeUnitControl& u, FakeMainView&) { u.fail("GetBin", err::Timeout, "応答なし"); }, {}},
    {"ConnectionLineFails",
     [](FakeUnitControl& u, FakeMainView&) { u.fail("MachineInfo2", err::Timeout, "応答なし"); },
     {}},
    {"OneAinValFails", [](FakeUnitControl& u, FakeMainView&) { u.fail("AinVal(3)", err::Timeout, "応答なし"); },
     {"Ain3"}},
    {"Busy",
     [](FakeUnitControl& u, FakeMainView&) { u.answer("GetAin", 0); },
     {"Ain0", "Ain1", "Ain2", "Ain3", "Ain4", "Ain5", "Ain6", "Ain7"}},
    {"GetAinFailsStillReads", [](FakeUnitControl& u, FakeMainView&) { u.fail("GetAin", err::Timeout, "x"); }, {}},
    {"ContactAndRelayReadsFail",
     [](FakeUnitControl& u, FakeMainView&) {
         u.fail("BiVal(0)", err::Timeout, "x");
         // An answer that arrives but doesn't fit counts like a failed read, so Bo2 goes stale
         // next to Bi0.
         u.answer("BoVal(2)", 40000);  // overflow
     },
     {"Bi0", "Bo2"}},
    {"ReadoutCannotBeWritten",
     [](FakeUnitControl&, FakeMainView& v) { v.failOn("setReadout(Ain,7,0)", 380, "値が不正です"); },
     {"Ain7"}},
    {"EverythingFails", [](FakeUnitControl& u, FakeMainView&) { u.failEverything(err::Timeout); }, allSixteen()},
};

INSTANTIATE_TEST_SUITE_P(Runs, StaleAfterAcquisition, testing::ValuesIn(runCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Freshness : public testing::Test, protected SequenceRig {
protected:
    StatusAcquisition acquisition{unit, view, status};
    RelaySwitching relays{unit, view, status};
};

TEST_F(Freshness, BlankAtStartCountsAsStale) {
    // All readouts are made fresh first, so that the grey found afterwards comes from
    // loadMainWindow and not from the view's starting state.
    for (Readout g : {Readout::Ain, Readout::Bi, Readout::Bo})
        for (int i = 0; i < (g == Readout::Ain ? 8 : 4); ++i)
            view.setReadoutFresh(g, i, {});
    loadMainWindow(view, unit, EnvSettings{QStringLiteral("127.0.0.1"), 1, 1, 1});
    EXPECT_EQ(staleOf(view), allSixteen());
}

TEST_F(Freshness, TheNextGoodRunRefreshesAgain) {
    unit.answer("GetAin", 0);
    acquisition.getTALVEX28condition();
    EXPECT_EQ(staleOf(view), QStringList({"Ain0", "Ain1", "Ain2", "Ain3", "Ain4", "Ain5", "Ain6", "Ain7"}));
    // With -1 the analog values are valid again, and a single such run clears all eight.
    unit.answer("GetAin", -1);
    acquisition.getTALVEX28condition();
    EXPECT_EQ(staleOf(view), QStringList());
}

TEST_F(Freshness, RelayReadBackDecidesForTheRelaysOnly) {
    unit.answer("GetAin", 0);
    acquisition.getTALVEX28condition();  // analog stale, the rest fresh

    // Relay 0 is pressed but relay 1 turns stale: the read-back after a press isn't limited to the
    // pressed relay.
    unit.fail("BoVal(1)", err::Timeout, "応答なし");
    relays.cmdBoOn_Click(0);
    EXPECT_EQ(staleOf(view), QStringList({"Ain0", "Ain1", "Ain2", "Ain3", "Ain4", "Ain5", "Ain6", "Ain7", "Bo1"}));

    // This drops the GetAin answer of 0 as well, yet the analog readouts stay stale, because a
    // press doesn't read them. Bo1 recovers although relay 3 is the one pressed.
    unit.clearScript();
    relays.cmdBoOff_Click(3);
    EXPECT_EQ(staleOf(view), QStringList({"Ain0", "Ain1", "Ain2", "Ain3", "Ain4", "Ain5", "Ain6", "Ain7"}));
}

TEST_F(Freshness, SetBoFailingStillRefreshesTheReadBack) {
    // Without this good run the contacts and analog readouts would still be blank, which counts as
    // stale, and the list below could not be empty.
    acquisition.getTALVEX28condition();
    unit.fail("SetBo", err::Timeout, "応答なし");
    relays.cmdBoOn_Click(2);
    EXPECT_EQ(staleOf(view), QStringList());
}

// Why a readout is grey, and when it was refreshed: the run's start time.
TEST_F(Freshness, ReasonsAndTimes) {
    acquisition.getTALVEX28condition();
    const QDateTime first = clock.at;
    EXPECT_EQ(view.refreshedAt.value({Readout::Ain, 5}), first);

    clock.advance(3);
    unit.fail("AinVal(5)", err::Timeout, "応答なし");
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.readoutStaleness(Readout::Ain, 5), Staleness::NotRefreshed);
    EXPECT_EQ(view.refreshedAt.value({Readout::Ain, 5}), first);  // the old value's time
    EXPECT_EQ(view.refreshedAt.value({Readout::Ain, 4}), clock.at);

    clock.advance(3);
    // The reason depends on who failed to refresh: a press gives RelayUnconfirmed, an acquisition
    // NotRefreshed. The relays it could read get the time of the press.
    unit.fail("BoVal(0)", err::Timeout, "応答なし");
    relays.cmdBoOn_Click(0);
    EXPECT_EQ(view.readoutStaleness(Readout::Bo, 0), Staleness::RelayUnconfirmed);
    EXPECT_EQ(view.refreshedAt.value({Readout::Bo, 1}), clock.at);
    EXPECT_EQ(view.readoutStaleness(Readout::Ain, 5), Staleness::NotRefreshed);  // the press reads no analog value
}

// Never read yet: a failed run leaves a blank readout "no value", not "old".
TEST_F(Freshness, BlankStaysWithoutValueThroughAFailedRun) {
    // No good run comes before, so contact 2 has never held a value; contact 1, read in the same
    // run, shows that the run itself went on.
    unit.fail("BiVal(2)", err::Timeout, "応答なし");
    acquisition.getTALVEX28condition();
    EXPECT_EQ(view.readoutStaleness(Readout::Bi, 2), Staleness::NoValue);
    EXPECT_EQ(view.readoutStaleness(Readout::Bi, 1), Staleness::Fresh);
}

}  // namespace
