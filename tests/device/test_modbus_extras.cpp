// The Modbus control's members beyond the unit-control interface, against
// the in-process simulator on 127.0.0.1.

#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/UnitErrors.h"

#include <gtest/gtest.h>

#include <functional>

using namespace talvex;
using Kind = SimFault::Kind;

namespace {

// Checks, against a simulator started for each test, the values the control reads and how many
// transactions each read costs. The fixture points a control at the simulator's port, and a test
// changes the simulator, calls the control and compares both the result and the count. That count
// is what tells a fresh read from a kept answer, since the texts alone may be equal. The failure
// cases at the end use their own simulator and control for each member, so they share no state
// with this fixture.
class ModbusExtras : public ::testing::Test {
protected:
    void SetUp() override {
        sim.start();
        control.setRemoteHost(QStringLiteral("127.0.0.1"));
        control.setRemotePort(sim.port());
        control.setTimeOut(250);
    }
    // Returns the growth of the simulator's running count across fn, so earlier calls in the test
    // don't matter: 1 means one exchange, 0 means the answer came from values already held.
    std::uint64_t traffic(const std::function<void()>& fn) {
        const auto before = sim.transactions();
        fn();
        return sim.transactions() - before;
    }
    static SimOptions options() {
        SimOptions o;
        // Port 0 asks the system for a free port, so the real number has to be read from
        // sim.port() after start().
        o.port = 0;
        o.info = {"TALVEX28", "Rev.3.01", "SN-0042", "HW-C", "02:00:00:00:00:99", "検査台２"};
        return o;
    }

    // Declared before the control so that it is destroyed after it, and the control never outlives
    // its peer.
    UnitSimulator sim{options()};
    ModbusUnitControl control;
};

TEST_F(ModbusExtras, channelCodesAreTheUnitsInOneTransaction) {
    const std::array<std::int16_t, 8> codes = {0, 0x701, -1, 0x100, 0x501, 1, 0x300, -1};
    for (int i = 0; i < 8; ++i)
        sim.setChannelCode(i, codes[std::size_t(i)]);
    std::array<qint16, 8> got{};
    EXPECT_EQ(traffic([&] { got = control.readChannelCodes(); }), 1u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(got[std::size_t(i)], codes[std::size_t(i)]) << "Ch." << i + 1;
}

TEST_F(ModbusExtras, channelCodesFollowASetAinRange) {
    // The values differ from place to place and include -1, so a shifted or reordered read-back
    // would not compare equal.
    const std::array<qint16, 8> sent = {0x201, 0, 0, -1, 0, 0x700, 0, 1};
    ASSERT_EQ(control.SetAinRange(sent).toInt(), -1);
    EXPECT_EQ(control.readChannelCodes(), sent);
}

TEST_F(ModbusExtras, machineInfoIsAllSixTextsReadAfresh) {
    std::array<QString, 6> texts;
    EXPECT_EQ(traffic([&] { texts = control.readMachineInfo(); }), 1u);
    EXPECT_EQ(texts, (std::array<QString, 6>{QStringLiteral("TALVEX28"), QStringLiteral("Rev.3.01"),
                                             QStringLiteral("SN-0042"), QStringLiteral("HW-C"),
                                             QStringLiteral("02:00:00:00:00:99"), QStringLiteral("検査台２")}));
    // setInfo counts the texts from 1 while the array counts from 0, so text 2 is texts[1].
    sim.setInfo(2, "Rev.3.02");
    EXPECT_EQ(traffic([&] { texts = control.readMachineInfo(); }), 1u) << "never from the cache";
    EXPECT_EQ(texts[1], QStringLiteral("Rev.3.02"));
    // The interface's members answer from what was just read.
    EXPECT_EQ(traffic([&] { EXPECT_EQ(control.MachineInfo2().toString(), QStringLiteral("Rev.3.02")); }), 0u);
}

TEST_F(ModbusExtras, keptMachineInfoIsReadOncePerLink) {
    // Runs outside traffic(), so whatever this call exchanges is not counted and the 1 below
    // belongs to machineInfo() alone.
    control.GetBin();
    std::array<QString, 6> texts;
    EXPECT_EQ(traffic([&] { texts = control.machineInfo(); }), 1u);
    EXPECT_EQ(texts[2], QStringLiteral("SN-0042"));
    sim.setInfo(3, "SN-0043");
    EXPECT_EQ(traffic([&] { texts = control.machineInfo(); }), 0u) << "kept for the link";
    EXPECT_EQ(texts[2], QStringLiteral("SN-0042"));
    // A new link may reach another unit.
    sim.dropConnections();
    control.GetBin();
    EXPECT_EQ(traffic([&] { texts = control.machineInfo(); }), 1u);
    EXPECT_EQ(texts[2], QStringLiteral("SN-0043"));
}

struct FailureCase {
    const char* name;
    std::function<void(UnitSimulator&)> setup;
    qint32 error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes; it must stay in FailureCase's namespace.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class ModbusExtrasFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ModbusExtrasFailure, raisesLikeEveryOtherMember) {
    const FailureCase& c = GetParam();
    for (const auto& [member, call] :
         std::vector<std::pair<const char*, std::function<void(ModbusUnitControl&)>>>{
             {"readChannelCodes", [](ModbusUnitControl& u) { u.readChannelCodes(); }},
             {"readMachineInfo", [](ModbusUnitControl& u) { u.readMachineInfo(); }}}) {
        SimOptions o;
        o.port = 0;
        UnitSimulator sim(o);
        sim.start();
        // The fault is set before the control's first call, so "refused" already applies when it
        // first tries to connect.
        c.setup(sim);
        ModbusUnitControl control;
        control.setRemoteHost(QStringLiteral("127.0.0.1"));
        control.setRemotePort(sim.port());
        control.setTimeOut(250);
        EXPECT_EQ(raised([&] { call(control); }), c.error) << member;
    }
}

// The last argument turns each case name into part of the test name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Members, ModbusExtrasFailure,
    ::testing::Values(
        FailureCase{"refused", [](UnitSimulator& s) { s.setRefuseConnections(true); }, err::ConnectFailed},
        FailureCase{"exception", [](UnitSimulator& s) { s.setFault({.kind = Kind::Exception, .exceptionCode = 2}); },
                    err::UnitException},
        FailureCase{"busy", [](UnitSimulator& s) { s.setFault({.kind = Kind::Busy}); }, err::UnitException},
        FailureCase{"malformed", [](UnitSimulator& s) { s.setFault({.kind = Kind::Malformed}); }, err::BadResponse},
        FailureCase{"silent", [](UnitSimulator& s) { s.setFault({.kind = Kind::NoAnswer}); }, err::Timeout}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
