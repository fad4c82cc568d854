// The unit reader by one deadline, against the simulator: a unit that
// answers each request after 300 ms fits the image into 500 ms but not
// the identification after it, though TimeOut would let each wait 5 s.

#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/Eventually.h"
#include "tests/support/UnitErrors.h"
#include "unit/Reading.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace talvex;
using namespace std::chrono_literals;

namespace {

TEST(UnitReaderDeadline, endsTheWholeAcquisitionAtItsDeadline) {
    SimOptions slow;
    slow.port = 0;
    slow.delayMs = 300;
    UnitSimulator sim(slow);
    sim.start();
    ModbusUnitControl control;
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(sim.port());
    control.setTimeOut(5000);
    const auto deadline = LinkClock::now() + 500ms;
    EXPECT_EQ(raised([&] {
                  const OperationDeadline bound(control, deadline);
                  unit::acquire(control);
              }),
              err::Timeout);
    EXPECT_GE(LinkClock::now(), deadline);
    // Kept by the unit's count, not the test's clock: the image and the
    // identification's first request, cut at the deadline, and no more
    // (fewer only on a machine too loaded to fit the image).
    EXPECT_LE(sim.transactions(), 2u) << "requests went on after the deadline";

    // The bound ends with the acquisition: the next one has TimeOut alone.
    sim.setDelayMs(0);
    ASSERT_TRUE(eventually([&] { return !control.probing(); }));
    unit::Reading r;
    ASSERT_EQ(raised([&] { r = unit::acquire(control); }), 0);
    EXPECT_EQ(r.model, QStringLiteral("TALVEX28"));
}

}  // namespace
