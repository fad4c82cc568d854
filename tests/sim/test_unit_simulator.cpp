// The simulator against a bare libmodbus client and raw sockets.

#include "modbus/RegisterMap.h"
#include "sim/UnitSimulator.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"

#include <modbus/modbus.h>


#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;
namespace rm = talvex::regmap;
using SteadyClock = std::chrono::steady_clock;

namespace {

// These tests run a UnitSimulator on the loopback interface and check both its answers on the wire
// and its own accessors. Client sends well-formed requests through libmodbus, while LoopbackClient
// sends raw bytes where a frame must be broken or the answer seen byte by byte. The fixture starts
// a new simulator for each test, so relays, codes, faults and counters do not carry over. A fault
// must be set before the request it is meant to hit. Client::exception() reads errno, so it must
// be called directly after the failed call.
struct Client {
    explicit Client(std::uint16_t port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_slave(ctx, rm::UnitId);
        modbus_set_response_timeout(ctx, 2, 0);
        // The result is kept instead of asserted, because ASSERT macros cannot be used in a
        // constructor; tests that depend on the connection check ok.
        ok = modbus_connect(ctx) == 0;
    }
    ~Client() {
        // modbus_free() does not close the socket, so the close has to come first.
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // The Modbus exception code of the last failure, 0 for other failures.
    static int exception() {
        const int e = errno;
        // libmodbus reports exception n as MODBUS_ENOBASE + n, so an illegal address gives 2. Its
        // own errors lie above EMBXGTAR and system errors such as a timeout lie below the base;
        // both give 0.
        return e > MODBUS_ENOBASE && e <= EMBXGTAR ? e - MODBUS_ENOBASE : 0;
    }
    modbus_t* ctx;
    bool ok = false;
};

using End = LoopbackClient::End;

// Fixed inputs make the register contents predictable. Port 0 leaves the choice to the system,
// which is why the tests ask sim.port().
SimOptions quietUnit() {
    SimOptions o;
    o.port = 0;
    o.contacts = {false, true, true, false};
    o.analog = {-250, 40000, 0, 0, 0, 0, 0, -2'000'000};
    // Long enough to send several requests during a calibration, short enough to wait for its end.
    o.calibrationMs = 300;
    return o;
}

class Simulator : public ::testing::Test {
protected:
    void SetUp() override { sim.start(); }
    UnitSimulator sim{quietUnit()};
};

TEST_F(Simulator, processImageFollowsTheMap) {
    // Set before the read, so that the one image read below already shows it.
    sim.setRelay(2, true);
    Client c(sim.port());
    ASSERT_TRUE(c.ok);
    std::uint16_t regs[rm::ImageCount];
    ASSERT_EQ(modbus_read_input_registers(c.ctx, rm::ImageFirst, rm::ImageCount, regs), rm::ImageCount);
    // -250 is 0xFFFFFF06 in two's complement, which splits into 0xFFFF and 0xFF06.
    EXPECT_EQ(regs[0], 0xFFFF) << "high word first";
    EXPECT_EQ(regs[1], 0xFF06);  // -250
    EXPECT_EQ(rm::getInt32(regs + 2), 40000);
    // Each value takes two registers, so channel 7 starts at 7 * 2 = 14.
    EXPECT_EQ(rm::getInt32(regs + 14), -2'000'000);
    // Bit n stands for contact n: contacts 1 and 2 are closed, giving 2 + 4 = 0b0110.
    EXPECT_EQ(regs[rm::ContactInputs], 0b0110);
    EXPECT_EQ(regs[rm::RelayOutputs], 0b0100);
    EXPECT_EQ(regs[rm::Status], rm::StatusAnalogValid);

    std::uint8_t bits[4];
    ASSERT_EQ(modbus_read_input_bits(c.ctx, rm::ContactFirst, 4, bits), 4);
    // The same contacts as above, but libmodbus unpacks them to one byte each, with contact 0
    // first.
    EXPECT_EQ(std::vector<int>(bits, bits + 4), (std::vector<int>{0, 1, 1, 0}));
    ASSERT_EQ(modbus_read_bits(c.ctx, rm::RelayFirst, 4, bits), 4);
    EXPECT_EQ(std::vector<int>(bits, bits + 4), (std::vector<int>{0, 0, 1, 0}));
}

TEST_F(Simulator, identificationTexts) {
    sim.setInfo(1, "TALVEX28");
    sim.setInfo(6, "ユニット名");
    Client c(sim.port());
    std::uint16_t regs[rm::InfoCount];
    ASSERT_EQ(modbus_read_input_registers(c.ctx, rm::InfoFirst, rm::InfoCount, regs), rm::InfoCount);
    // Two characters share a register, the first in the high byte.
    EXPECT_EQ(regs[0], ('T' << 8) | 'A');
    EXPECT_EQ(rm::getText(regs), "TALVEX28");
    // setInfo() counts texts from 1, so text 6 sits five slots in. Its five characters take 15
    // bytes in UTF-8, which also tests a half-used register.
    EXPECT_EQ(rm::getText(regs + 5 * rm::InfoTextRegisters), "ユニット名");
    EXPECT_EQ(regs[rm::InfoTextRegisters - 1], 0) << "NUL-padded";
}

TEST(RegisterMapText, longTextsAreCutOnACharacterBoundary) {
    std::uint16_t regs[rm::InfoTextRegisters];
    const std::string thirty = "あいうえおかきくけこ";  // 30 bytes; one more character does not fit
    // Each of these characters takes 3 bytes, so the text has 36. The cut falls at 30 and not at
    // 32, since the last two bytes would hold only part of a character.
    rm::putText(regs, thirty + "さし");
    EXPECT_EQ(rm::getText(regs), thirty);
    const std::string full(32, 'x');
    rm::putText(regs, full + "yz");
    EXPECT_EQ(rm::getText(regs), full) << "32 bytes fill the slot without a NUL";
    // The buffer still holds 32 x bytes from the step before, so an empty text has to overwrite
    // them to read back empty.
    rm::putText(regs, "");
    EXPECT_EQ(rm::getText(regs), "");
}

TEST_F(Simulator, movingValuesStayInTheirRange) {
    // Without a fixed value a channel moves by itself; channel 0 would otherwise stay at -250 and
    // fail its lower bound.
    for (int ch = 0; ch < 8; ++ch)
        sim.setAnalogValue(ch, std::nullopt);
    sim.setChannelCode(0, 0x0000);  // 0 to +2.5 V
    sim.setChannelCode(1, 0x0701);  // -2.5 to +2.5 V
    sim.setChannelCode(2, -1);      // not measured
    // Twenty samples 5 ms apart cover about 100 ms of movement instead of a single moment.
    for (int i = 0; i < 20; ++i) {
        EXPECT_GE(sim.analogValue(0), 0);
        EXPECT_LE(sim.analogValue(0), rm::RangeMaxMicrovolts);
        EXPECT_GE(sim.analogValue(1), -rm::RangeMaxMicrovolts);
        EXPECT_LE(sim.analogValue(1), rm::RangeMaxMicrovolts);
        EXPECT_EQ(sim.analogValue(2), 0);
        std::this_thread::sleep_for(5ms);
    }
}

struct WriteCase {
    const char* name;
    int address;
    std::uint16_t value;
    // The Modbus exception code expected on the wire, compared with Client::exception().
    int exception;  // 0: accepted
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class SimulatorHoldingWrite : public Simulator, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SimulatorHoldingWrite, validatesChannelCodesAndCommands) {
    const WriteCase& w = GetParam();
    Client c(sim.port());
    const int rc = modbus_write_register(c.ctx, w.address, w.value);
    if (w.exception == 0) {
        EXPECT_EQ(rc, 1);
        // Registers below the command register hold one code per channel, so the address doubles
        // as the channel number.
        if (w.address < rm::CommandRegister) {
            // Codes are signed: 0xFFFF on the wire reads back as -1.
            EXPECT_EQ(sim.channelCode(w.address), std::int16_t(w.value));
        }
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(Client::exception(), w.exception);
        if (w.address < rm::CommandRegister) {
            EXPECT_EQ(sim.channelCode(w.address), 0) << "a refused write changes nothing";
        }
    }
    // Only an accepted command may start a calibration. A refused command and an accepted channel
    // code must both leave the unit idle.
    EXPECT_EQ(sim.calibrating(), w.address == rm::CommandRegister && w.exception == 0);
}

// Both sides of each rule are covered: 0xFFFF (-1) is accepted but 0xFFFE (-2) is refused, and
// command 1 is accepted but 0 and 2 are not. A bad value gives exception 3; address 9, just past
// the command register, gives 2.
INSTANTIATE_TEST_SUITE_P(
    Writes, SimulatorHoldingWrite,
    ::testing::Values(WriteCase{"notMeasured", 0, 0xFFFF, 0}, WriteCase{"bipolarFastest", 3, 0x0701, 0},
                      WriteCase{"rate188", 7, 0x0100, 0}, WriteCase{"rangeBit1", 1, 0x0002, 3},
                      WriteCase{"rateBit11", 1, 0x0800, 3}, WriteCase{"minusTwo", 2, 0xFFFE, 3},
                      WriteCase{"calibrate", 8, 1, 0}, WriteCase{"commandTwo", 8, 2, 3}, WriteCase{"commandZero", 8, 0, 3},
                      WriteCase{"beyondTheTable", 9, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Simulator, calibrationMakesTheUnitBusy) {
    Client c(sim.port());
    // The checks up to the wait loop must run within the 300 ms calibration.
    ASSERT_EQ(modbus_write_register(c.ctx, rm::CommandRegister, 1), 1);
    std::uint16_t status = 0;
    ASSERT_EQ(modbus_read_input_registers(c.ctx, rm::Status, 1, &status), 1);
    EXPECT_EQ(status, rm::StatusCalibrating) << "bit 1 set, bit 0 clear";
    EXPECT_EQ(modbus_write_register(c.ctx, rm::CommandRegister, 1), -1);
    EXPECT_EQ(Client::exception(), rm::ExceptionBusy);
    // These codes are valid, so the refusal can only come from the busy state; the same array is
    // accepted after the calibration.
    const std::uint16_t codes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(modbus_write_registers(c.ctx, 0, 8, codes), -1);
    EXPECT_EQ(Client::exception(), rm::ExceptionBusy);
    const auto t0 = SteadyClock::now();
    // The 5 s limit lets a calibration that never ends fail at the status check below instead of
    // hanging the test.
    while (sim.calibrating() && SteadyClock::now() - t0 < 5s)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(modbus_read_input_registers(c.ctx, rm::Status, 1, &status), 1);
    EXPECT_EQ(status, rm::StatusAnalogValid);
    EXPECT_EQ(modbus_write_registers(c.ctx, 0, 8, codes), 8);
    EXPECT_EQ(sim.channelCode(7), 1);
}

TEST_F(Simulator, multipleRegisterWriteIsAllOrNothing) {
    Client c(sim.port());
    // Only the fourth code is bad, as 0x0003 has bit 1 set. The three before it are valid, so
    // storing codes while still checking would leave 1 in channel 0.
    const std::uint16_t codes[8] = {1, 0x100, 0x201, 0x0003, 0, 0, 0, 0};
    EXPECT_EQ(modbus_write_registers(c.ctx, 0, 8, codes), -1);
    EXPECT_EQ(Client::exception(), rm::ExceptionIllegalValue);
    EXPECT_EQ(sim.channelCode(0), 0);
}

TEST_F(Simulator, relaysKeepTheirState) {
    Client c(sim.port());
    ASSERT_EQ(modbus_write_bit(c.ctx, 3, 1), 1);
    // Relay 3 is written as on again, so a block write must not toggle it. Relays 0, 1 and 3 give
    // 1 + 2 + 8 = 0b1011.
    const std::uint8_t all[4] = {1, 1, 0, 1};
    ASSERT_EQ(modbus_write_bits(c.ctx, 0, 4, all), 4);
    EXPECT_TRUE(sim.relay(0));
    EXPECT_FALSE(sim.relay(2));
    std::uint16_t relays = 0;
    ASSERT_EQ(modbus_read_input_registers(c.ctx, rm::RelayOutputs, 1, &relays), 1);
    EXPECT_EQ(relays, 0b1011);
    EXPECT_EQ(modbus_write_bit(c.ctx, 4, 1), -1) << "there are four relays";
    EXPECT_EQ(Client::exception(), rm::ExceptionIllegalAddress);
}

TEST_F(Simulator, inputRegisterGapIsAnIllegalAddress) {
    Client c(sim.port());
    std::uint16_t regs[125];
    // Registers 0 to 18 can be read in one go; a count of 20 runs into the gap and refuses the
    // whole read.
    EXPECT_EQ(modbus_read_input_registers(c.ctx, 0, 20, regs), -1);
    EXPECT_EQ(Client::exception(), rm::ExceptionIllegalAddress);
    EXPECT_EQ(modbus_read_input_registers(c.ctx, 50, 1, regs), -1);
    // 190 to 196 ends one register too far, while 195 itself can still be read.
    EXPECT_EQ(modbus_read_input_registers(c.ctx, 190, 7, regs), -1);
    EXPECT_EQ(modbus_read_input_registers(c.ctx, 195, 1, regs), 1);
}

// Told by the order of the answers, not by how long they took: the quick
// client's comes while the slow one's is still held back.
TEST_F(Simulator, servesSeveralClientsAtOnce) {
    Client slow(sim.port()), quick(sim.port());
    ASSERT_TRUE(slow.ok && quick.ok);
    // The answer comes after 3 s, so the client's usual 2 s timeout would end the read first.
    modbus_set_response_timeout(slow.ctx, 30, 0);
    sim.setFault({.kind = SimFault::Kind::LateAnswer, .times = 1, .lateMs = 3000});
    std::uint16_t a[19], b[19];
    std::atomic<bool> slowAnswered{false};
    // modbus_read_input_registers() blocks until the answer arrives, so the slow request needs its
    // own thread.
    std::thread t([&] {
        EXPECT_EQ(modbus_read_input_registers(slow.ctx, 0, 19, a), 19);
        slowAnswered = true;
    });
    // The slow request taken: the fault is used up.
    ASSERT_TRUE(eventually([&] { return sim.transactions() == 1; }));
    // Sent only after the single fault has been spent on the slow request; otherwise this one
    // could be delayed instead.
    EXPECT_EQ(modbus_read_input_registers(quick.ctx, 0, 19, b), 19);
    EXPECT_FALSE(slowAnswered) << "one late answer does not hold another connection";
    t.join();
    EXPECT_EQ(sim.connections(), 2);
    EXPECT_EQ(sim.transactions(), 2u);
}

TEST_F(Simulator, refusingClosesThePort) {
    sim.setRefuseConnections(true);
    {
        LoopbackClient r(sim.port());
        EXPECT_FALSE(r.connected());
        // A refused connect shows that nobody listens, unlike a connection that is accepted and
        // then closed.
        EXPECT_EQ(r.connectError(), ECONNREFUSED);
    }
    sim.setRefuseConnections(false);
    Client c(sim.port());
    EXPECT_TRUE(c.ok);
    std::uint16_t status;
    EXPECT_EQ(modbus_read_input_registers(c.ctx, rm::Status, 1, &status), 1);
}

TEST_F(Simulator, otherUnitIdentifiersAreNotServed) {
    Client c(sim.port());
    // Replaces the unit identifier set by Client's constructor; the connection itself stays valid.
    modbus_set_slave(c.ctx, 7);
    std::uint16_t status;
    EXPECT_EQ(modbus_read_input_registers(c.ctx, rm::Status, 1, &status), -1);
    // 0x0B is the highest code exception() recognises, so its upper bound has to be inclusive.
    EXPECT_EQ(Client::exception(), 0x0B);
}

// A frame starts with the transaction id, protocol id and length, two bytes each with the high
// byte first, then the unit id and the function code at index 7. The length counts the bytes from
// the unit id on.
struct RawCase {
    const char* name;
    std::vector<std::uint8_t> frame;
    int exception;  // expected exception code; 0: the simulator closes the link
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

// `start` padded with zero bytes to `size`.
std::vector<std::uint8_t> zeroFilled(std::vector<std::uint8_t> start, std::size_t size) {
    // resize() fills the added bytes with zeros; the vector is a copy, so the caller's is
    // unchanged.
    start.resize(size);
    return start;
}

class SimulatorMalformedRequest : public Simulator, public ::testing::WithParamInterface<RawCase> {};

TEST_P(SimulatorMalformedRequest, neverCrashesAndKeepsServing) {
    const RawCase& c = GetParam();
    {
        LoopbackClient r(sim.port());
        ASSERT_TRUE(r.connected());
        ASSERT_TRUE(r.send(c.frame));
        if (c.exception) {
            // An exception answer has 9 bytes: the 7-byte header, the function code with its top
            // bit set, and the exception code. For function 0x2B the code comes back as 0xAB.
            const auto answer = r.receive(9);
            ASSERT_EQ(answer.end, End::Complete) << "one exception frame";
            EXPECT_EQ(answer.bytes[0], c.frame[0]) << "same transaction";
            EXPECT_EQ(answer.bytes[7], c.frame[7] | 0x80);
            EXPECT_EQ(answer.bytes[8], c.exception);
            // Unread bytes of a bad frame taken as a new request could cause a second answer, so
            // the socket must stay silent.
            EXPECT_TRUE(r.receiveFor(100).bytes.empty()) << "nothing after it";
        } else {
            const auto answer = r.receive(1);
            EXPECT_TRUE(answer.bytes.empty());
            // Closed is required, so a simulator that merely goes silent fails too.
            EXPECT_EQ(answer.end, End::Closed);
        }
    }
    // A new connection shows that the listener survived, not just the old socket.
    Client after(sim.port());
    std::uint16_t status;
    EXPECT_EQ(modbus_read_input_registers(after.ctx, rm::Status, 1, &status), 1);
}

// The length field decides whether the link can go on. 254 plus the 6 bytes before the unit id is
// 260, a whole frame, so it gets an exception; 255 makes 261 and closes the link. Bad contents
// within a sound length are answered: writeCountMismatch asks for 2 registers, which need 4 bytes,
// but announces 2.
INSTANTIATE_TEST_SUITE_P(
    Frames, SimulatorMalformedRequest,
    ::testing::Values(
        RawCase{"badProtocolId", {0, 1, 0x12, 0x34, 0, 6, 1, 4, 0, 0, 0, 19}, 0},
        RawCase{"lengthZero", {0, 1, 0, 0, 0, 0, 1}, 0},
        RawCase{"lengthTooLarge", {0, 1, 0, 0, 0x10, 0, 1, 4}, 0},
        RawCase{"lengthOneHasNoFunction", {0, 1, 0, 0, 0, 1, 1, 4}, 0},
        RawCase{"lengthOneByteOverAnAdu", {0, 1, 0, 0, 0, 255, 1, 4}, 0},
        RawCase{"wholeAduIsTaken", zeroFilled({0, 9, 0, 0, 0, 254, 1, 0x2B}, 260), rm::ExceptionIllegalFunction},
        RawCase{"unknownFunction", {0, 2, 0, 0, 0, 2, 1, 0x2B}, rm::ExceptionIllegalFunction},
        RawCase{"readTooShort", {0, 3, 0, 0, 0, 4, 1, 4, 0, 0}, rm::ExceptionIllegalValue},
        RawCase{"readTooLong", {0, 3, 0, 0, 0, 8, 1, 4, 0, 0, 0, 1, 9, 9}, rm::ExceptionIllegalValue},
        RawCase{"readZeroRegisters", {0, 4, 0, 0, 0, 6, 1, 4, 0, 0, 0, 0}, rm::ExceptionIllegalValue},
        RawCase{"writeCountMismatch", {0, 5, 0, 0, 0, 9, 1, 0x10, 0, 0, 0, 2, 2, 0, 1}, rm::ExceptionIllegalValue},
        RawCase{"writeByteCountLies", {0, 6, 0, 0, 0, 8, 1, 0x10, 0, 0, 0, 1, 9, 0}, rm::ExceptionIllegalValue},
        RawCase{"writeAndReadRefused", {0, 7, 0, 0, 0, 13, 1, 0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 5},
                rm::ExceptionIllegalFunction},
        RawCase{"singleCoilBadValue", {0, 8, 0, 0, 0, 6, 1, 5, 0, 0, 0x12, 0x34}, rm::ExceptionIllegalValue}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Simulator, partialRequestThenCloseIsHarmless) {
    {
        LoopbackClient r(sim.port());
        // The length announces six bytes from the unit id on, but only the unit id itself follows.
        ASSERT_TRUE(r.send(std::vector<std::uint8_t>{0, 1, 0, 0, 0, 6, 1}));
    }
    Client c(sim.port());
    std::uint16_t status;
    EXPECT_EQ(modbus_read_input_registers(c.ctx, rm::Status, 1, &status), 1);
    // The one transaction counted is the read just above.
    EXPECT_EQ(sim.transactions(), 1u) << "an incomplete request is not a transaction";
}

TEST_F(Simulator, faultsApplyToTheirCountAndFunction) {
    Client c(sim.port());
    sim.setFault({.kind = SimFault::Kind::Exception, .times = 2, .functionCode = MODBUS_FC_READ_INPUT_REGISTERS,
                  .exceptionCode = 4});
    std::uint16_t r;
    std::uint8_t b;
    // This read must not use up the count either, as two exceptions still follow.
    EXPECT_EQ(modbus_read_bits(c.ctx, 0, 1, &b), 1) << "another function code is not affected";
    EXPECT_EQ(modbus_read_input_registers(c.ctx, rm::Status, 1, &r), -1);
    EXPECT_EQ(Client::exception(), rm::ExceptionDeviceFailure);
    EXPECT_EQ(modbus_read_input_registers(c.ctx, rm::Status, 1, &r), -1);
    EXPECT_EQ(modbus_read_input_registers(c.ctx, rm::Status, 1, &r), 1) << "after two, back to normal";
}

TEST_F(Simulator, wrongTransactionIdAnswersUnderAnotherId) {
    // A raw socket is needed because libmodbus checks the transaction id itself and would hide the
    // answer.
    LoopbackClient r(sim.port());
    sim.setFault({.kind = SimFault::Kind::WrongTransactionId, .times = 1});
    ASSERT_TRUE(r.send(std::vector<std::uint8_t>{0x12, 0x34, 0, 0, 0, 6, 1, 4, 0, 18, 0, 1}));
    // 7 header bytes, function code, byte count and one register of 2 bytes make 11.
    const auto got = r.receive(11);
    ASSERT_EQ(got.end, End::Complete);
    const auto& answer = got.bytes;
    EXPECT_NE((answer[0] << 8) | answer[1], 0x1234);
    // The function code lacks the 0x80 bit, so apart from the id this is a normal answer.
    EXPECT_EQ(answer[7], 4);
}

TEST_F(Simulator, dropMidAnswerSendsPartThenCloses) {
    LoopbackClient r(sim.port());
    sim.setFault({.kind = SimFault::Kind::DropMidAnswer, .times = 1});
    ASSERT_TRUE(r.send(std::vector<std::uint8_t>{0, 9, 0, 0, 0, 6, 1, 4, 0, 0, 0, 19}));
    const auto got = r.receiveFor(LoopbackClient::HangGuardMs);  // until the close
    EXPECT_GT(got.bytes.size(), 0u);
    // The complete answer would be 9 bytes plus 19 registers of 2 bytes, 47 in all.
    EXPECT_LT(got.bytes.size(), 9u + 38u);
    EXPECT_EQ(got.end, End::Closed);
}

TEST_F(Simulator, stopEndsEveryConnection) {
    LoopbackClient r(sim.port());
    sim.setFault({.kind = SimFault::Kind::LateAnswer, .lateMs = 60'000});
    ASSERT_TRUE(r.send(std::vector<std::uint8_t>{0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 19}));
    // Without this wait, stop() could run before the request is read, and no late answer would be
    // pending.
    ASSERT_TRUE(eventually([&] { return sim.transactions() == 1; })) << "the request taken before the stop";
    const auto t0 = SteadyClock::now();
    sim.stop();
    // 20 s leaves room for a slow machine yet stays well below the 60 s delay, so waiting out the
    // answer fails.
    EXPECT_LT(SteadyClock::now() - t0, 20s) << "a pending late answer (60 s) does not hold the stop";
    const auto got = r.receiveFor(LoopbackClient::HangGuardMs);  // until the close
    // The pending answer is dropped, not sent early on the way out.
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(got.end, End::Closed);
}

}  // namespace
