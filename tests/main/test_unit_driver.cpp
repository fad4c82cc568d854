// The driver that runs the window's operations: unit steps on its own
// thread, window steps on the thread that made it, one operation after the
// other in the order submitted; ticks that do not pile up; a stop that ends
// a held call at once. Calls are held by a latch, never timed.
#include "tests/support/CallLatch.h"
#include "tests/support/FakeUnitControl.h"
#include "ui/main/UnitDriver.h"
#include "ui/main/UnitSideView.h"

#include "tests/main/support/FakeMainView.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace talvex;

namespace {

// What the steps did, in order, from either thread.
class Log {
public:
    void add(const QString& entry) {
        const std::lock_guard lock(mutex_);
        entries_ << entry;
    }
    QStringList entries() const {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    QStringList entries_;
};

class Driver : public testing::Test {
protected:
    // Runs the event loop until the driver is idle: no time bound, the
    // test's timeout is the bound.
    void untilIdle() {
        if (driver.isIdle())
            return;
        QEventLoop loop;
        QObject::connect(&driver, &UnitDriver::idle, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // A unit step that makes the fake's call `call` (held if the latch
    // holds it), noting the thread it ran on.
    Step unitCall(const QString& name) {
        return onUnit([this, name] {
            log.add(name + (std::this_thread::get_id() == windowThread ? "@window" : "@unit"));
            unit.GetBin();
        });
    }
    Step windowStep(const QString& name) {
        return onWindow([this, name] {
            log.add(name + (std::this_thread::get_id() == windowThread ? "@window" : "@unit"));
        });
    }

    const std::thread::id windowThread = std::this_thread::get_id();
    FakeUnitControl unit;
    CallLatch latch;
    Log log;
    UnitDriver driver{unit, [this] { log.add(QStringLiteral("flush")); }};
};

TEST_F(Driver, StepsOnTheirThreadsOperationsInTheOrderSubmitted) {
    driver.submit({{windowStep("a1"), unitCall("a2"), windowStep("a3")}});
    driver.submit({{unitCall("b1")}});
    driver.submit({{windowStep("c1"), unitCall("c2")}});
    untilIdle();
    EXPECT_EQ(log.entries(), (QStringList{"a1@window", "a2@unit", "flush", "a3@window", "b1@unit", "flush",
                                          "c1@window", "c2@unit", "flush"}));
}

// The window's thread goes on with its events while a unit step is held.
TEST_F(Driver, TheWindowsThreadRunsWhileAUnitCallIsHeld) {
    unit.answerWith(QStringLiteral("GetBin"), latch.holding(-1));
    driver.submit({{unitCall("held")}});
    latch.waitForCalls();
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(driver.isIdle());
    latch.open();
    untilIdle();
    EXPECT_EQ(log.entries(), (QStringList{"held@unit", "flush"}));
}

struct TickCase {
    const char* name;
    QStringList submitted;  // "tick", or another operation's name, in order, while the first is held
    QStringList ran;        // the unit steps that ran after the held one
};

class DriverTicks : public Driver, public testing::WithParamInterface<TickCase> {};

TEST_P(DriverTicks, AtMostOneTickWaits) {
    unit.answerWith(QStringLiteral("GetBin"), latch.holding(-1));
    driver.submit({{unitCall("held")}});
    latch.waitForCalls();
    for (const QString& s : GetParam().submitted)
        driver.submit({{unitCall(s)}, s == QLatin1String("tick")});
    latch.open();
    untilIdle();
    QStringList ran;
    for (const QString& e : log.entries())
        if (e != QLatin1String("flush") && e != QLatin1String("held@unit"))
            ran << e.section(QLatin1Char('@'), 0, 0);
    EXPECT_EQ(ran, GetParam().ran);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverTicks,
    testing::Values(TickCase{"OneTick", {"tick"}, {"tick"}}, TickCase{"ThreeTicks", {"tick", "tick", "tick"}, {"tick"}},
                    TickCase{"PressesKeptAroundATick", {"press1", "tick", "press2", "tick"}, {"press1", "tick", "press2"}},
                    TickCase{"PressesNeverDropped", {"press1", "press1", "press2"}, {"press1", "press1", "press2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A tick that runs no longer waits: the next tick queues behind it, as a
// tick falls due again after the acquisition that ran it.
TEST_F(Driver, ATickRunningLeavesRoomForTheNext) {
    unit.answerWith(QStringLiteral("GetBin"), latch.holding(-1));
    driver.submit({{unitCall("tick1")}, true});
    latch.waitForCalls();
    driver.submit({{unitCall("tick2")}, true});
    driver.submit({{unitCall("tick3")}, true});
    latch.open();
    untilIdle();
    EXPECT_EQ(log.entries(), (QStringList{"tick1@unit", "flush", "tick2@unit", "flush"}));
}

TEST_F(Driver, WaitingTicksDroppedWhenTheTimerStops) {
    unit.answerWith(QStringLiteral("GetBin"), latch.holding(-1));
    driver.submit({{unitCall("press")}});
    latch.waitForCalls();
    driver.submit({{unitCall("tick")}, true});
    driver.submit({{unitCall("press2")}});
    driver.dropWaitingTicks();
    latch.open();
    untilIdle();
    EXPECT_EQ(log.entries(), (QStringList{"press@unit", "flush", "press2@unit", "flush"}));
}

// The program ends while the unit holds a call: the call is cancelled, the
// stop returns, and nothing that waited runs, on either thread.
TEST_F(Driver, StopCancelsTheHeldCallAndRunsNothingMore) {
    unit.answerWith(QStringLiteral("GetBin"), latch.holding(-1));
    unit.onCancel = [this] { latch.cancel(); };
    driver.submit({{unitCall("held"), windowStep("after")}});
    driver.submit({{windowStep("next")}});
    latch.waitForCalls();
    driver.stop();
    EXPECT_TRUE(unit.cancelled());
    driver.submit({{windowStep("late")}});
    QCoreApplication::processEvents();
    EXPECT_EQ(log.entries(), (QStringList{"held@unit", "flush"}));
    EXPECT_EQ(unit.callLog(), QStringList{"GetBin"});
}

// A close cancels without waiting for the unit's thread, even where the
// control's call does not end at its cancel: here it is held on.
TEST_F(Driver, CancelReturnsWhileTheCallIsStillHeld) {
    unit.answerWith(QStringLiteral("GetBin"), latch.holding(-1));
    driver.submit({{unitCall("held"), windowStep("after")}});
    latch.waitForCalls();
    driver.cancel();
    EXPECT_TRUE(unit.cancelled());
    latch.open();
    driver.stop();
    QCoreApplication::processEvents();
    EXPECT_EQ(log.entries(), (QStringList{"held@unit", "flush"}));
}

// The unit's copy of the window answers what the sequences wrote and
// sends the writes in order: a run's start at once, the rest at the flush.
TEST(UnitSideViewTest, AnswersFromItsCopyAndSendsInBatches) {
    FakeMainView window;
    std::vector<std::function<void()>> sent;
    UnitSideView view(window, [&](std::function<void()> batch) { sent.push_back(std::move(batch)); });
    const auto deliver = [&] {
        for (const auto& batch : sent)
            batch();
        sent.clear();
    };
    view.setReadout(Readout::Bi, 2, QStringLiteral("ON"));
    view.setReadoutStale(Readout::Ain, 7, Staleness::OtherUnit);
    view.setStatusText(QStringLiteral("busy"));
    EXPECT_EQ(view.readout(Readout::Bi, 2), QStringLiteral("ON"));
    EXPECT_EQ(view.readoutStaleness(Readout::Ain, 7), Staleness::OtherUnit);
    EXPECT_EQ(view.statusText(), QStringLiteral("busy"));
    EXPECT_EQ(view.readout(Readout::Bo, 9), QString());  // outside the group
    EXPECT_TRUE(sent.empty()) << "nothing before a run starts or a flush";

    view.setBusyCursor(true);
    ASSERT_EQ(sent.size(), 1u);
    view.setBusyCursor(true);  // an assignment that changes nothing
    view.setGetEnabled(true);
    EXPECT_EQ(sent.size(), 1u);
    deliver();
    EXPECT_EQ(window.events, (QStringList{"setReadout(Bi,2,ON)", "setStatusText(busy)", "setBusyCursor(1)"}));
    EXPECT_EQ(window.ainState[7], Staleness::OtherUnit);

    window.events.clear();
    view.setGetEnabled(false);
    ASSERT_EQ(sent.size(), 1u);
    deliver();
    window.events.clear();
    view.setBusyCursor(false);
    view.setGetEnabled(true);
    view.announce(QStringLiteral("x"));
    EXPECT_TRUE(sent.empty()) << "a run's end waits for the flush";
    view.flush();
    ASSERT_EQ(sent.size(), 1u);
    deliver();
    EXPECT_EQ(window.events, (QStringList{"setBusyCursor(0)", "setGetEnabled(1)"}));
    EXPECT_EQ(window.announced, QStringList{"x"});
    view.flush();
    EXPECT_TRUE(sent.empty()) << "an empty flush sends nothing";
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
