// Odd units, each read by every driver of the one engine over real
// sockets: the blocking control as talvex28ctl reads a unit (the unit
// reader's 21 calls), and the exporter's pool on its loops; the window's
// driver reads the same table in tests/main/test_window_odd_units. They must give
// the same verdict in their own words, and no operation may cost a unit
// more than three connections, whatever it does to its links.

#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "exporter/TargetPool.h"
#include "sim/UnitSimulator.h"
#include "tests/ctl/CtlRig.h"
#include "tests/exporter/ExporterRig.h"
#include "tests/support/OddUnits.h"
#include "tests/support/UnitErrors.h"
#include "unit/Reading.h"
#include "unit/Target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace talvex;
using exporter::ProbeResult;

namespace {

using oddunits::OddUnit;
using oddunits::Operations;
using oddunits::TimeoutMs;

void PrintTo(const OddUnit& u, std::ostream* os) { *os << u.name; }

// An outage's look waits an hour here, so that every connection a unit
// sees belongs to an operation.
constexpr auto NoLook = std::chrono::hours(1);

std::unique_ptr<UnitSimulator> oddUnit(const OddUnit& u) {
    auto sim = std::make_unique<UnitSimulator>(ctltest::fixedUnit());
    sim->start();
    sim->setFault(oddunits::faultOf(u));
    return sim;
}

class OddUnits : public ::testing::TestWithParam<OddUnit> {};

TEST_P(OddUnits, getOneVerdictFromEveryDriverAndAtMostThreeConnectionsAnOperation) {
    const OddUnit& u = GetParam();

    // The blocking driver, as talvex28ctl reads.
    std::vector<qint32> errors;
    {
        const auto sim = oddUnit(u);
        ModbusUnitControl control(LinkOptions{.probePause = [](qint32) -> std::chrono::milliseconds { return NoLook; }});
        control.setRemoteHost(QStringLiteral("127.0.0.1"));
        control.setRemotePort(sim->port());
        control.setTimeOut(TimeoutMs);
        for (int i = 0; i < Operations; ++i) {
            const auto before = sim->connectionsAccepted();
            errors.push_back(raised([&] { unit::acquire(control); }));
            EXPECT_LE(sim->connectionsAccepted() - before, 3u) << "talvex28ctl's operation " << i;
        }
    }

    // The exporter's driver.
    std::vector<ProbeResult> results;
    {
        const auto sim = oddUnit(u);
        exporter::TargetPool::Settings settings = exportertest::ServedPool::settings();
        settings.pause = [](qint32) -> std::chrono::milliseconds { return NoLook; };
        settings.lookTimeoutMs = TimeoutMs;
        exportertest::ServedPool pool(settings);
        const unit::Target target = *unit::parseTarget(QStringLiteral("127.0.0.1:%1").arg(sim->port()));
        for (int i = 0; i < Operations; ++i) {
            const auto before = sim->connectionsAccepted();
            results.push_back(pool.probe(target, 2 * TimeoutMs).result);
            EXPECT_LE(sim->connectionsAccepted() - before, 3u) << "the exporter's probe " << i;
        }
    }

    EXPECT_EQ(errors[0], u.error);
    EXPECT_STREQ(exporter::resultName(results[0]), u.result);
    // What the first left behind, both drivers alike: read again, or the
    // outage's Retrying at once.
    for (int i = 1; i < Operations; ++i) {
        SCOPED_TRACE("operation " + std::to_string(i));
        const bool outage = errors[i] == err::Retrying;
        EXPECT_EQ(results[i] == ProbeResult::Retrying, outage) << exporter::resultName(results[i]);
        if (!outage) {
            EXPECT_EQ(errors[i], u.error);
            EXPECT_STREQ(exporter::resultName(results[i]), u.result);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OddUnits, ::testing::ValuesIn(oddunits::Table),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
