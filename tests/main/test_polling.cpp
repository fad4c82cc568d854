#include "core/EnvSettings.h"
#include "tests/main/support/SequenceRig.h"
#include "ui/main/Polling.h"
#include "ui/main/StatusAcquisition.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

struct PollingTest : testing::Test, SequenceRig {
    EnvSettings env{QStringLiteral("127.0.0.1"), 20000, 3, 5000};
    StatusAcquisition acquisition{unit, view, status};
    Polling polling{view, acquisition, env};

    void expectOn(int intervalMs) {
        EXPECT_TRUE(view.checked);
        EXPECT_TRUE(view.enabled);
        EXPECT_EQ(view.interval, intervalMs);
    }
    void expectOff() {
        EXPECT_FALSE(view.checked);
        EXPECT_FALSE(view.enabled);
        EXPECT_FALSE(view.ticking());
    }
};

TEST_F(PollingTest, SwitchOnSetsIntervalBeforeEnabling) {
    polling.mnuSetupTimer_Click();
    EXPECT_EQ(view.events, QStringList({"setTimerChecked(1)", "setTimerInterval(3000)", "setTimerEnabled(1)"}));
    expectOn(3000);
    EXPECT_TRUE(unit.calls.isEmpty()) << "switching runs no acquisition";
}

TEST_F(PollingTest, SwitchOffLeavesTheIntervalAlone) {
    polling.mnuSetupTimer_Click();
    view.events.clear();
    polling.mnuSetupTimer_Click();
    EXPECT_EQ(view.events, QStringList({"setTimerChecked(0)", "setTimerEnabled(0)"}));
    expectOff();
    EXPECT_EQ(view.interval, 3000);
}

TEST_F(PollingTest, SwitchOnAgainSetsTheIntervalAfresh) {
    polling.mnuSetupTimer_Click();
    polling.mnuSetupTimer_Click();
    env.gInterval = 7;
    view.events.clear();
    polling.mnuSetupTimer_Click();
    EXPECT_EQ(view.events, QStringList({"setTimerChecked(1)", "setTimerInterval(7000)", "setTimerEnabled(1)"}));
    expectOn(7000);
}

TEST_F(PollingTest, TickRunsOneAcquisitionAndLeavesEverythingElse) {
    polling.mnuSetupTimer_Click();
    view.events.clear();
    polling.tmrDateGet_Timer();
    EXPECT_EQ(unit.calls.size(), 21);
    EXPECT_EQ(unit.calls.first(), QStringLiteral("GetBin"));
    EXPECT_TRUE(view.events.filter(QStringLiteral("setGetEnabled")).isEmpty());
    EXPECT_TRUE(view.events.filter(QStringLiteral("setTimer")).isEmpty());
    // Only the acquisition's own cursor.
    EXPECT_EQ(view.events.filter(QStringLiteral("setBusyCursor")), QStringList({"setBusyCursor(1)", "setBusyCursor(0)"}));
    expectOn(3000);
}

TEST_F(PollingTest, FailingAcquisitionKeepsPolling) {
    polling.mnuSetupTimer_Click();
    unit.failEverything(err::NotConnected);
    polling.tmrDateGet_Timer();
    polling.tmrDateGet_Timer();
    EXPECT_EQ(view.reports().size(), 38);
    expectOn(3000);
}

// The interval in milliseconds for each gInterval: no 16-bit overflow above
// 32 s; 0 and below give a set check mark and an enabled timer that never
// ticks.
struct IntervalCase {
    const char* name;
    qint16 seconds;
    int ms;
};

class IntervalTable : public PollingTest, public testing::WithParamInterface<IntervalCase> {};

TEST_P(IntervalTable, SwitchAndResumeFormTheSameInterval) {
    EXPECT_EQ(Polling::intervalMs(GetParam().seconds), GetParam().ms);
    env.gInterval = GetParam().seconds;
    polling.mnuSetupTimer_Click();
    expectOn(GetParam().ms);
    EXPECT_EQ(view.ticking(), GetParam().ms > 0);

    const qint16 state = polling.SuspendPolling();
    EXPECT_EQ(state, -1);
    polling.ResumePolling(state);
    expectOn(GetParam().ms);
    EXPECT_TRUE(view.reports().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, IntervalTable,
                         testing::Values(IntervalCase{"Default3", 3, 3000}, IntervalCase{"One", 1, 1000},
                                         IntervalCase{"ThirtyTwo", 32, 32000},
                                         IntervalCase{"ThirtyThreeBeyond16Bit", 33, 33000},
                                         IntervalCase{"Forty", 40, 40000},
                                         IntervalCase{"Largest", 32767, 32767000},
                                         IntervalCase{"ZeroNeverTicks", 0, 0},
                                         IntervalCase{"MinusOneNeverTicks", -1, 0},
                                         IntervalCase{"NegativeNeverTicks", -5, 0},
                                         IntervalCase{"SmallestNeverTicks", -32768, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollingTest, SuspendWhileOffReturnsZeroAndResumeDoesNothing) {
    EXPECT_EQ(polling.SuspendPolling(), 0);
    expectOff();
    view.events.clear();
    polling.ResumePolling(0);
    EXPECT_TRUE(view.events.isEmpty());
    expectOff();
}

TEST_F(PollingTest, SuspendWhileOnClearsBothAndResumeTakesTheNewInterval) {
    polling.mnuSetupTimer_Click();
    view.events.clear();
    const qint16 state = polling.SuspendPolling();
    EXPECT_EQ(state, -1);
    EXPECT_EQ(view.events, QStringList({"setTimerChecked(0)", "setTimerEnabled(0)"}));
    expectOff();

    env.gInterval = 10;  // changed while the dialog was open
    view.events.clear();
    polling.ResumePolling(state);
    EXPECT_EQ(view.events, QStringList({"setTimerChecked(1)", "setTimerInterval(10000)", "setTimerEnabled(1)"}));
    expectOn(10000);
}

TEST_F(PollingTest, AnyNonZeroStateResumes) {
    polling.ResumePolling(1);
    expectOn(3000);
}

TEST_F(PollingTest, NewIntervalWhileOffAppliesAtTheNextSwitch) {
    const qint16 state = polling.SuspendPolling();
    env.gInterval = 10;
    polling.ResumePolling(state);
    expectOff();
    polling.mnuSetupTimer_Click();
    expectOn(10000);
}

}  // namespace
