// The Modbus control against the in-process simulator on 127.0.0.1.

#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/UnitErrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Kind = SimFault::Kind;

namespace {

// A call that meets a silent unit costs a test this long. The late answers are set to multiples of
// it, 600 and 900 ms, so they stay beyond the timeout if this value changes.
constexpr int TimeoutMs = 300;
// Where a test tells a call that waits for its TimeOut from one that does
// not: a call that did not wait stays far below it however loaded the
// machine, and one that did could not.
constexpr int LongTimeoutMs = 10'000;

// The starting state that the tests' literal expectations refer to; a value changed here has to be
// changed there too. The analog values cover both signs, zero, 40000, which is too large for a
// signed 16-bit number, and 2'500'000, which is too large for any 16-bit number.
SimOptions fixedUnit() {
    SimOptions o;
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // number in use is read back from the simulator.
    o.port = 0;
    o.contacts = {true, false, true, false};
    o.analog = {-250, 40000, 0, 2'500'000, -2'500'000, 1, -1, 123456};
    o.info = {"TALVEX28", "Rev.2.10", "S1", "H1", "M1", "第二工場ユニット"};
    // Long enough for the calls that must still meet a running calibration, short enough to wait
    // for its end.
    o.calibrationMs = 400;
    return o;
}

class ModbusControl : public ::testing::Test {
protected:
    // The simulator starts first because its port is not settled before that. Writing the settings
    // opens no connection: the tests count connections from zero, and the first one comes with the
    // first call that needs the unit.
    void SetUp() override {
        sim.start();
        control.setRemoteHost(QStringLiteral("127.0.0.1"));
        control.setRemotePort(sim.port());
        control.setTimeOut(TimeoutMs);
    }

    // The 21 calls of one status acquisition, in their order; returns the
    // number of calls that raised.
    int acquire() {
        // One entry per call, with 0 for a call that succeeded, so the nonzero entries are the
        // calls that raised.
        const std::vector<qint32> errors = acquisitionErrors(control);
        return int(std::count_if(errors.begin(), errors.end(), [](qint32 e) { return e != 0; }));
    }

    // Transactions the simulator saw while fn ran.
    std::uint64_t traffic(const std::function<void()>& fn) {
        // The simulator counts requests from any connection, so a probe running at the same time
        // would be counted along with the control's own calls.
        const auto before = sim.transactions();
        fn();
        return sim.transactions() - before;
    }

    // Waits (bounded) until the probe has found the unit again.
    void waitForProbe() {
        // Five seconds is far more than a probe with 10 ms pauses should need; the limit turns a
        // probe that never succeeds into a failure instead of a hanging run.
        const auto t0 = SteadyClock::now();
        while (control.probing() && msSince(t0) < 5000)
            std::this_thread::sleep_for(5ms);
        // A fatal assertion in a helper leaves the helper alone; the calling test is marked failed
        // but continues with its next statement.
        ASSERT_FALSE(control.probing()) << "the probe never found the unit";
    }

    // Declared before the control, so it is built first and destroyed last: the control is gone
    // before its simulator is. googletest makes a new fixture for each test, so connection and
    // transaction counts start at zero.
    UnitSimulator sim{fixedUnit()};
    // A quick probe, so that a test never waits for its pause.
    ModbusUnitControl control{LinkOptions{.probePause = [](qint32) { return 10ms; }}};
};

TEST_F(ModbusControl, acquisitionShowsTheUnitsState) {
    // The relays are switched in the simulator before the image is read, so the expected 1s for
    // Ch.2 and Ch.4 can come only from the unit and not from a write by the control.
    sim.setRelay(1, true);
    sim.setRelay(3, true);
    ASSERT_NO_THROW(control.GetBin());
    EXPECT_EQ(control.MachineInfo1().toString(), QStringLiteral("TALVEX28"));
    EXPECT_EQ(control.MachineInfo2().toString(), QStringLiteral("Rev.2.10"));
    EXPECT_EQ(control.MachineInfo6().toString(), QStringLiteral("第二工場ユニット"));
    const int contacts[4] = {1, 0, 1, 0}, relays[4] = {0, 1, 0, 1};
    for (qint16 i = 0; i < 4; ++i) {
        // The loop variable itself is passed and could be changed through a reference. The copy
        // picks the expected value and shows afterwards that the index was left alone.
        const qint16 before = i;
        EXPECT_EQ(control.BiVal(i).toInt(), contacts[before]) << "Ch." << before + 1;
        EXPECT_EQ(control.BoVal(i).toInt(), relays[before]) << "Ch." << before + 1;
        EXPECT_EQ(i, before) << "the index is left as it was";
    }
    // The answer is -1 for analog values that are ready and 0 for values that are not.
    EXPECT_EQ(control.GetAin().toInt(), -1);
    const qint32 analog[8] = {-250, 40000, 0, 2'500'000, -2'500'000, 1, -1, 123456};
    for (qint16 i = 0; i < 8; ++i) {
        const qint16 before = i;
        const QVariant v = control.AinVal(i);
        // The type is checked apart from the value, because toInt() would also convert a string or
        // a double and hide a changed type.
        EXPECT_EQ(v.typeId(), QMetaType::Int);
        EXPECT_EQ(v.toInt(), analog[before]) << "Ch." << before + 1;
        EXPECT_EQ(i, before);
    }
    EXPECT_EQ(control.TimeOut().typeId(), QMetaType::Int);
    EXPECT_EQ(control.TimeOut().toInt(), TimeoutMs);
}

// An acquisition makes 21 calls but needs a single image read, since the value calls are served
// from it. The first run costs one more for the identification, which is then kept as long as the
// connection lasts.
TEST_F(ModbusControl, warmAcquisitionCostsOneTransaction) {
    EXPECT_EQ(traffic([&] { EXPECT_EQ(acquire(), 0); }), 2u) << "image and identification";
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(traffic([&] { EXPECT_EQ(acquire(), 0); }), 1u);
    EXPECT_EQ(sim.connectionsAccepted(), 1u) << "the connection is kept";
}

// BiVal and AinVal do not fetch an image by themselves; they raise until some other call has read
// one. GetAin differs, as the tests below show.
TEST_F(ModbusControl, valuesWithoutAnImageRaiseWithoutTraffic) {
    EXPECT_EQ(traffic([&] {
                  qint16 i = 0;
                  EXPECT_EQ(raised([&] { control.BiVal(i); }), err::NoData);
                  EXPECT_EQ(raised([&] { control.AinVal(i); }), err::NoData);
              }),
              0u);
}

TEST_F(ModbusControl, failedGetBinLeavesNoStaleValues) {
    ASSERT_NO_THROW(control.GetBin());
    // With times at 1 the fault is used up by the next request, so the GetAin further down gets a
    // normal answer.
    sim.setFault({.kind = Kind::Exception, .times = 1, .exceptionCode = 4});
    QString text;
    // The code 4 has to show up in the message as two digits, "04".
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), err::UnitException);
    EXPECT_TRUE(text.contains(QStringLiteral("04"))) << text.toStdString();
    qint16 i = 0;
    EXPECT_EQ(raised([&] { control.BiVal(i); }), err::NoData);
    EXPECT_EQ(raised([&] { control.AinVal(i); }), err::NoData);
    // GetAin has no fresh image, so it reads one itself.
    EXPECT_EQ(traffic([&] { EXPECT_EQ(control.GetAin().toInt(), -1); }), 1u);
    // The image that GetAin fetched serves the value calls as well: AinVal raised NoData a moment
    // ago and now returns the first channel's -250.
    EXPECT_EQ(control.AinVal(i).toInt(), -250);
    EXPECT_EQ(sim.connectionsAccepted(), 1u) << "an exception is an answer: the link stays";
}

