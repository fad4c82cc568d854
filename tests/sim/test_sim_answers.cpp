// The simulator's answering path, request frame to what it sends, without
// sockets: exact frames for the register map's answers, exceptions and
// faults. How a frame is cut and how an exception frame is built are the
// codec's (tests/modbus).

#include "modbus/RegisterMap.h"
#include "sim/ConnectionPolicy.h"
#include "sim/FaultInjection.h"
#include "sim/RegisterModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace talvex;
namespace rm = talvex::regmap;
using Bytes = std::vector<std::uint8_t>;
using Kind = SimFault::Kind;

namespace {

// One row gives the fault to arm, the request frame and the whole reply expected. The last two
// members default to an answer that is sent on a connection kept open, so only rows that differ
// spell them out. The bytes are compared even when `send` is false: the noAnswer row still expects
// the full frame in the reply.
struct AnswerCase {
    const char* name;
    SimFault fault;
    Bytes request;
    Bytes answer;  // exactly what is sent
    bool send = true;
    bool closeAfter = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's own
// namespace. Without it a failure would print the struct's raw bytes instead of the row's name.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class SimAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Model and injector are made anew for each row, so neither a write nor a used-up fault carries
// over to the next one.
TEST_P(SimAnswer, isExactlyTheFrame) {
    const AnswerCase& c = GetParam();
    RegisterModel model;
    // Bit n of an answer is contact n, so contacts 0 and 2 on give 0b0101 = 5. The alternating
    // pattern shows up a wrong offset: three inputs read from address 1 are off, on, off, packed
    // from bit 0 again as 0b010 = 2.
    model.setContactInput(0, true);
    model.setContactInput(1, false);
    model.setContactInput(2, true);
    model.setContactInput(3, false);
    FaultInjector faults;
    faults.set(c.fault);
    const SimReply reply = handleRequest(model, faults, c.request);
    EXPECT_EQ(reply.bytes, c.answer);
    EXPECT_EQ(reply.send, c.send);
    EXPECT_EQ(reply.closeAfter, c.closeAfter);
}

// The answer to FC 17 (report server id): id 180, running, "LMB3.1.6", as
// the simulator has always given it.
Bytes serverIdAnswer(std::uint8_t tid) {
    // The header's length 13 is unit, function, byte count and ten data bytes; the byte count 10
    // is the id, the running flag and eight characters. A text of another length changes both
    // numbers.
    return {0, tid, 0, 0, 0, 13, 1, 0x11, 10, 180, 0xFF, 'L', 'M', 'B', '3', '.', '1', '.', '6'};
}

// Read contact input register 16: 1 register, value 0b0101.
const Bytes ReadContacts = {0x12, 0x34, 0, 0, 0, 6, 1, 4, 0, 16, 0, 1};
// The length 5 counts what follows it: unit, function, byte count and the two bytes of one
// register, high byte first.
const Bytes ContactsAnswer = {0x12, 0x34, 0, 0, 0, 5, 1, 4, 2, 0, 5};

// An exception answers with the function's top bit set and one code byte, so its length is 3: FC 1
// becomes 0x81. The table edges follow from the rows: coil 4 is refused, and a holding read of two
// from 7 passes while one from 8 would touch 9 and gets 02. Among the faults, the drop keeps 5 of
// the answer's 11 bytes, the malformed read carries one data byte with length and byte count
// lowered to match, and the wrong transaction id is the request's plus one, 0x1234 to 0x1235.
INSTANTIATE_TEST_SUITE_P(
    Frames, SimAnswer,
    ::testing::Values(
        AnswerCase{"plainRead", {}, ReadContacts, ContactsAnswer},
        AnswerCase{"discreteInputs", {}, {0, 3, 0, 0, 0, 6, 1, 2, 0, 0, 0, 4}, {0, 3, 0, 0, 0, 4, 1, 2, 1, 5}},
        AnswerCase{"discreteInputsFromCh2", {}, {0, 3, 0, 0, 0, 6, 1, 2, 0, 1, 0, 3}, {0, 3, 0, 0, 0, 4, 1, 2, 1, 2}},
        AnswerCase{"coils", {}, {0, 3, 0, 0, 0, 6, 1, 1, 0, 0, 0, 4}, {0, 3, 0, 0, 0, 4, 1, 1, 1, 0}},
        AnswerCase{"coilsNone", {}, {0, 3, 0, 0, 0, 6, 1, 1, 0, 0, 0, 0}, {0, 3, 0, 0, 0, 3, 1, 0x81, 3}},
        AnswerCase{"coilsBeyondTheMost", {}, {0, 3, 0, 0, 0, 6, 1, 1, 0, 0, 0x07, 0xD1},
                   {0, 3, 0, 0, 0, 3, 1, 0x81, 3}},
        AnswerCase{"coilsBeyondTheTable", {}, {0, 3, 0, 0, 0, 6, 1, 1, 0, 3, 0, 2}, {0, 3, 0, 0, 0, 3, 1, 0x81, 2}},
        AnswerCase{"holdingRegisters", {}, {0, 4, 0, 0, 0, 6, 1, 3, 0, 7, 0, 2},
                   {0, 4, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 0}},
        AnswerCase{"holdingBeyondTheTable", {}, {0, 4, 0, 0, 0, 6, 1, 3, 0, 8, 0, 2}, {0, 4, 0, 0, 0, 3, 1, 0x83, 2}},
        AnswerCase{"identificationRegister", {}, {0, 4, 0, 0, 0, 6, 1, 4, 0, 100, 0, 1},
                   {0, 4, 0, 0, 0, 5, 1, 4, 2, 'T', 'A'}},
        AnswerCase{"unitFFIsAnswered", {}, {0, 4, 0, 0, 0, 6, 0xFF, 4, 0, 16, 0, 1},
                   {0, 4, 0, 0, 0, 5, 0xFF, 4, 2, 0, 5}},
        AnswerCase{"writeCoilEchoes", {}, {0, 5, 0, 0, 0, 6, 1, 5, 0, 2, 0xFF, 0},
                   {0, 5, 0, 0, 0, 6, 1, 5, 0, 2, 0xFF, 0}},
        AnswerCase{"writeCoilBeyondTheTable", {}, {0, 5, 0, 0, 0, 6, 1, 5, 0, 4, 0xFF, 0},
                   {0, 5, 0, 0, 0, 3, 1, 0x85, 2}},
        AnswerCase{"writeCoils", {}, {0, 6, 0, 0, 0, 8, 1, 0x0F, 0, 0, 0, 4, 1, 0x0B},
                   {0, 6, 0, 0, 0, 6, 1, 0x0F, 0, 0, 0, 4}},
        AnswerCase{"writeCoilsBeyondTheTable", {}, {0, 6, 0, 0, 0, 8, 1, 0x0F, 0, 2, 0, 3, 1, 7},
                   {0, 6, 0, 0, 0, 3, 1, 0x8F, 2}},
        AnswerCase{"writeCoilsNone", {}, {0, 6, 0, 0, 0, 7, 1, 0x0F, 0, 0, 0, 0, 0}, {0, 6, 0, 0, 0, 3, 1, 0x8F, 3}},
        AnswerCase{"writeRegisterEchoes", {}, {0, 7, 0, 0, 0, 6, 1, 6, 0, 3, 7, 1},
                   {0, 7, 0, 0, 0, 6, 1, 6, 0, 3, 7, 1}},
        AnswerCase{"writeRegisterBeyondTheTable", {}, {0, 7, 0, 0, 0, 6, 1, 6, 0, 9, 0, 0},
                   {0, 7, 0, 0, 0, 3, 1, 0x86, 2}},
        AnswerCase{"writeRegisters", {}, {0, 8, 0, 0, 0, 11, 1, 0x10, 0, 0, 0, 2, 4, 0, 1, 1, 0},
                   {0, 8, 0, 0, 0, 6, 1, 0x10, 0, 0, 0, 2}},
        AnswerCase{"reportServerId", {}, {0, 9, 0, 0, 0, 2, 1, 0x11}, serverIdAnswer(9)},
        AnswerCase{"unknownFunction", {}, {0, 9, 0, 0, 0, 2, 1, 0x2B}, {0, 9, 0, 0, 0, 3, 1, 0xAB, 1}},
        AnswerCase{"otherUnit", {}, {0, 1, 0, 0, 0, 6, 7, 4, 0, 16, 0, 1}, {0, 1, 0, 0, 0, 3, 7, 0x84, 0x0B}},
        AnswerCase{"coilsByteCountShortOfQuantity",
                   {},
                   {0, 2, 0, 0, 0, 8, 1, 0x0F, 0, 0, 0, 9, 1, 0xFF},
                   {0, 2, 0, 0, 0, 3, 1, 0x8F, rm::ExceptionIllegalValue}},
        AnswerCase{"exceptionCode1", {.kind = Kind::Exception, .exceptionCode = 1}, ReadContacts,
                   {0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 1}},
        AnswerCase{"exceptionCode11", {.kind = Kind::Exception, .exceptionCode = 11}, ReadContacts,
                   {0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 11}},
        AnswerCase{"exceptionCode12", {.kind = Kind::Exception, .exceptionCode = 12}, ReadContacts,
                   {0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 12}},
        AnswerCase{"exceptionCode255", {.kind = Kind::Exception, .exceptionCode = 255}, ReadContacts,
                   {0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 255}},
        AnswerCase{"exceptionCode0", {.kind = Kind::Exception, .exceptionCode = 0}, ReadContacts,
                   {0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 0}},
        AnswerCase{"busy", {.kind = Kind::Busy}, ReadContacts, {0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 6}},
        AnswerCase{"noAnswer", {.kind = Kind::NoAnswer}, ReadContacts, ContactsAnswer, false},
        AnswerCase{"dropMidAnswer", {.kind = Kind::DropMidAnswer}, ReadContacts,
                   {0x12, 0x34, 0, 0, 0}, true, true},
        AnswerCase{"malformedReadIsAByteShort", {.kind = Kind::Malformed}, ReadContacts,
                   {0x12, 0x34, 0, 0, 0, 4, 1, 4, 1, 0}},
        AnswerCase{"malformedWriteHasAnotherProtocol",
                   {.kind = Kind::Malformed},
                   {0, 3, 0, 0, 0, 6, 1, 5, 0, 1, 0xFF, 0},
                   {0, 3, 1, 1, 0, 6, 1, 5, 0, 1, 0xFF, 0}},
        AnswerCase{"wrongTransactionId", {.kind = Kind::WrongTransactionId}, ReadContacts,
                   {0x12, 0x35, 0, 0, 0, 5, 1, 4, 2, 0, 5}},
        AnswerCase{"faultOnAnotherFunctionLeavesThisOne",
                   {.kind = Kind::Busy, .functionCode = 1},
                   ReadContacts,
                   ContactsAnswer},
        AnswerCase{"otherProtocol", {}, {0, 1, 0, 1, 0, 6, 1, 4, 0, 16, 0, 1}, {}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes at the edges of their quantities and byte counts, by function:
// FC 15 at most 1968 coils, FC 16 at most 123 registers (what a request of
// 253 PDU bytes carries), a byte count that disagrees with the quantity, and
// FC 05's two values. The quantity is judged before the addresses, so a
// write too big for any table is 03, one that fits a frame but not the
// table 02.
struct WriteEdge {
    // Ends up in the test's name through the suite's name generator, so it may hold only letters,
    // digits and underscores and must be unique within the suite.
    const char* name;
    std::uint8_t function;
    int address;
    int quantity;   // FC 05: the value
    int byteCount;  // -1: the one the quantity needs; FC 05: unused
    int exception;  // 0: carried out, the PDU's first five bytes echoed
};

void PrintTo(const WriteEdge& c, std::ostream* os) { *os << c.name; }

// Builds the PDU first, because the frame's length field depends on its size. Every function
// starts with the same five bytes; FC 05 stops there, with its value in the place of the quantity,
// while FC 15 and 16 add a byte count and that many data bytes.
Bytes writeRequest(const WriteEdge& c) {
    const auto hi = [](int v) { return std::uint8_t(v >> 8); };
    const auto lo = [](int v) { return std::uint8_t(v & 0xFF); };
    Bytes pdu = {c.function, hi(c.address), lo(c.address), hi(c.quantity), lo(c.quantity)};
    if (c.function != 0x05) {
        // Coils are packed eight to a byte, rounded up: 4 coils need 1 byte, 1968 need 246 and
        // 1969 need 247. A register takes two bytes.
        const int needed = c.function == 0x0F ? (c.quantity + 7) / 8 : 2 * c.quantity;
        // Only a negative count means "work it out", since 0 is a case of its own
        // (coilsByteCountNoneForOne). The data inserted below follows this count and not the
        // quantity, so the frame's length stays consistent and the disagreement with the quantity
        // is the one thing wrong with it.
        const int count = c.byteCount < 0 ? needed : c.byteCount;
        pdu.push_back(std::uint8_t(count));
        pdu.insert(pdu.end(), std::size_t(count), std::uint8_t(0));  // relays off, channels code 0
    }
    // The length field counts the unit byte as well as the PDU, hence the + 1. For one coil the
    // PDU is 5 + 1 + 1 = 7 bytes and the field says 8.
    Bytes frame = {0, 0x21, 0, 0, hi(int(pdu.size()) + 1), lo(int(pdu.size()) + 1), 1};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

class SimWriteEdge : public ::testing::TestWithParam<WriteEdge> {};

TEST_P(SimWriteEdge, answersTheExceptionOfItsQuantity) {
    const WriteEdge& c = GetParam();
    const Bytes request = writeRequest(c);
    // The largest row, 1969 coils, makes 7 + 6 + 247 = 260 bytes. A longer request would never
    // reach handleRequest over a connection, so a row that makes one is a mistake in the table.
    ASSERT_LE(request.size(), modbus::MaxFrameLength) << "a frame the link carries";
    RegisterModel model;
    FaultInjector faults;
    const SimReply reply = handleRequest(model, faults, request);
    // The 12 bytes of an echo are the 7 header bytes and the PDU's first five. Each request has at
    // least that many, FC 05 exactly that many, so the range stays inside it.
    const Bytes expected = c.exception ? Bytes{0, 0x21, 0, 0, 0, 3, 1, std::uint8_t(c.function | 0x80),
                                               std::uint8_t(c.exception)}
                                       : Bytes(request.begin(), request.begin() + 12);
    Bytes echoed = expected;
    // The copied header still holds the request's length, 8 for a write of one coil, while the
    // answer leaves out byte count and data. For FC 05 the length is 6 already and nothing
    // changes.
    if (!c.exception)
        echoed[4] = 0, echoed[5] = 6;  // the echo's own length: unit, function, address, quantity
    EXPECT_EQ(reply.bytes, echoed);
    EXPECT_TRUE(reply.send);
}

// Each limit has a row on either side of it. 1968 coils pass the quantity check and fail on the
// table with 02, while 1969 fail on the quantity with 03. Likewise 123 registers give 02 and 124
// give 03. The single writes at coil 3 and register 7 are carried out. For FC 05 just 0xFF00 and
// 0x0000 are accepted; 0xFF01 shows that the low byte is looked at too.
INSTANTIATE_TEST_SUITE_P(
    Quantities, SimWriteEdge,
    ::testing::Values(
        WriteEdge{"coilsOne", 0x0F, 3, 1, -1, 0},
        WriteEdge{"coilsAllFour", 0x0F, 0, 4, -1, 0},
        WriteEdge{"coilsNone", 0x0F, 0, 0, -1, rm::ExceptionIllegalValue},
        WriteEdge{"coilsTheMostBeyondTheTable", 0x0F, 0, 1968, -1, rm::ExceptionIllegalAddress},
        WriteEdge{"coilsOneBeyondTheMost", 0x0F, 0, 1969, -1, rm::ExceptionIllegalValue},
        WriteEdge{"coilsByteCountOneOver", 0x0F, 0, 4, 2, rm::ExceptionIllegalValue},
        WriteEdge{"coilsByteCountNoneForOne", 0x0F, 0, 1, 0, rm::ExceptionIllegalValue},
        WriteEdge{"registersOne", 0x10, 7, 1, -1, 0},
        WriteEdge{"registersAllEightChannels", 0x10, 0, 8, -1, 0},
        WriteEdge{"registersNone", 0x10, 0, 0, -1, rm::ExceptionIllegalValue},
        WriteEdge{"registersTheMostBeyondTheTable", 0x10, 0, 123, -1, rm::ExceptionIllegalAddress},
        // 124 registers need 248 bytes, beyond a frame: only a byte count that disagrees fits.
        WriteEdge{"registersOneBeyondTheMost", 0x10, 0, 124, 246, rm::ExceptionIllegalValue},
        WriteEdge{"registersByteCountOdd", 0x10, 0, 1, 1, rm::ExceptionIllegalValue},
        WriteEdge{"registersByteCountShort", 0x10, 0, 2, 2, rm::ExceptionIllegalValue},
        WriteEdge{"coilOn", 0x05, 0, 0xFF00, -1, 0},
        WriteEdge{"coilOff", 0x05, 3, 0x0000, -1, 0},
        WriteEdge{"coilValue0001", 0x05, 0, 0x0001, -1, rm::ExceptionIllegalValue},
        WriteEdge{"coilValue00FF", 0x05, 0, 0x00FF, -1, rm::ExceptionIllegalValue},
        WriteEdge{"coilValueFFFF", 0x05, 0, 0xFFFF, -1, rm::ExceptionIllegalValue},
        WriteEdge{"coilValueFF01", 0x05, 0, 0xFF01, -1, rm::ExceptionIllegalValue}),
    [](const auto& info) { return std::string(info.param.name); });

// An FC 16 of 124 registers with its true byte count is longer than any
// frame: the link cuts it as malformed and closes, with no answer.
TEST(SimWriteEdgeFrame, registersBeyondAFrameAreMalformed) {
    // The name stays empty because this case is never registered in a suite. The -1 asks for the
    // true byte count, 248, which makes the frame 7 + 6 + 248 = 261 bytes.
    WriteEdge c{"", 0x10, 0, 124, -1, 0};
    Bytes request = writeRequest(c);
    ASSERT_GT(request.size(), modbus::MaxFrameLength);
    RequestBuffer in;
    // The buffer's free space may be smaller than the request, and copying all of it would then
    // run past the end. What fits includes the header, whose length field of 255 already announces
    // too much.
    const std::size_t n = std::min(request.size(), in.space().size());
    std::copy_n(request.begin(), n, in.space().begin());
    // Bytes written into space() count only once received() is told how many there are, so this
    // comes before front().
    in.received(n);
    EXPECT_EQ(in.front(), RequestBuffer::Front::Malformed);
}

// A fault limited to a function and a number of times is used up by matching requests alone: with
// two Busy for FC 4, a request of FC 1 in between costs nothing, and the third FC 4 is answered
// normally.
TEST(SimFaultCount, lastsItsTimesOnItsFunctionOnly) {
    FaultInjector faults;
    faults.set({.kind = Kind::Busy, .times = 2, .functionCode = 4});
    EXPECT_EQ(faults.take(1).kind, Kind::None) << "another function does not use one up";
    EXPECT_EQ(faults.take(4).kind, Kind::Busy);
    EXPECT_EQ(faults.take(4).kind, Kind::Busy);
    EXPECT_EQ(faults.take(4).kind, Kind::None);
}

TEST(SimFaultKinds, everyKindHasItsName) {
    // "?" is what a kind without a name would give. A kind added to AllFaultKinds but not named
    // fails here.
    for (const Kind k : AllFaultKinds)
        EXPECT_STRNE(faultName(k), "?");
}

struct RangeCase {
    const char* name;
    // In these rows bit 0 chooses the bipolar range: 0x0700 stays at or above 0 V, 0x0701 goes
    // below. -1 has that bit set too, but means that the channel is not measured.
    std::int16_t code;
    bool negative;  // the channel swings below 0 V
    bool positive;  // and above
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class SimRange : public ::testing::TestWithParam<RangeCase> {};

// An unfixed channel over two minutes of its slow swing: within its range,
// and below 0 V exactly when the range bit says -2.5 to +2.5 V.
TEST_P(SimRange, movingValueSwingsWithinItsRange) {
    const RangeCase& c = GetParam();
    RegisterModel model;
    // Starting at 0 makes the sign checks below work: a channel that never goes below 0 V leaves
    // `lo` at 0, and one that is not measured has to leave both at 0. The extremes are taken over
    // all channels together.
    std::int32_t lo = 0, hi = 0;
    for (int ch = 0; ch < rm::AnalogChannels; ++ch) {
        // Without a fixed value the channel moves by itself, which is what is measured here.
        model.setAnalogValue(ch, std::nullopt);
        model.setChannelCode(ch, c.code);
        for (int ms = 0; ms <= 120'000; ms += 250) {
            // The elapsed time is passed in, so two minutes of swing, 481 samples a channel, take
            // no waiting.
            const std::int32_t v = model.analogValueAfter(ch, std::chrono::milliseconds(ms));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // -1 is no range, so its floor is given as 0 here and not looked up from the code.
    EXPECT_GE(lo, c.code == -1 ? 0 : rm::rangeMinMicrovolts(c.code));
    EXPECT_LE(hi, rm::RangeMaxMicrovolts);
    EXPECT_EQ(lo < 0, c.negative) << "lowest " << lo;
    EXPECT_EQ(hi > 0, c.positive) << "highest " << hi;
}

INSTANTIATE_TEST_SUITE_P(Codes, SimRange,
                         ::testing::Values(RangeCase{"unipolar15Hz", 0x0000, false, true},
                                           RangeCase{"unipolar101Hz", 0x0700, false, true},
                                           RangeCase{"bipolar15Hz", 0x0001, true, true},
                                           RangeCase{"bipolar188Hz", 0x0101, true, true},
                                           RangeCase{"bipolar101Hz", 0x0701, true, true},
                                           RangeCase{"notMeasured", -1, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
