// Odd units, each read by every driver of the one engine over real
// sockets: the blocking control as talvex28ctl reads a unit (the unit
// reader's 21 calls), and the exporter's pool on its loops. They must give
// the same verdict in their own words, and no operation may cost a unit
// more than three connections, whatever it does to its links.

#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "exporter/TargetPool.h"
#include "sim/UnitSimulator.h"
#include "tests/ctl/CtlRig.h"
#include "tests/exporter/ExporterRig.h"
#include "tests/support/UnitErrors.h"
#include "unit/Reading.h"
#include "unit/Target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace talvex;
using exporter::ProbeResult;
using Kind = SimFault::Kind;

namespace {

constexpr qint32 TimeoutMs = 1500;
constexpr int Operations = 3;

struct OddUnit {
    const char* name;
    Kind fault;
    // What the first operation ends in: the control's error (0: read) and
    // the exporter's result. The later ones may meet the outage the first
    // left (Retrying both).
    qint32 error;
    ProbeResult result;
};

void PrintTo(const OddUnit& u, std::ostream* os) { *os << u.name; }

// An outage's look waits an hour here, so that every connection a unit
// sees belongs to an operation.
constexpr auto NoLook = std::chrono::hours(1);

std::unique_ptr<UnitSimulator> oddUnit(const OddUnit& u) {
    auto sim = std::make_unique<UnitSimulator>(ctltest::fixedUnit());
    sim->start();
    SimFault f;
    f.kind = u.fault;
    f.trickleMs = 1;
    sim->setFault(f);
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
    EXPECT_EQ(results[0], u.result) << exporter::resultName(results[0]);
    // What the first left behind, both drivers alike: read again, or the
    // outage's Retrying at once.
    for (int i = 1; i < Operations; ++i) {
        SCOPED_TRACE("operation " + std::to_string(i));
        const bool outage = errors[i] == err::Retrying;
        EXPECT_EQ(results[i] == ProbeResult::Retrying, outage) << exporter::resultName(results[i]);
        if (!outage) {
            EXPECT_EQ(errors[i], u.error);
            EXPECT_EQ(results[i], u.result) << exporter::resultName(results[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OddUnits,
    ::testing::Values(OddUnit{"strayBytesAfterTheAnswer", Kind::StrayBytes, 0, ProbeResult::Ok},
                      OddUnit{"closeAfterEveryAnswer", Kind::CloseAfterAnswer, 0, ProbeResult::Ok},
                      OddUnit{"resetAfterEveryAnswer", Kind::ResetAfterAnswer, 0, ProbeResult::Ok},
                      OddUnit{"resetInsteadOfAnAnswer", Kind::ResetWithoutAnswer, err::Closed, ProbeResult::Closed},
                      OddUnit{"closeInsteadOfAnAnswer", Kind::CloseWithoutAnswer, err::Closed, ProbeResult::Closed},
                      OddUnit{"closeDuringTheAnswer", Kind::DropMidAnswer, err::LinkLost, ProbeResult::Closed},
                      OddUnit{"halfAFrameThenSilence", Kind::HalfAnswer, err::Timeout, ProbeResult::Timeout},
                      OddUnit{"aByteAtATime", Kind::Trickle, 0, ProbeResult::Ok},
                      OddUnit{"silent", Kind::NoAnswer, err::Timeout, ProbeResult::Timeout},
                      OddUnit{"foreignTransactionId", Kind::WrongTransactionId, err::BadResponse, ProbeResult::BadAnswer},
                      OddUnit{"foreignProtocolId", Kind::WrongProtocolId, err::BadResponse, ProbeResult::BadAnswer},
                      OddUnit{"busy", Kind::Busy, err::UnitException, ProbeResult::Busy}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