// GetAin uses up an image's freshness. The first call finds no image and reads one, the second
// reads again because the first consumed it, and the one after GetBin costs nothing.
TEST_F(ModbusControl, getAinReadsOnlyWithoutAFreshImage) {
    EXPECT_EQ(traffic([&] { EXPECT_EQ(control.GetAin().toInt(), -1); }), 1u) << "no image yet";
    EXPECT_EQ(traffic([&] { EXPECT_EQ(control.GetAin().toInt(), -1); }), 1u) << "the last one was used";
    control.GetBin();
    EXPECT_EQ(traffic([&] { EXPECT_EQ(control.GetAin().toInt(), -1); }), 0u) << "this acquisition's image";
    sim.setAnalogValid(false);
    // GetBin's image was consumed by the call above, so this call reads again and sees the flag
    // that was cleared after that image was taken.
    EXPECT_EQ(control.GetAin().toInt(), 0);
}

TEST_F(ModbusControl, indicesOutsideTheirRangeRaiseWithoutTraffic) {
    // With an image present NoData is ruled out, which leaves the index as the reason for the
    // raise.
    control.GetBin();
    // Each lambda forwards its argument by reference, so a change the control made to the index
    // would reach the caller's variable. The table takes the first value on either side of a
    // range, such as -1 and 8 for the eight analog channels.
    struct Case {
        const char* member;
        std::function<QVariant(qint16&)> call;
        qint16 index;
    };
    const Case cases[] = {
        {"AinVal", [&](qint16& i) { return control.AinVal(i); }, -1},
        {"AinVal", [&](qint16& i) { return control.AinVal(i); }, 8},
        {"BiVal", [&](qint16& i) { return control.BiVal(i); }, -1},
        {"BiVal", [&](qint16& i) { return control.BiVal(i); }, 4},
        {"BoVal", [&](qint16& i) { return control.BoVal(i); }, 4},
        {"BoVal", [&](qint16& i) { return control.BoVal(i); }, 32767},
    };
    for (const Case& c : cases) {
        // The table entry is const while the call wants a modifiable index, so each round works on
        // a copy.
        qint16 index = c.index;
        EXPECT_EQ(traffic([&] { EXPECT_EQ(raised([&] { c.call(index); }), err::InvalidArgument); }), 0u)
            << c.member << "(" << c.index << ")";
        EXPECT_EQ(index, c.index);
    }
}

TEST_F(ModbusControl, relayPressCostsTwoTransactionsAndReadsBack) {
    control.GetBin();
    // Switched behind the control's back after GetBin. The image still holds 0 for this relay, so
    // the 1 expected from BoVal proves a new read after the write.
    sim.setRelay(0, true);
    // One transaction writes the relay of Ch.3 and one reads the relays back; the four BoVal calls
    // share that read, which makes 2.
    const auto cost = traffic([&] {
        control.SetBo(-1, -1, 1, -1);
        for (qint16 i = 0; i < 4; ++i)
            EXPECT_EQ(control.BoVal(i).toInt(), i == 0 || i == 2 ? 1 : 0) << "Ch." << i + 1;
    });
    EXPECT_EQ(cost, 2u);
    EXPECT_TRUE(sim.relay(0)) << "code -1 leaves a relay alone";
    EXPECT_TRUE(sim.relay(2));
    // Three relays are written in one call. Relay 3 keeps its state through code -1, and the BoVal
    // below has to show 1 for Ch.2 although the earlier read-back showed 0.
    control.SetBo(0, 1, 0, -1);
    EXPECT_FALSE(sim.relay(0));
    EXPECT_TRUE(sim.relay(1));
    EXPECT_FALSE(sim.relay(2));
    qint16 ch2 = 1;
    EXPECT_EQ(control.BoVal(ch2).toInt(), 1);
}

// Unlike BiVal, which raises NoData without an image, BoVal after a SetBo reads the relays itself,
// so no GetBin is needed first.
TEST_F(ModbusControl, relayReadBackWorksWithoutAnAcquisition) {
    control.SetBo(1, -1, -1, -1);
    qint16 i = 0;
    EXPECT_EQ(control.BoVal(i).toInt(), 1);
}

TEST_F(ModbusControl, invalidRelayCodesRaiseWithoutTraffic) {
    // The accepted codes are -1, 0 and 1. In the third case three valid codes stand before the bad
    // one, and still nothing may be sent: the four codes are checked together before the first
    // write.
    const std::array<std::array<qint16, 4>, 4> cases = {{{2, -1, -1, -1}, {-1, -2, -1, -1}, {0, 0, 0, 100}, {-32768, 0, 0, 0}}};
    for (const auto& c : cases)
        EXPECT_EQ(traffic([&] { EXPECT_EQ(raised([&] { control.SetBo(c[0], c[1], c[2], c[3]); }), err::InvalidArgument); }),
                  0u);
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_FALSE(sim.relay(ch));
}

// Calibrate answers -1 when the unit starts and 0 when it is already busy; neither case raises.
// SetAinRange uses the same two answers.
TEST_F(ModbusControl, calibrateAnswersBusyWhileOneRuns) {
    EXPECT_EQ(control.Calibrate().toInt(), -1);
    EXPECT_TRUE(sim.calibrating());
    EXPECT_EQ(control.Calibrate().toInt(), 0);
    control.GetBin();
    EXPECT_EQ(control.GetAin().toInt(), 0) << "analog values are not valid while calibrating";
    // A code is -1 for a channel that is not measured, or a rate from 0 to 7 in the high byte with
    // 0 or 1 in the low byte. So 0x701 is rate 7 with the low bit set, and Ch.4 is switched off.
    const std::array<qint16, 8> codes = {1, 0x100, 0x701, -1, 0, 0, 0, 0};
    EXPECT_EQ(control.SetAinRange(codes).toInt(), 0);
    EXPECT_EQ(sim.channelCode(0), 0) << "a busy unit took nothing";
    // The end is awaited by asking the simulator directly, so no requests reach the unit in the
    // meantime.
    const auto t0 = SteadyClock::now();
    while (sim.calibrating() && msSince(t0) < 5000)
        std::this_thread::sleep_for(20ms);
    // The same codes that were turned away with 0 are taken once the calibration is over, and each
    // channel is then compared with what was sent.
    EXPECT_EQ(control.SetAinRange(codes).toInt(), -1);
    for (int ch = 0; ch < 8; ++ch)
        EXPECT_EQ(sim.channelCode(ch), codes[std::size_t(ch)]) << "Ch." << ch + 1;
    control.GetBin();
    EXPECT_EQ(control.GetAin().toInt(), -1);
    // Ch.4 held 2'500'000 at the start; after code -1 it has to read 0, while GetAin still reports
    // the values as ready.
    qint16 ch4 = 3;
    EXPECT_EQ(control.AinVal(ch4).toInt(), 0) << "a channel not measured reads 0";
}

