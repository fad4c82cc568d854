// The simulator's answering path, request frame to what it sends, without
// sockets: exact frames for the register map's answers, exceptions and
// faults. How a frame is cut and how an exception frame is built are the
// codec's (tests/modbus).

#include "modbus/RegisterMap.h"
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

struct AnswerCase {
    const char* name;
    SimFault fault;
    Bytes request;
    Bytes answer;  // exactly what is sent
    bool send = true;
    bool closeAfter = false;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class SimAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SimAnswer, isExactlyTheFrame) {
    const AnswerCase& c = GetParam();
    RegisterModel model;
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
    return {0, tid, 0, 0, 0, 13, 1, 0x11, 10, 180, 0xFF, 'L', 'M', 'B', '3', '.', '1', '.', '6'};
}

// Read contact input register 16: 1 register, value 0b0101.
const Bytes ReadContacts = {0x12, 0x34, 0, 0, 0, 6, 1, 4, 0, 16, 0, 1};
const Bytes ContactsAnswer = {0x12, 0x34, 0, 0, 0, 5, 1, 4, 2, 0, 5};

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

TEST(SimFaultCount, lastsItsTimesOnItsFunctionOnly) {
    FaultInjector faults;
    faults.set({.kind = Kind::Busy, .times = 2, .functionCode = 4});
    EXPECT_EQ(faults.take(1).kind, Kind::None) << "another function does not use one up";
    EXPECT_EQ(faults.take(4).kind, Kind::Busy);
    EXPECT_EQ(faults.take(4).kind, Kind::Busy);
    EXPECT_EQ(faults.take(4).kind, Kind::None);
}

TEST(SimFaultKinds, everyKindHasItsName) {
    for (const Kind k : AllFaultKinds)
        EXPECT_STRNE(faultName(k), "?");
}

struct RangeCase {
    const char* name;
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
    std::int32_t lo = 0, hi = 0;
    for (int ch = 0; ch < rm::AnalogChannels; ++ch) {
        model.setAnalogValue(ch, std::nullopt);
        model.setChannelCode(ch, c.code);
        for (int ms = 0; ms <= 120'000; ms += 250) {
            const std::int32_t v = model.analogValueAfter(ch, std::chrono::milliseconds(ms));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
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
