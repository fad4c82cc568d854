// The unit reader by one deadline, against the simulator: a unit that
// answers each request after 300 ms fits the image into 500 ms but not
// the identification after it, though TimeOut would let each wait 5 s.

#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/UnitErrors.h"
#include "unit/Reading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    const auto ended = LinkClock::now();
    EXPECT_GE(ended, deadline);
    EXPECT_LT(ended - deadline, 4s) << "the deadline was not kept";

    // The bound ends with the acquisition: the next one has TimeOut alone.
    sim.setDelayMs(0);
    for (int i = 0; i < 500 && control.probing(); ++i)
        std::this_thread::sleep_for(5ms);
    unit::Reading r;
    ASSERT_EQ(raised([&] { r = unit::acquire(control); }), 0);
    EXPECT_EQ(r.model, QStringLiteral("TALVEX28"));
}

}  // namespace