TEST_F(ModbusControl, everyValidChannelCodeIsAccepted) {
    std::array<qint16, 8> codes{};
    // Each round sends one rate with the low bit alternating over the channels: rate 7 gives
    // 0x700, 0x701, 0x700 and so on. Eight rounds cover the 16 measuring codes, and the fill with
    // -1 afterwards covers the remaining one.
    for (int rate = 0; rate < 8; ++rate) {
        for (int i = 0; i < 8; ++i)
            codes[std::size_t(i)] = qint16((rate << 8) | (i & 1));
        EXPECT_EQ(control.SetAinRange(codes).toInt(), -1) << "rate " << rate;
        EXPECT_EQ(sim.channelCode(7), codes[7]);
    }
    codes.fill(-1);
    EXPECT_EQ(control.SetAinRange(codes).toInt(), -1);
}

TEST_F(ModbusControl, invalidChannelCodesRaiseWithoutTraffic) {
    // The values break the rule in different places: 2, 0x102 and 0x0702 have a low byte above 1,
    // 0x800 is rate 8, and -2 is a negative other than -1. One bad code among seven valid ones is
    // enough to refuse the call.
    for (qint16 bad : {qint16(2), qint16(0x800), qint16(0x102), qint16(-2), qint16(0x7FFF), qint16(0x0702)}) {
        std::array<qint16, 8> codes{};
        codes[5] = bad;
        EXPECT_EQ(traffic([&] { EXPECT_EQ(raised([&] { control.SetAinRange(codes); }), err::InvalidArgument); }), 0u)
            << bad;
    }
}

TEST_F(ModbusControl, otherExceptionsRaise) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // SetAinRange with an empty initializer sends eight zeros, which are valid codes, so the raise
    // comes from the unit's answer and not from the argument check.
    const Case cases[] = {
        {"Calibrate", [&] { control.Calibrate(); }},
        {"SetAinRange", [&] { control.SetAinRange({}); }},
        {"SetBo", [&] { control.SetBo(1, -1, -1, -1); }},
        {"GetMachineInfo", [&] { control.GetMachineInfo(); }},
    };
    for (const Case& c : cases) {
        // Set again in each round, because the fault is used up by one request.
        sim.setFault({.kind = Kind::Exception, .times = 1, .exceptionCode = 3});
        QString text;
        EXPECT_EQ(raised(c.call, &text), err::UnitException) << c.name;
        EXPECT_TRUE(text.contains(QStringLiteral("03"))) << text.toStdString();
    }
    sim.setFault({.kind = Kind::Busy, .times = 1});
    EXPECT_EQ(raised([&] { control.SetBo(1, -1, -1, -1); }), err::UnitException) << "SetBo has no busy answer";
    sim.setFault({.kind = Kind::Busy, .times = 1});
    // Calibrate has a return value for a busy unit and turns the same fault into 0, where SetBo
    // just above had to raise.
    EXPECT_EQ(control.Calibrate().toInt(), 0) << "an injected busy is busy too";
}

// One way an exchange can break, with what the caller sees. The two flags are separate because a
// dropped link is an outage that costs no waiting.
struct FaultCase {
    const char* name;
    Kind kind;
    qint32 error;
    bool waitsForTimeout;
    bool outage;  // the unit stopped answering: found again by the probe
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// ModbusControl already derives from testing::Test, so the parameter comes in through the
// interface class; TestWithParam would bring a second Test base.
class ModbusControlFault : public ModbusControl, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ModbusControlFault, raisesItsErrorAndRecoversOnTheNextCall) {
    const FaultCase& c = GetParam();
    ASSERT_NO_THROW(control.GetBin());
    // The delay of 900 ms matters to LateAnswer and puts its answer well after the 300 ms timeout.
    sim.setFault({.kind = c.kind, .times = 1, .lateMs = 3 * TimeoutMs});
    if (!c.waitsForTimeout)
        control.setTimeOut(LongTimeoutMs);
    const auto t0 = SteadyClock::now();
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), c.error) << text.toStdString();
    const auto took = msSince(t0);
    // The message has to name the unit by host and port, so that an operator can tell which one
    // failed.
    EXPECT_TRUE(text.contains(QStringLiteral("127.0.0.1:%1").arg(sim.port()))) << text.toStdString();
    if (c.waitsForTimeout) {
        // The 20 ms below the timeout allow for rounding of timers and clocks; the 1500 ms above
        // it allow for a loaded machine.
        EXPECT_GE(took, TimeoutMs - 20);
        EXPECT_LT(took, TimeoutMs + 1500);
    } else {
        EXPECT_LT(took, LongTimeoutMs) << "an answer that arrived needs no timeout";
    }
    EXPECT_FALSE(control.isConnected()) << "the socket is dropped after a broken exchange";
    // An outage holds calls off until the probe succeeds, while after a bad answer the link is
    // merely Idle and the next call may connect at once.
    EXPECT_EQ(control.linkState(), c.outage ? LinkState::Outage : LinkState::Idle);
    if (c.outage)
        waitForProbe();
    // Ch.2 was off in the first image, so the 1 expected below can come only from an answer given
    // after the fault.
    sim.setContactInput(1, true);
    ASSERT_NO_THROW(control.GetBin());
    qint16 ch2 = 1;
    EXPECT_EQ(control.BiVal(ch2).toInt(), 1);
    EXPECT_EQ(sim.connectionsAccepted(), c.outage ? 3u : 2u) << "the probe's own connection, then the caller's";
}

INSTANTIATE_TEST_SUITE_P(Faults, ModbusControlFault,
                         ::testing::Values(FaultCase{"NoAnswer", Kind::NoAnswer, err::Timeout, true, true},
                                           FaultCase{"LateAnswer", Kind::LateAnswer, err::Timeout, true, true},
                                           FaultCase{"DropMidAnswer", Kind::DropMidAnswer, err::LinkLost, false, true},
                                           FaultCase{"Malformed", Kind::Malformed, err::BadResponse, false, false},
                                           FaultCase{"WrongTransactionId", Kind::WrongTransactionId,
                                                     err::BadResponse, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using Frame = std::vector<std::uint8_t>;

// The length field in bytes 4 and 5 of a Modbus TCP frame counts what follows it, high byte first:
// a frame of 11 bytes carries 5. An edit that adds bytes calls this so that they belong to the
// frame instead of trailing after it. The frame must have at least 6 bytes, or the subtraction
// wraps around.
void fixLength(Frame& b) {
    const std::size_t n = b.size() - 6;
    b[4] = std::uint8_t(n >> 8);
    b[5] = std::uint8_t(n);
}

// Replaces the answer by an exception frame under the same transaction id.
auto exceptionFrame(int code) {
    // The unit id is kept and the function code gets its top bit, so 0x04 becomes 0x84; the length
    // 3 covers unit, function and code. The braced list is built from the old bytes before it
    // replaces them. The code is captured by value because the lambda outlives this function's
    // call.
    return [code](Frame& b) { b = {b[0], b[1], 0, 0, 0, 3, b[6], std::uint8_t(b[7] | 0x80), std::uint8_t(code)}; };
}

enum class Call { GetBin, GetMachineInfo, SetBo, Calibrate, SetAinRange };

// The arguments are chosen so that a write leaves a trace: SetBo switches on relay(1) and
// SetAinRange puts 0x100 into channelCode(0), both of which start at 0.
void invoke(ModbusUnitControl& control, Call call) {
    switch (call) {
    case Call::GetBin: control.GetBin(); break;
    case Call::GetMachineInfo: control.GetMachineInfo(); break;
    case Call::SetBo: control.SetBo(-1, 1, -1, -1); break;
    case Call::Calibrate: control.Calibrate(); break;
    case Call::SetAinRange: control.SetAinRange({0x100, 1, 0, 0, 0, 0, 0, 0}); break;
    }
}

// Used to aim a fault at the request under test and let others pass. GetBin and GetMachineInfo
// both read with 0x04, so this filter cannot tell them apart.
int functionOf(Call call) {
    switch (call) {
    case Call::GetBin:
    case Call::GetMachineInfo: return 0x04;
    case Call::SetBo: return 0x05;
    case Call::Calibrate: return 0x06;
    case Call::SetAinRange: return 0x10;
    }
    return 0;
}

// The edit changes the simulator's regular answer in place, so whatever it leaves untouched, such
// as the transaction id, still matches the request.
struct ForeignAnswer {
    const char* name;
    Call call;
    std::function<void(Frame&)> edit;
};

void PrintTo(const ForeignAnswer& c, std::ostream* os) { *os << c.name; }

class ModbusControlForeignAnswer : public ModbusControl, public ::testing::WithParamInterface<ForeignAnswer> {};

// An answer that does not belong to the request is never shown: the call
// raises BadResponse, the link is replaced, and the unit counts as reachable.
TEST_P(ModbusControlForeignAnswer, raisesBadResponseOnAFreshLink) {
    const ForeignAnswer& c = GetParam();
    ASSERT_NO_THROW(control.GetBin());
    sim.setContactInput(1, true);
    // Limited to one request and to the function code of the tested call, so the GetBin that
    // follows gets an unedited answer.
    sim.setFault({.kind = Kind::Rewrite, .times = 1, .functionCode = functionOf(c.call), .rewrite = c.edit});
    QString text;
    EXPECT_EQ(raised([&] { invoke(control, c.call); }, &text), err::BadResponse) << text.toStdString();
    EXPECT_FALSE(control.isConnected());
    qint16 ch2 = 1;
    // Contact values come with the image, so this is the call where a foreign one could show. The
    // rejected answer carried Ch.2 as on, and the older image must not be shown either.
    if (c.call == Call::GetBin) {
        EXPECT_EQ(raised([&] { control.BiVal(ch2); }), err::NoData) << "no value of the foreign answer is shown";
    }
    ASSERT_NO_THROW(control.GetBin()) << "a bad answer does not mark the link down";
    EXPECT_EQ(control.BiVal(ch2).toInt(), 1);
    // The first link and its replacement. A probe would have made a third connection, so the count
    // also shows that none ran.
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
}

// Some edits keep the frame consistent in itself and wrong for the request: byteCountTwoLong
// raises the count, adds two bytes and corrects the length. In the write echoes, byte 10 is the
// high byte of the coil value, so clearing it turns on into off, and byte 11 is the low byte of
// the register count, changed from 8 to 7.
INSTANTIATE_TEST_SUITE_P(
    Answers, ModbusControlForeignAnswer,
    // Which fields make an answer foreign is the codec's to say (its own
    // tables); here one answer per call, and those that the link must stop
    // reading at once or that leave bytes behind.
    ::testing::Values(ForeignAnswer{"unit2", Call::GetBin, [](Frame& b) { b[6] = 2; }},
                      ForeignAnswer{"lengthCountsTrailingBytes", Call::GetBin,
                                    [](Frame& b) { b.push_back(0), b.push_back(0), fixLength(b); }},
                      ForeignAnswer{"functionReadHolding", Call::GetBin, [](Frame& b) { b[7] = 0x03; }},
                      ForeignAnswer{"byteCountTwoLong", Call::GetBin,
                                    [](Frame& b) { b[8] += 2, b.push_back(0), b.push_back(0), fixLength(b); }},
                      ForeignAnswer{"byteCountBeyondAnyFrame", Call::GetBin, [](Frame& b) { b[8] = 0xFF; }},
                      ForeignAnswer{"exception00", Call::GetBin, exceptionFrame(0x00)},
                      ForeignAnswer{"infoUnit255", Call::GetMachineInfo, [](Frame& b) { b[6] = 255; }},
                      ForeignAnswer{"coilValueEcho", Call::SetBo, [](Frame& b) { b[10] = 0; }},
                      ForeignAnswer{"commandException00", Call::Calibrate, exceptionFrame(0x00)},
                      ForeignAnswer{"codesQuantityEcho", Call::SetAinRange, [](Frame& b) { b[11] = 7; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The shown text is a fragment to be found in the message, not the whole message.
struct ExceptionCase {
    const char* name;
    int code;
    const char* shown;
    bool busy = false;  // what talvex28ctl and the exporter count as busy
};

void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

class ModbusControlException : public ModbusControl, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ModbusControlException, isAnAnswerAndKeepsTheLink) {
    const ExceptionCase& c = GetParam();
    ASSERT_NO_THROW(control.GetBin());
    // No function code is given, so the fault takes the next request, which is the GetBin below.
    sim.setFault({.kind = Kind::Rewrite, .times = 1, .rewrite = exceptionFrame(c.code)});
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), err::UnitException);
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.shown))) << text.toStdString();
    // The error is rebuilt from its code and text. The code is the same for each case here, so the
    // text is what tells a busy unit from the others.
    EXPECT_EQ(isUnitBusy(UnitError(err::UnitException, text)), c.busy);
    EXPECT_TRUE(control.isConnected());
    ASSERT_NO_THROW(control.GetBin());
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
}

// Codes without a known meaning still count as answers and keep the link, up to 0xFF. Code 0x00
// does not: the foreign-answer cases above expect BadResponse for it.
INSTANTIATE_TEST_SUITE_P(Codes, ModbusControlException,
                         ::testing::Values(ExceptionCase{"illegalFunction", 0x01, "例外 01：不正な機能"},
                                           ExceptionCase{"illegalAddress", 0x02, "例外 02：不正なアドレス"},
                                           ExceptionCase{"deviceFailure", 0x04, "例外 04：ユニットの障害"},
                                           ExceptionCase{"busy", 0x06, "使用中です（例外 06）", true},
                                           ExceptionCase{"gatewayTarget", 0x0B, "例外 0B"},
                                           ExceptionCase{"beyondTheKnown", 0x0C, "不明な例外"},
                                           ExceptionCase{"highest", 0xFF, "不明な例外"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two counts cover the control's own connections and requests from the tested call on; the
// warm-up and the probe are left out.
struct ClosedLinkCase {
    const char* name;
    bool warm;         // the link carried an answer before
    Call call;
    int closes;        // how many requests in a row the unit closes the link at
    qint32 error;      // 0: the call succeeds
    std::uint64_t connectionsDuring;
    std::uint64_t requestsSent;
};

void PrintTo(const ClosedLinkCase& c, std::ostream* os) { *os << c.name; }

class ModbusControlClosedLink : public ModbusControl, public ::testing::WithParamInterface<ClosedLinkCase> {};

// The unit closes the link when the request comes in, before any byte of
// the answer: a read or a relay's coil write on a link that already carried
// an answer is sent once more on a fresh link (twice leaves the unit as
// once); a command or the channel codes, and anything on a fresh link,
// report that the unit closed it.
TEST_P(ModbusControlClosedLink, repeatsOnlyWhatMayGoTwiceOnAReusedLink) {
    const ClosedLinkCase& c = GetParam();
    // Without this call the tested request opens the very first link itself, which is what makes
    // it a request on a fresh link.
    if (c.warm) {
        ASSERT_NO_THROW(control.GetBin());
    }
    const auto accepted = sim.connectionsAccepted();
    const auto before = sim.transactions();
    sim.setFault({.kind = Kind::CloseWithoutAnswer, .times = c.closes, .functionCode = functionOf(c.call)});
    EXPECT_EQ(raised([&] { invoke(control, c.call); }), c.error);
    // A lost link starts the probe, which connects and reads once on a link
    // of its own; left out of the control's count.
    const std::uint64_t probe = control.linkState() == LinkState::Outage ? 1 : 0;
    // Waiting lets the probe's connection and read be complete before they are subtracted;
    // counting earlier could catch it halfway.
    if (probe)
        waitForProbe();
    EXPECT_EQ(sim.connectionsAccepted() - accepted - probe, c.connectionsDuring);
    EXPECT_EQ(sim.transactions() - before - probe, c.requestsSent);
    EXPECT_EQ(sim.relay(1), c.call == Call::SetBo && c.error == 0) << "the relay write sent once more";
    // Each command case uses up its single fault on the first request, so a repeat would have been
    // carried out and would show as a changed code or a running calibration.
    EXPECT_EQ(sim.channelCode(0), 0);
    EXPECT_FALSE(sim.calibrating());
}

// In readRepeatedOnlyOnce the first request dies on the old link, the second on the one new link,
// and the call gives up with Closed: 1 connection, 2 requests. The command stops after its first
// request, so it makes 0 connections and 1 request.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModbusControlClosedLink,
    ::testing::Values(ClosedLinkCase{"readOnReusedLink", true, Call::GetBin, 1, 0, 1, 2},
                      ClosedLinkCase{"infoOnReusedLink", true, Call::GetMachineInfo, 1, 0, 1, 2},
                      ClosedLinkCase{"readRepeatedOnlyOnce", true, Call::GetBin, 2, err::Closed, 1, 2},
                      ClosedLinkCase{"readOnFreshLink", false, Call::GetBin, 1, err::Closed, 1, 1},
                      ClosedLinkCase{"relayWrite", true, Call::SetBo, 1, 0, 1, 2},
                      ClosedLinkCase{"relayWriteRepeatedOnlyOnce", true, Call::SetBo, 2, err::Closed, 1, 2},
                      ClosedLinkCase{"command", true, Call::Calibrate, 1, err::Closed, 0, 1},
                      ClosedLinkCase{"channelCodes", true, Call::SetAinRange, 1, err::Closed, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The idle check found the link closed and opened a new one, which may get
// the old descriptor number: it is still a fresh link, so its read is not
// repeated.
TEST_F(ModbusControl, readOnALinkReopenedByTheIdleCheckIsNotRepeated) {
    ASSERT_NO_THROW(control.GetBin());
    sim.dropConnections();
    const auto t0 = SteadyClock::now();
    // Waits until the simulator has let go of the link, so that the next GetBin finds it closed
    // before sending instead of while waiting for an answer.
    while (sim.connections() > 0 && msSince(t0) < 2000)
        std::this_thread::sleep_for(5ms);
    // Set after the drop, so it meets the first request on the reopened link. A repeat would
    // succeed, because the fault is used up, and the expected Closed would not appear.
    sim.setFault({.kind = Kind::CloseWithoutAnswer, .times = 1});
    const auto before = sim.transactions();
    EXPECT_EQ(raised([&] { control.GetBin(); }), err::Closed);
    ASSERT_EQ(control.linkState(), LinkState::Outage);
    waitForProbe();
    // The read once on the reopened link; then the probe's own link and read.
    EXPECT_EQ(sim.transactions() - before, 2u);
    // The original link, the reopened one and the probe's.
    EXPECT_EQ(sim.connectionsAccepted(), 3u);
}

// A unit that closes its side after every answer: the idle check and the
// answer race its FIN, and either way every acquisition shows the unit.
TEST_F(ModbusControl, unitThatClosesAfterEveryAnswerLosesNoAcquisition) {
    // No times is given, so the fault stays in force for the whole run, as the equal counts of
    // connections and answers confirm.
    sim.setFault({.kind = Kind::CloseAfterAnswer});
    // Which side of the race wins varies between runs; a hundred rounds give both orders a chance
    // to occur.
    for (int run = 0; run < 100; ++run)
        ASSERT_EQ(acquire(), 0) << "run " << run;
    EXPECT_EQ(sim.connectionsAccepted(), sim.transactions()) << "one answer per connection";
    qint16 ch1 = 0;
    EXPECT_EQ(control.AinVal(ch1).toInt(), -250);
    EXPECT_EQ(control.MachineInfo6().toString(), QStringLiteral("第二工場ユニット"));
}

// The fault is stored without its count, function code and delay; the test fills those in the same
// way for each case.
struct RelayFaultCase {
    const char* name;
    SimFault fault;
    qint32 error;
    bool outage;  // the read-back fails fast (Retrying) until the probe finds the unit
};

void PrintTo(const RelayFaultCase& c, std::ostream* os) { *os << c.name; }

class ModbusControlRelayFault : public ModbusControl, public ::testing::WithParamInterface<RelayFaultCase> {};

// The unit switched the relay but its answer never came or was broken: the
// read-back shows the unit's state or raises, never the state before.
TEST_P(ModbusControlRelayFault, readBackNeverShowsTheOldState) {
    const RelayFaultCase& c = GetParam();
    ASSERT_NO_THROW(control.GetBin());
    qint16 ch2 = 1;
    // Makes sure the state before the write is off, so that a stale value and the expected one
    // cannot look alike.
    ASSERT_EQ(control.BoVal(ch2).toInt(), 0);
    SimFault fault = c.fault;
    fault.times = 1;
    // Only the coil write is hit. The read-back uses another function code and gets a regular
    // answer.
    fault.functionCode = 0x05;
    fault.lateMs = 3 * TimeoutMs;
    sim.setFault(fault);
    EXPECT_EQ(raised([&] { control.SetBo(-1, 1, -1, -1); }), c.error);
    ASSERT_TRUE(sim.relay(1)) << "the unit carried the write out";
    // In an outage the read-back fails fast until the probe, whose first
    // try is at once, finds the unit; from then on it reads the relays.
    // Either way it never shows the state before the write.
    for (qint16 i = 0; i < 4; ++i) {
        const qint16 ch = i;
        // Neither 0 nor 1, so a value that was never assigned cannot pass for a relay state.
        int shown = -1;
        const qint32 error = raised([&] { shown = control.BoVal(i).toInt(); });
        // Both outcomes are allowed in an outage, because the probe runs alongside this loop and
        // may find the unit between two channels.
        if (error != 0) {
            EXPECT_TRUE(c.outage) << "Ch." << ch + 1 << ": only an outage may hold the read-back off";
            EXPECT_EQ(error, err::Retrying) << "Ch." << ch + 1;
        } else {
            EXPECT_EQ(shown, ch == 1 ? 1 : 0) << "Ch." << ch + 1;
        }
    }
    if (c.outage)
        waitForProbe();
    ASSERT_NO_THROW(control.GetBin());
    EXPECT_EQ(control.BoVal(ch2).toInt(), 1);
}

// answerCutShort leaves 3 bytes, less than a frame header, on a link that stays open, so the call
// waits for the rest until its timeout. In deviceFailure the unit reports an exception although
// the relay did switch, so even a well-formed refusal must not make the control trust its older
// relay state.
INSTANTIATE_TEST_SUITE_P(
    Faults, ModbusControlRelayFault,
    ::testing::Values(
        RelayFaultCase{"noAnswer", {.kind = Kind::NoAnswer}, err::Timeout, true},
        RelayFaultCase{"lateAnswer", {.kind = Kind::LateAnswer}, err::Timeout, true},
        RelayFaultCase{"dropMidAnswer", {.kind = Kind::DropMidAnswer}, err::LinkLost, true},
        RelayFaultCase{
            "answerCutShort", {.kind = Kind::Rewrite, .rewrite = [](Frame& b) { b.resize(3); }}, err::Timeout, true},
        RelayFaultCase{"malformed", {.kind = Kind::Malformed}, err::BadResponse, false},
        RelayFaultCase{"wrongTransactionId", {.kind = Kind::WrongTransactionId}, err::BadResponse, false},
        RelayFaultCase{
            "foreignUnit", {.kind = Kind::Rewrite, .rewrite = [](Frame& b) { b[6] = 2; }}, err::BadResponse, false},
        RelayFaultCase{
            "deviceFailure", {.kind = Kind::Rewrite, .rewrite = exceptionFrame(0x04)}, err::UnitException, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    const char* name;
    std::uint16_t status;
    int getAin;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ModbusControlStatus : public ModbusControl, public ::testing::WithParamInterface<StatusCase> {};

// Only bit 0 set and bit 1 clear means the analog values are ready; the
// other bits do not count.
TEST_P(ModbusControlStatus, getAinIsReadyOnlyWhenValidAndNotCalibrating) {
    const StatusCase& c = GetParam();
    sim.setStatus(c.status);
    ASSERT_NO_THROW(control.GetBin());
    EXPECT_EQ(control.GetAin().toInt(), c.getAin);
    // The first GetAin consumed GetBin's image, so this one has to fetch the status again and come
    // to the same answer.
    EXPECT_EQ(control.GetAin().toInt(), c.getAin) << "read afresh";
}

// 0xFFFD sets each bit but bit 1 and is ready; 0xFFFC also lacks bit 0 and is not; 0xFFFF has both
// bits, and the calibrating bit wins.
INSTANTIATE_TEST_SUITE_P(Status, ModbusControlStatus,
                         ::testing::Values(StatusCase{"none", 0x0000, 0}, StatusCase{"valid", 0x0001, -1},
                                           StatusCase{"calibrating", 0x0002, 0},
                                           StatusCase{"validAndCalibrating", 0x0003, 0},
                                           StatusCase{"validWithOtherBits", 0xFFFD, -1},
                                           StatusCase{"otherBitsOnly", 0xFFFC, 0},
                                           StatusCase{"allBits", 0xFFFF, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer to a command is checked like that of a read: a broken one must raise and not pass for
// -1 or 0.
TEST_F(ModbusControl, malformedWriteAnswerRaises) {
    sim.setFault({.kind = Kind::Malformed, .times = 1});
    EXPECT_EQ(raised([&] { control.Calibrate(); }), err::BadResponse);
}

TEST_F(ModbusControl, lateAnswerNeverReachesALaterCall) {
    ASSERT_NO_THROW(control.GetBin());
    const int lateMs = 2 * TimeoutMs;
    // The request times out after 300 ms while its answer is due after 600 ms, so the answer falls
    // due after the call has already given up.
    sim.setFault({.kind = Kind::LateAnswer, .times = 1, .lateMs = lateMs});
    EXPECT_EQ(raised([&] { control.GetBin(); }), err::Timeout);
    // The late answer (contact Ch.2 OFF) is still on its way; the state
    // changes before the next read.
    sim.setContactInput(1, true);
    // Until the probe has found the unit, GetBin would raise Retrying and the test could not read
    // at all.
    waitForProbe();
    ASSERT_NO_THROW(control.GetBin());
    qint16 ch2 = 1;
    EXPECT_EQ(control.BiVal(ch2).toInt(), 1);
    // Another full delay puts the next read after the moment the late answer was due, however
    // quickly the probe succeeded.
    std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
    sim.setContactInput(1, false);
    ASSERT_NO_THROW(control.GetBin());
    EXPECT_EQ(control.BiVal(ch2).toInt(), 0);
    EXPECT_EQ(control.MachineInfo1().toString(), QStringLiteral("TALVEX28"));
}

TEST_F(ModbusControl, silentUnitCostsOneTimeoutPerAcquisition) {
    ASSERT_EQ(acquire(), 0);
    // With no count the fault also meets the probe's reads, so the outage cannot end while the
    // remaining calls run.
    sim.setFault({.kind = Kind::NoAnswer});
    const auto t0 = SteadyClock::now();
    const std::vector<qint32> errors = acquisitionErrors(control);
    const auto took = msSince(t0);
    // The link went down with GetBin; nothing stale is shown, and every
    // later call fails at once with the retry error instead of waiting.
    EXPECT_EQ(errors, [] {
        // The expected list is 21 entries of Retrying with the first replaced: GetBin waits and
        // reports Timeout, the other 20 do not wait.
        std::vector<qint32> e(21, err::Retrying);
        e[0] = err::Timeout;
        return e;
    }());
    EXPECT_GE(took, TimeoutMs - 20);
    EXPECT_LT(took, 10 * TimeoutMs) << "only GetBin waits (21 calls waiting would take 6.3 s)";
    qint16 i = 0;
    // The outage takes precedence over the missing image: without a lost link the same call would
    // raise NoData.
    EXPECT_EQ(raised([&] { control.BiVal(i); }), err::Retrying);
    EXPECT_EQ(raised([&] { control.MachineInfo1(); }), err::Retrying);
}

TEST_F(ModbusControl, refusedUnitFailsFastAndIsFoundAgain) {
    ASSERT_EQ(acquire(), 0);
    // New connections are refused before the existing one is dropped, so there is no moment in
    // which a reconnect could get through.
    sim.setRefuseConnections(true);
    sim.dropConnections();
    std::this_thread::sleep_for(50ms);
    control.setTimeOut(LongTimeoutMs);
    const auto t0 = SteadyClock::now();
    // GetBin tries to connect and is refused, and the calls after it raise because the link is
    // down. A refusal comes back at once, so the 10 s TimeOut is not used.
    EXPECT_EQ(acquire(), 21);
    EXPECT_LT(msSince(t0), LongTimeoutMs) << "no call waited for its TimeOut";
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), err::ConnectFailed);
    // GetBin may try a connect while the link is down; GetAin and the MachineInfo calls do not and
    // raise NotConnected. This is the difference between Call and CallIfUp in the link-state
    // table.
    EXPECT_EQ(raised([&] { control.GetAin(); }), err::NotConnected);
    EXPECT_EQ(raised([&] { control.MachineInfo2(); }), err::NotConnected);
    sim.setRefuseConnections(false);
    // No wait for a probe is needed here: a refused unit is Down and not in an outage, so the
    // first GetBin connects by itself.
    EXPECT_EQ(acquire(), 0) << "the unit is back";
    EXPECT_EQ(control.MachineInfo6().toString(), QStringLiteral("第二工場ユニット"));
}

struct IdleCloseCase {
    const char* name;
    Call call;
};

void PrintTo(const IdleCloseCase& c, std::ostream* os) { *os << c.name; }

class ModbusControlIdleClose : public ModbusControl, public ::testing::WithParamInterface<IdleCloseCase> {};

// The unit closed the link while it sat idle: the next call, a write or a
// command as well as a read, finds it closed before sending and goes on a
// new link, rather than send into the closed one (only a read may be sent
// again after that).
TEST_P(ModbusControlIdleClose, theNextCallGoesOnANewLink) {
    const IdleCloseCase& c = GetParam();
    ASSERT_NO_THROW(control.GetBin());
    sim.dropConnections();
    const auto t0 = SteadyClock::now();
    while (sim.connections() > 0 && msSince(t0) < 10000)
        std::this_thread::sleep_for(5ms);
    // Fatal on purpose: if the simulator still held the link, the rest would test a different
    // situation.
    ASSERT_EQ(sim.connections(), 0);
    const auto before = sim.transactions();
    QString text;
    EXPECT_EQ(raised([&] { invoke(control, c.call); }, &text), 0) << text.toStdString();
    // The link that was dropped and the new one. A probe would have added a third.
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
    EXPECT_EQ(sim.transactions() - before, 1u) << "sent once, on the new link";
    EXPECT_EQ(control.linkState(), LinkState::Up);
    // The traces of invoke's arguments show that the call took effect on the new link, and that
    // the other calls' traces are absent.
    EXPECT_EQ(sim.relay(1), c.call == Call::SetBo);
    EXPECT_EQ(sim.calibrating(), c.call == Call::Calibrate);
    EXPECT_EQ(sim.channelCode(0), c.call == Call::SetAinRange ? 0x100 : 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, ModbusControlIdleClose,
                         ::testing::Values(IdleCloseCase{"read", Call::GetBin},
                                           IdleCloseCase{"relayWrite", Call::SetBo},
                                           IdleCloseCase{"command", Call::Calibrate},
                                           IdleCloseCase{"channelCodes", Call::SetAinRange}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes after a whole answer belong to no request: the answer is taken,
// and the next request goes on a fresh link rather than meet them.
TEST_F(ModbusControl, bytesAfterAnAnswerAreNeverTakenForTheNext) {
    ASSERT_NO_THROW(control.GetBin());
    sim.setContactInput(1, true);
    sim.setFault({.kind = Kind::Rewrite, .times = 1, .rewrite = [](Frame& b) {
                      // The bytes are copied first because inserting a vector's own range into
                      // itself is undefined.
                      const Frame copy = b;
                      b.insert(b.end(), copy.begin(), copy.end());  // the same answer once more
                  }});
    ASSERT_NO_THROW(control.GetBin());
    qint16 ch2 = 1;
    EXPECT_EQ(control.BiVal(ch2).toInt(), 1);
    // The leftover copy says Ch.2 is on, so switching it off makes the stale answer and the true
    // one differ.
    sim.setContactInput(1, false);
    ASSERT_NO_THROW(control.GetBin());
    EXPECT_EQ(control.BiVal(ch2).toInt(), 0) << "not the copy left on the old link";
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
}

// The kept identification answers MachineInfo calls until GetMachineInfo reads it again or the
// connection is closed. That is why the change to Rev.3.00 stays unseen at first and costs one
// transaction to show.
TEST_F(ModbusControl, identificationIsReadOncePerConnection) {
    EXPECT_EQ(traffic([&] { EXPECT_EQ(control.MachineInfo2().toString(), QStringLiteral("Rev.2.10")); }), 1u);
    sim.setInfo(2, "Rev.3.00");
    EXPECT_EQ(traffic([&] { EXPECT_EQ(control.MachineInfo2().toString(), QStringLiteral("Rev.2.10")); }), 0u);
    EXPECT_EQ(traffic([&] { control.GetMachineInfo(); }), 1u);
    EXPECT_EQ(control.MachineInfo2().toString(), QStringLiteral("Rev.3.00"));
    // The text has 36 characters, and the value read back ends after the first 32, without "-cut".
    sim.setInfo(6, "0123456789abcdef0123456789abcdef-cut");
    control.setRemotePort(sim.port());  // closes the connection
    EXPECT_FALSE(control.isConnected());
    EXPECT_EQ(traffic([&] { EXPECT_EQ(control.MachineInfo6().toString(), QStringLiteral("0123456789abcdef0123456789abcdef")); }),
              1u);
}

TEST_F(ModbusControl, writingHostOrPortClosesTheConnection) {
    control.GetBin();
    ASSERT_TRUE(control.isConnected());
    // The host is the same as before: it is the write that closes the link and drops the image,
    // not a difference in value.
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(control.isConnected());
    qint16 i = 0;
    EXPECT_EQ(raised([&] { control.BiVal(i); }), err::NoData) << "the old unit's image is gone";
    control.GetBin();
    control.setTimeOut(TimeoutMs + 1);
    EXPECT_TRUE(control.isConnected()) << "TimeOut alone keeps it";
    EXPECT_EQ(control.TimeOut().toInt(), TimeoutMs + 1);
    control.setRemotePort(sim.port());
    EXPECT_FALSE(control.isConnected());
}

// The first setting to be found wrong decides the error, so each case has one bad value and valid
// ones beside it.
struct SettingsCase {
    const char* name;
    QString host;
    qint32 port;  // SimPort: the simulator's
    qint32 timeout;
    qint32 error;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// The table is built before a simulator has its port, so this marker stands in for it. It lies
// outside the valid range and differs from the bad ports under test, so it cannot be mistaken for
// one of them.
constexpr qint32 SimPort = std::numeric_limits<qint32>::min();

class ModbusControlSettings : public ModbusControl, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(ModbusControlSettings, badSettingsRaiseAtOnceAtFirstNeed) {
    const SettingsCase& c = GetParam();
    control.setRemoteHost(c.host);
    control.setRemotePort(c.port == SimPort ? qint32(sim.port()) : c.port);
    control.setTimeOut(c.timeout);
    // Setters store what they are given, and the value can be read back; the check comes with the
    // first call that needs the unit.
    EXPECT_EQ(control.TimeOut().toInt(), c.timeout) << "written values are not refused";
    const auto t0 = SteadyClock::now();
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), c.error) << text.toStdString();
    EXPECT_EQ(raised([&] { control.GetMachineInfo(); }), c.error);
    EXPECT_EQ(raised([&] { control.Calibrate(); }), c.error);
    // The bound also covers the host that cannot be resolved, whose lookup is repeated by three
    // calls.
    EXPECT_LT(msSince(t0), 2000);
    EXPECT_EQ(sim.connectionsAccepted(), 0u);
}

// The strings with a NUL are built with an explicit length, since a length taken from the
// terminator would end at the NUL: 9 characters of address, the NUL and 4 more make 14.
INSTANTIATE_TEST_SUITE_P(
    Settings, ModbusControlSettings,
    ::testing::Values(SettingsCase{"emptyHost", QString(), SimPort, TimeoutMs, err::BadHost},
                      SettingsCase{"blankHost", QStringLiteral("  "), SimPort, TimeoutMs, err::BadHost},
                      SettingsCase{"unresolvableHost", QStringLiteral("no-such-unit.invalid"), SimPort, TimeoutMs,
                                   err::BadHost},
                      SettingsCase{"portZero", QStringLiteral("127.0.0.1"), 0, TimeoutMs, err::BadPort},
                      SettingsCase{"portNegative", QStringLiteral("127.0.0.1"), -1, TimeoutMs, err::BadPort},
                      SettingsCase{"portTooLarge", QStringLiteral("127.0.0.1"), 65536, TimeoutMs, err::BadPort},
                      SettingsCase{"timeoutZero", QStringLiteral("127.0.0.1"), SimPort, 0, err::BadTimeout},
                      SettingsCase{"timeoutNegative", QStringLiteral("127.0.0.1"), SimPort, -5000, err::BadTimeout},
                      // Cut at the NUL, these would reach the simulator.
                      SettingsCase{"nulInHost", QString::fromUtf16(u"127.0.0.1\0evil", 14), SimPort, TimeoutMs,
                                   err::BadHost},
                      SettingsCase{"nulAtEnd", QString::fromUtf16(u"127.0.0.1\0", 10), SimPort, TimeoutMs, err::BadHost},
                      SettingsCase{"tabInside", QStringLiteral("127.0.\t0.1"), SimPort, TimeoutMs, err::BadHost},
                      SettingsCase{"newlineAtEnd", QStringLiteral("127.0.0.1\n"), SimPort, TimeoutMs, err::BadHost},
                      SettingsCase{"escape", QStringLiteral("\x1b[1m127.0.0.1"), SimPort, TimeoutMs, err::BadHost},
                      SettingsCase{"delete", QStringLiteral("127.0.0.1\x7f"), SimPort, TimeoutMs, err::BadHost},
                      SettingsCase{"c1Control", QString::fromUtf16(u"127.0.0.1\u009b", 10), SimPort, TimeoutMs,
                                   err::BadHost}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener that never accepts, its queue filled: further connects hang
// in the handshake, as towards a unit that is switched off behind a router.
TEST(ModbusControlConnect, timeOutBoundsTheConnect) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof a;
    // The bind used port 0, so the port the system picked has to be read back before anyone can
    // connect.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // The sockets are non-blocking, so connect() returns at once even when its handshake cannot
    // finish. Four attempts are more than a backlog of 0 is expected to hold.
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    ModbusUnitControl control;
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(ntohs(a.sin_port));
    control.setTimeOut(TimeoutMs);
    const auto t0 = SteadyClock::now();
    const qint32 error = raised([&] { control.GetBin(); });
    const auto took = msSince(t0);
    // Closed before the checks, because the skip below returns from the test and would leave the
    // descriptors open.
    for (int fd : fillers)
        close(fd);
    close(listener);
    // Success or Timeout means that the connect went through and the wait was for an answer, so
    // there is nothing to measure here.
    if (error == 0 || error == err::Timeout)
        GTEST_SKIP() << "this kernel completed the handshake anyway";
    // A connect that runs out of time reports ConnectFailed; Timeout is kept for a request that
    // was sent and not answered.
    EXPECT_EQ(error, err::ConnectFailed);
    EXPECT_GE(took, TimeoutMs - 20);
    EXPECT_LT(took, TimeoutMs + 1500);
}

// A name can resolve to more than one address, and the simulator listens on just one of them; the
// call has to end up there.
TEST_F(ModbusControl, namesAreResolved) {
    control.setRemoteHost(QStringLiteral("localhost"));
    control.setRemotePort(sim.port());
    EXPECT_NO_THROW(control.GetBin());
}

struct HostCase {
    const char* name;
    const char* listen;
    QString host;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// Stands apart from the ModbusControl fixture, whose simulator listens on the IPv4 loopback; here
// each test starts its own on the address from the table.
class ModbusControlIpv6 : public ::testing::TestWithParam<HostCase> {};

TEST_P(ModbusControlIpv6, reachesAnIpv6Unit) {
    SimOptions o = fixedUnit();
    o.listenAddress = GetParam().listen;
    UnitSimulator sim6(o);
    // A machine without an IPv6 loopback makes start() throw, which says nothing about the
    // control, so the test is skipped instead of failed.
    try {
        sim6.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    ModbusUnitControl control;
    control.setRemoteHost(GetParam().host);
    control.setRemotePort(sim6.port());
    control.setTimeOut(TimeoutMs);
    ASSERT_NO_THROW(control.GetBin());
    qint16 ch1 = 0;
    EXPECT_EQ(control.AinVal(ch1).toInt(), -250);
    EXPECT_EQ(control.MachineInfo1().toString(), QStringLiteral("TALVEX28"));
}

// Both cases listen on the same address. In the second the host is written in brackets, as in a
// URL, and has to lead to the same unit.
INSTANTIATE_TEST_SUITE_P(Hosts, ModbusControlIpv6,
                         ::testing::Values(HostCase{"literal", "::1", QStringLiteral("::1")},
                                           HostCase{"bracketed", "::1", QStringLiteral("[::1]")}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
