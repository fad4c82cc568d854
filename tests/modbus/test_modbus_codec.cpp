// The Modbus/TCP codec on its own: the request frames, the answer check
// (every field of a frame that does not belong to the request makes the
// answer malformed), the framing of a stream on either side, and the
// answers a server builds.

#include "modbus/Answer.h"
#include "modbus/Mbap.h"
#include "modbus/Request.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

using namespace talvex;
using Bytes = std::vector<std::uint8_t>;
using Kind = ModbusAnswer::Kind;

namespace {

// Two different bytes, so an answer with the id's bytes swapped can be told from a correct one.
// The answers below spell the id out as 0x12, 0x34 and have to change along with it.
constexpr std::uint16_t Tid = 0x1234;

// Eight registers, the quantity 0x0008 that the answer to WriteCodes echoes. The values themselves
// occur in no expected answer, because that echo carries only the start address and the quantity.
const std::array<std::uint16_t, 8> Codes = {0x0001, 0x0100, 0x0701, 0xFFFF, 0, 0, 0, 0x0200};

// One value for each request the answers below are written for: a read, whose answer has a byte
// count and data, and three writes, whose answers are twelve-byte echoes. The case tables hold
// this small key, and request() and correctAnswer() turn it into the two sides of one exchange.
enum class Req { ReadImage, WriteCoilOn, WriteCommand, WriteCodes };

// The arguments here and the bytes in correctAnswer() describe the same exchange and must be
// changed together: unit 1, nineteen registers from address 0, coil 2 on, register 8 set to 1,
// eight registers from address 0.
ModbusRequest request(Req r) {
    switch (r) {
    case Req::ReadImage: return ModbusRequest::readInputRegisters(1, 0, 19);
    case Req::WriteCoilOn: return ModbusRequest::writeCoil(1, 2, true);
    case Req::WriteCommand: return ModbusRequest::writeRegister(1, 8, 1);
    case Req::WriteCodes: return ModbusRequest::writeRegisters(1, 0, Codes);
    }
    // Reached only with a value outside the enumeration; it gives the function a result on every
    // path.
    return {};
}

// The registers a correct image answer carries: register i holds 0x0100 * i + 0x0F - i.
std::uint16_t imageRegister(int i) { return std::uint16_t(0x0100 * i + 0x0F - i); }

// Rewrites the length field, high byte first, as the number of bytes after the first six, that is
// the unit and what follows it. The 47-byte image answer gives 41, so 0x00 and 0x29. Edits that
// change the size of a frame call it so that a stale length is not what gets the answer refused.
// The frame must have at least six bytes: with fewer the subtraction wraps and the writes fall
// outside a frame too short to hold them.
void fixLength(Bytes& b) {
    const std::size_t n = b.size() - 6;
    b[4] = std::uint8_t(n >> 8);
    b[5] = std::uint8_t(n);
}

// A correct answer to the request, written out byte by byte.
Bytes correctAnswer(Req r) {
    switch (r) {
    case Req::ReadImage: {
        // The length 0x29 is 41: unit, function code and byte count make 3, and nineteen registers
        // of two bytes make 38. With the six bytes before the unit the frame has 47.
        Bytes b = {0x12, 0x34, 0x00, 0x00, 0x00, 0x29, 0x01, 0x04, 38};
        // High byte first. Register 1 is 0x010E and register 18 is 0x11FD; both bytes change from
        // one register to the next, so a shifted or byte-swapped decoding shows up.
        for (int i = 0; i < 19; ++i) {
            b.push_back(std::uint8_t(imageRegister(i) >> 8));
            b.push_back(std::uint8_t(imageRegister(i)));
        }
        return b;
    }
    // The echo of a coil write repeats address and value, and "on" is 0xFF00 on the wire.
    case Req::WriteCoilOn: return {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x02, 0xFF, 0x00};
    case Req::WriteCommand: return {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x08, 0x00, 0x01};
    // Unlike the two single writes, this answer ends with the quantity, 8, and does not repeat the
    // values written.
    case Req::WriteCodes: return {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x10, 0x00, 0x00, 0x00, 0x08};
    }
    return {};
}

// Takes the plain function code and sets the exception flag itself: 0x04 goes out as 0x84. The
// length is 3 for unit, function and code. The id and unit are those of the requests above, so the
// frame belongs to the request as long as the function does.
Bytes exceptionAnswer(int function, int code) {
    return {0x12, 0x34, 0x00, 0x00, 0x00, 0x03, 0x01, std::uint8_t(function | 0x80), std::uint8_t(code)};
}

// Judges the frame as the answer to the request sent under Tid, so a frame with another id counts
// as foreign.
ModbusAnswer check(Req r, const Bytes& frame) { return checkAnswer(request(r), Tid, frame); }

// Compares whole frames, so a wrong byte order, length or value encoding fails the row. The ids
// include 0x0000, 0x8000 and 0xFFFF, which have to go out unchanged like any other.
TEST(ModbusRequestFrame, carriesTransactionIdLengthUnitAndPdu) {
    struct Case {
        const char* name;
        ModbusRequest request;
        std::uint16_t tid;
        Bytes wire;
    };
    // The fixed-size requests have length 6: unit, function, address and one more 16-bit field.
    // The row with two codes has 0x0B, that is 11: those six, a byte count of 4 and four data
    // bytes.
    const Case cases[] = {
        {"readImage", ModbusRequest::readInputRegisters(1, 0, 19), 0x0102,
         {0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x13}},
        {"readInfo", ModbusRequest::readInputRegisters(1, 100, 96), 0xFFFF,
         {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x64, 0x00, 0x60}},
        {"coilOn", ModbusRequest::writeCoil(1, 3, true), 0x0001,
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x03, 0xFF, 0x00}},
        {"coilOff", ModbusRequest::writeCoil(1, 0, false), 0x8000,
         {0x80, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00}},
        {"command", ModbusRequest::writeRegister(1, 8, 1), 0x0000,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x08, 0x00, 0x01}},
        {"twoCodes", ModbusRequest::writeRegisters(1, 0, std::array<std::uint16_t, 2>{0x0701, 0xFFFF}), 0x00AB,
         {0x00, 0xAB, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x07, 0x01, 0xFF, 0xFF}},
        {"otherUnit", ModbusRequest::readInputRegisters(255, 18, 1), 0x0010,
         {0x00, 0x10, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x04, 0x00, 0x12, 0x00, 0x01}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requestFrame(c.request, c.tid), c.wire) << c.name;
}

// isRead() and mayRepeat() are separate questions, and the coil write is where they part: it is no
// read, yet setting a coil to the same value again leaves it as it was. Both kinds of register
// write answer no to each.
TEST(ModbusRequestFrame, readsAndCoilsSetToAValueMayBeRepeated) {
    EXPECT_TRUE(request(Req::ReadImage).isRead());
    EXPECT_FALSE(request(Req::WriteCoilOn).isRead());
    EXPECT_FALSE(request(Req::WriteCommand).isRead());
    EXPECT_FALSE(request(Req::WriteCodes).isRead());
    EXPECT_TRUE(request(Req::ReadImage).mayRepeat());
    EXPECT_TRUE(request(Req::WriteCoilOn).mayRepeat());
    EXPECT_FALSE(request(Req::WriteCommand).mayRepeat());
    EXPECT_FALSE(request(Req::WriteCodes).mayRepeat());
}

TEST(ModbusAnswerCheck, aCorrectReadGivesEveryRegisterAskedFor) {
    const ModbusAnswer a = check(Req::ReadImage, correctAnswer(Req::ReadImage));
    ASSERT_EQ(a.kind, Kind::Values);
    // The size has to be settled before the loop indexes the registers, hence an assertion that
    // ends the test.
    ASSERT_EQ(a.registers.size(), 19u);
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(a.registers[std::size_t(i)], imageRegister(i)) << "register " << i;
}

TEST(ModbusAnswerCheck, aCorrectWriteEchoIsTaken) {
    for (Req r : {Req::WriteCoilOn, Req::WriteCommand, Req::WriteCodes}) {
        const ModbusAnswer a = check(r, correctAnswer(r));
        // Kind::Values means that the answer was taken, not that it carries data: an accepted
        // write has this kind with no registers.
        EXPECT_EQ(a.kind, Kind::Values) << int(r);
        EXPECT_TRUE(a.registers.empty());
    }
}

// One deviation from a correct answer and the verdict expected for it. The edit receives the
// correct answer to req, so whatever it leaves alone still fits the request.
struct EditCase {
    const char* name;
    Req req;
    std::function<void(Bytes&)> edit;
    Kind kind;
    // The code carried by an exception answer that was taken, and 0 for a malformed one, even when
    // the frame held a code.
    int exceptionCode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class ModbusAnswerEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ModbusAnswerEdit, isJudgedByEveryField) {
    const EditCase& c = GetParam();
    // Built anew for each case, so no edit sees the traces of another.
    Bytes frame = correctAnswer(c.req);
    c.edit(frame);
    const ModbusAnswer a = check(c.req, frame);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.exceptionCode, c.exceptionCode);
    if (a.kind != Kind::Values) {
        EXPECT_TRUE(a.registers.empty()) << "nothing is decoded from an answer that is not taken";
    }
}

// An edit that drops the correct answer and puts a fixed frame in its place. The lambda keeps its
// own copy of the bytes, because the argument is gone by the time the case runs.
auto replaceWith(Bytes bytes) {
    return [bytes](Bytes& b) { b = bytes; };
}

// Offsets in a frame: 0 and 1 transaction id, 2 and 3 protocol, 4 and 5 length, 6 unit, 7
// function, 8 onward the body. Where an edit resizes the frame and then calls fixLength, only the
// body is left to give it away: byteCountTwoShort has a count of 36, 45 bytes and a length of 39,
// which agree with each other but hold eighteen registers where nineteen were asked for. An
// exception is taken with codes such as 0x01 and 0xFF, but code 0 makes it malformed.
const EditCase EditCases[] = {
    // MBAP header
    {"transactionIdNext", Req::ReadImage, [](Bytes& b) { b[1] = 0x35; }, Kind::Malformed, 0},
    {"transactionIdPrevious", Req::ReadImage, [](Bytes& b) { b[1] = 0x33; }, Kind::Malformed, 0},
    {"transactionIdSwapped", Req::ReadImage, [](Bytes& b) { std::swap(b[0], b[1]); }, Kind::Malformed, 0},
    {"transactionIdZero", Req::WriteCoilOn, [](Bytes& b) { b[0] = b[1] = 0; }, Kind::Malformed, 0},
    {"protocol0001", Req::ReadImage, [](Bytes& b) { b[3] = 0x01; }, Kind::Malformed, 0},
    {"protocol0100", Req::ReadImage, [](Bytes& b) { b[2] = 0x01; }, Kind::Malformed, 0},
    {"protocolFFFF", Req::WriteCommand, [](Bytes& b) { b[2] = b[3] = 0xFF; }, Kind::Malformed, 0},
    {"length3", Req::ReadImage, [](Bytes& b) { b[4] = 0, b[5] = 3; }, Kind::Malformed, 0},
    {"lengthFFFF", Req::ReadImage, [](Bytes& b) { b[4] = b[5] = 0xFF; }, Kind::Malformed, 0},
    {"lengthZero", Req::WriteCoilOn, [](Bytes& b) { b[5] = 0; }, Kind::Malformed, 0},
    {"lengthOneShort", Req::WriteCodes, [](Bytes& b) { b[5] -= 1; }, Kind::Malformed, 0},
    {"lengthOneLong", Req::ReadImage, [](Bytes& b) { b[5] += 1; }, Kind::Malformed, 0},
    {"lengthHighByte", Req::ReadImage, [](Bytes& b) { b[4] = 0x01; }, Kind::Malformed, 0},
    {"unit2", Req::ReadImage, [](Bytes& b) { b[6] = 2; }, Kind::Malformed, 0},
    {"unit0", Req::ReadImage, [](Bytes& b) { b[6] = 0; }, Kind::Malformed, 0},
    {"unit255", Req::ReadImage, [](Bytes& b) { b[6] = 255; }, Kind::Malformed, 0},
    {"unit255Write", Req::WriteCodes, [](Bytes& b) { b[6] = 255; }, Kind::Malformed, 0},
    // Whole frame
    {"empty", Req::ReadImage, replaceWith({}), Kind::Malformed, 0},
    {"headerOnly", Req::ReadImage, [](Bytes& b) { b.resize(7); }, Kind::Malformed, 0},
    {"trailingBytes", Req::ReadImage, [](Bytes& b) { b.push_back(0), b.push_back(0), fixLength(b); }, Kind::Malformed, 0},
    {"trailingByteWrite", Req::WriteCoilOn, [](Bytes& b) { b.push_back(0), fixLength(b); }, Kind::Malformed, 0},
    // Function code
    {"functionReadHolding", Req::ReadImage, [](Bytes& b) { b[7] = 0x03; }, Kind::Malformed, 0},
    {"functionOfAnotherWrite", Req::WriteCoilOn, [](Bytes& b) { b[7] = 0x06; }, Kind::Malformed, 0},
    {"functionUnknown", Req::WriteCommand, [](Bytes& b) { b[7] = 0x2B; }, Kind::Malformed, 0},
    // Byte count of a read
    {"byteCountTwoShort", Req::ReadImage, [](Bytes& b) { b[8] = 36, b.resize(b.size() - 2), fixLength(b); },
     Kind::Malformed, 0},
    {"byteCountOneShort", Req::ReadImage, [](Bytes& b) { b[8] = 37, b.pop_back(), fixLength(b); }, Kind::Malformed, 0},
    {"byteCountTwoLong", Req::ReadImage, [](Bytes& b) { b[8] = 40, b.push_back(0), b.push_back(0), fixLength(b); },
     Kind::Malformed, 0},
    {"byteCountLiesAboutTheData", Req::ReadImage, [](Bytes& b) { b[8] = 40; }, Kind::Malformed, 0},
    {"byteCountZero", Req::ReadImage, [](Bytes& b) { b[8] = 0, b.resize(9), fixLength(b); }, Kind::Malformed, 0},
    {"byteCountMissing", Req::ReadImage, [](Bytes& b) { b.resize(8), fixLength(b); }, Kind::Malformed, 0},
    {"byteCountBeyondAnyFrame", Req::ReadImage, [](Bytes& b) { b[8] = 0xFF; }, Kind::Malformed, 0},
    // Echo of a write
    {"coilAddressEcho", Req::WriteCoilOn, [](Bytes& b) { b[9] = 0x03; }, Kind::Malformed, 0},
    {"coilValueEcho", Req::WriteCoilOn, [](Bytes& b) { b[10] = 0x00; }, Kind::Malformed, 0},
    {"commandValueEcho", Req::WriteCommand, [](Bytes& b) { b[11] = 0x02; }, Kind::Malformed, 0},
    {"commandAddressEcho", Req::WriteCommand, [](Bytes& b) { b[8] = 0x01; }, Kind::Malformed, 0},
    {"codesQuantityEcho", Req::WriteCodes, [](Bytes& b) { b[11] = 0x07; }, Kind::Malformed, 0},
    {"codesAddressEcho", Req::WriteCodes, [](Bytes& b) { b[9] = 0x01; }, Kind::Malformed, 0},
    {"codesEchoCut", Req::WriteCodes, [](Bytes& b) { b.pop_back(), fixLength(b); }, Kind::Malformed, 0},
    {"coilUnit2", Req::WriteCoilOn, [](Bytes& b) { b[6] = 2; }, Kind::Malformed, 0},
    {"commandProtocol0100", Req::WriteCommand, [](Bytes& b) { b[2] = 1; }, Kind::Malformed, 0},
    {"codesLength3", Req::WriteCodes, [](Bytes& b) { b[5] = 3; }, Kind::Malformed, 0},
    // Exceptions
    {"exception01", Req::ReadImage, replaceWith(exceptionAnswer(0x04, 0x01)), Kind::Exception, 0x01},
    {"exception06Command", Req::WriteCommand, replaceWith(exceptionAnswer(0x06, 0x06)), Kind::Exception, 0x06},
    {"exception0BCodes", Req::WriteCodes, replaceWith(exceptionAnswer(0x10, 0x0B)), Kind::Exception, 0x0B},
    {"exceptionFF", Req::WriteCoilOn, replaceWith(exceptionAnswer(0x05, 0xFF)), Kind::Exception, 0xFF},
    {"exception00", Req::ReadImage, replaceWith(exceptionAnswer(0x04, 0x00)), Kind::Malformed, 0},
    {"coilException00", Req::WriteCoilOn, replaceWith(exceptionAnswer(0x05, 0x00)), Kind::Malformed, 0},
    {"commandException00", Req::WriteCommand, replaceWith(exceptionAnswer(0x06, 0x00)), Kind::Malformed, 0},
    {"exceptionOfAnotherFunction", Req::ReadImage, replaceWith(exceptionAnswer(0x03, 0x02)), Kind::Malformed, 0},
    {"exceptionWithoutCode", Req::ReadImage,
     [](Bytes& b) { b = exceptionAnswer(0x04, 0x02), b.pop_back(), fixLength(b); }, Kind::Malformed, 0},
    {"exceptionWithTrailingByte", Req::ReadImage,
     [](Bytes& b) { b = exceptionAnswer(0x04, 0x02), b.push_back(0), fixLength(b); }, Kind::Malformed, 0},
    {"exceptionLength2", Req::ReadImage, [](Bytes& b) { b = exceptionAnswer(0x04, 0x02), b[5] = 2; }, Kind::Malformed,
     0},
    {"exceptionUnit2", Req::ReadImage, [](Bytes& b) { b = exceptionAnswer(0x04, 0x02), b[6] = 2; }, Kind::Malformed, 0},
    {"exceptionTransactionId", Req::WriteCommand, [](Bytes& b) { b = exceptionAnswer(0x06, 0x06), b[0] = 0; },
     Kind::Malformed, 0},
    {"exceptionProtocol0100", Req::WriteCommand, [](Bytes& b) { b = exceptionAnswer(0x06, 0x06), b[2] = 1; },
     Kind::Malformed, 0},
};

// The case name becomes the last part of the test's name, so names in the table must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Edits, ModbusAnswerEdit, ::testing::ValuesIn(EditCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Any cut of a correct answer, and any other value of a header byte or of
// the function code, is not an answer to the request.
TEST(ModbusAnswerCheck, everyCutAndEveryHeaderByteChangeIsMalformed) {
    for (Req r : {Req::ReadImage, Req::WriteCoilOn, Req::WriteCommand, Req::WriteCodes}) {
        const Bytes good = correctAnswer(r);
        // Stops before the full size, since the whole frame is a correct answer; n = 0 checks the
        // empty one. The length field is left as it was.
        for (std::size_t n = 0; n < good.size(); ++n)
            EXPECT_EQ(check(r, Bytes(good.begin(), good.begin() + std::ptrdiff_t(n))).kind, Kind::Malformed)
                << "request " << int(r) << ", first " << n << " bytes";
        // Offsets 0 to 7 are the seven header bytes and the function code. Offset 7 also meets the
        // function's own exception code, such as 0x84 for the read, which is refused here because
        // the frame is longer than the nine bytes of an exception.
        for (std::size_t at = 0; at < 8; ++at)
            for (int value = 0; value < 256; ++value) {
                // The byte's own value would leave the correct answer, which is taken.
                if (value == good[at])
                    continue;
                // A fresh copy for each value, so the frame differs from the correct one in
                // exactly one byte.
                Bytes bad = good;
                bad[at] = std::uint8_t(value);
                EXPECT_EQ(check(r, bad).kind, Kind::Malformed) << "request " << int(r) << ", byte " << at << " = " << value;
            }
    }
}

// How much of the stream the link reads as the answer, from its first bytes.
struct SizeCase {
    const char* name;
    Req req;
    // The bytes received so far; there may be fewer than the answer has, or more.
    Bytes head;
    // The size of the whole frame, header included, or 0 while the head is too short to tell.
    std::size_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ModbusAnswerSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ModbusAnswerSize, isJudgedFromTheFirstBytes) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(answerSize(request(c.req), c.head), c.size);
}

// The first n bytes of the correct answer; n must not exceed its size, 47 for the read and 12 for
// the writes.
Bytes first(Req r, std::size_t n) {
    const Bytes b = correctAnswer(r);
    return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n));
}

// Takes the frame by value, so the caller's is untouched. The offset must lie inside it.
Bytes withByte(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

// A read is sized by its byte count, 9 + 38 = 47, and not by the length field: with the count set
// to 2 the size is 11, although the field still says 41. A count of 251 gives 260, the largest
// frame; 252 would pass it, so the size is just the 9 bytes up to the count. A foreign function
// code likewise ends the answer at its 8 bytes. The rows with a zeroed header show that the
// flagged function code alone makes the size 9.
INSTANTIATE_TEST_SUITE_P(
    Heads, ModbusAnswerSize,
    ::testing::Values(SizeCase{"nothing", Req::ReadImage, {}, 0}, SizeCase{"headerOnly", Req::ReadImage, first(Req::ReadImage, 7), 0},
                      SizeCase{"readWithoutByteCount", Req::ReadImage, first(Req::ReadImage, 8), 0},
                      SizeCase{"readByItsByteCount", Req::ReadImage, first(Req::ReadImage, 9), 47},
                      SizeCase{"readByteCountOverTheLengthField", Req::ReadImage,
                               withByte(first(Req::ReadImage, 9), 8, 2), 11},
                      SizeCase{"readLargestFrame", Req::ReadImage, withByte(first(Req::ReadImage, 9), 8, 251), 260},
                      SizeCase{"readBeyondTheLargestFrame", Req::ReadImage,
                               withByte(first(Req::ReadImage, 9), 8, 252), 9},
                      SizeCase{"readAnswerOfAnotherFunction", Req::ReadImage,
                               withByte(first(Req::ReadImage, 8), 7, 0x03), 8},
                      SizeCase{"readException", Req::ReadImage, withByte(Bytes(8, 0), 7, 0x84), 9},
                      SizeCase{"writeEcho", Req::WriteCoilOn, first(Req::WriteCoilOn, 8), 12},
                      SizeCase{"writeEchoOfAnotherWrite", Req::WriteCoilOn, withByte(first(Req::WriteCoilOn, 8), 7, 0x06), 8},
                      SizeCase{"codesEcho", Req::WriteCodes, first(Req::WriteCodes, 8), 12},
                      SizeCase{"codesException", Req::WriteCodes, withByte(Bytes(8, 0), 7, 0x90), 9},
                      SizeCase{"moreBytesThanTheAnswer", Req::WriteCommand,
                               [] { Bytes b = correctAnswer(Req::WriteCommand); b.resize(20, 0xAA); return b; }(), 12}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever part of an answer the control would take has come, the size is
// either not known yet or exactly that answer's: the link never stops
// short of it nor waits beyond it.
TEST(ModbusAnswerSize, ofEveryHeadOfATakenAnswerIsThatAnswer) {
    for (Req r : {Req::ReadImage, Req::WriteCoilOn, Req::WriteCommand, Req::WriteCodes}) {
        const ModbusRequest req = request(r);
        // Both kinds of answer that can be taken: the regular one and an exception to the same
        // function.
        for (const Bytes& whole : {correctAnswer(r), exceptionAnswer(req.function(), 0x06)}) {
            // Secures the premise of the test: a frame that was refused would say nothing about
            // the sizes of accepted ones.
            ASSERT_NE(check(r, whole).kind, Kind::Malformed);
            for (std::size_t n = 0; n <= whole.size(); ++n) {
                const std::size_t size = answerSize(req, std::span(whole).first(n));
                EXPECT_TRUE(size == 0 || size == whole.size())
                    << "request " << int(r) << ", first " << n << " bytes: " << size;
                // From nine bytes on, 0 is no longer accepted. The ninth byte is the byte count of
                // a read, the last thing needed to size one.
                if (n > 8) {
                    EXPECT_EQ(size, whole.size()) << "request " << int(r) << ", first " << n << " bytes";
                }
            }
        }
    }
}

// How a server cuts its input: the length from the header alone, whatever
// follows it.
struct RequestLengthCase {
    const char* name;
    Bytes head;
    // Three outcomes: no value when the header cannot begin a request, 0 while fewer than seven
    // bytes have come, and otherwise the size of the whole frame, header included.
    std::optional<std::size_t> length;
};

void PrintTo(const RequestLengthCase& c, std::ostream* os) { *os << c.name; }

class ModbusRequestLength : public ::testing::TestWithParam<RequestLengthCase> {};

TEST_P(ModbusRequestLength, isJudgedFromTheHeader) {
    const RequestLengthCase& c = GetParam();
    EXPECT_EQ(modbus::requestLength(c.head), c.length);
    // isRequestFrame() is expected to hold exactly when the length is known and equals the bytes
    // given. Twelve bytes of a read pass, the same read with three more bytes does not. The test
    // against 0 is needed for the empty head, where length and size are both 0.
    const bool whole = c.length && *c.length != 0 && *c.length == c.head.size();
    EXPECT_EQ(modbus::isRequestFrame(c.head), whole);
}

// The size is the length field plus the six bytes before the unit: 6 gives 12, and 0xFE gives 260,
// the largest frame. 0xFF would give 261 and is refused. At the lower end a field of 2, unit and
// function code, gives 8, while 1 leaves no room for a function code and is refused. A protocol id
// other than 0 is refused too, in either of its bytes.
INSTANTIATE_TEST_SUITE_P(
    Heads, ModbusRequestLength,
    ::testing::Values(
        RequestLengthCase{"nothing", {}, 0}, RequestLengthCase{"sixBytes", {0, 1, 0, 0, 0, 6}, 0},
        RequestLengthCase{"headerOfARead", {0, 1, 0, 0, 0, 6, 1}, 12},
        RequestLengthCase{"wholeRead", {0, 1, 0, 0, 0, 6, 1, 4, 0, 16, 0, 1}, 12},
        RequestLengthCase{"readAndMore", {0, 1, 0, 0, 0, 6, 1, 4, 0, 16, 0, 1, 0, 2, 0}, 12},
        RequestLengthCase{"lengthFieldBeyondTheFrame", {0, 1, 0, 0, 0, 9, 1, 4, 0, 16, 0, 1}, 15},
        RequestLengthCase{"functionCodeOnly", {0, 9, 0, 0, 0, 2, 1, 0x11}, 8},
        RequestLengthCase{"largestFrame", {0, 1, 0, 0, 0x00, 0xFE, 1}, 260},
        RequestLengthCase{"beyondTheLargestFrame", {0, 1, 0, 0, 0x00, 0xFF, 1}, std::nullopt},
        RequestLengthCase{"lengthFFFF", {0, 1, 0, 0, 0xFF, 0xFF, 1}, std::nullopt},
        RequestLengthCase{"headerOnly", {0, 1, 0, 0, 0, 1, 1}, std::nullopt},
        RequestLengthCase{"lengthZero", {0, 1, 0, 0, 0, 0, 1}, std::nullopt},
        RequestLengthCase{"otherProtocol", {0, 1, 0, 1, 0, 6, 1, 4, 0, 16, 0, 1}, std::nullopt},
        RequestLengthCase{"protocol0100", {0, 1, 1, 0, 0, 6, 1}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The exception answer a server gives to a request: its transaction id and
// unit, the function code with the exception flag, the code.
struct ExceptionFrameCase {
    const char* name;
    Bytes request;
    // Goes into the last byte as it is. Even 0 is written, though checkAnswer treats an exception
    // with code 0 as malformed.
    int code;
    Bytes answer;
};

void PrintTo(const ExceptionFrameCase& c, std::ostream* os) { *os << c.name; }

class ModbusExceptionFrame : public ::testing::TestWithParam<ExceptionFrameCase> {};

TEST_P(ModbusExceptionFrame, isTheRequestsHeaderWithTheFlaggedFunction) {
    const ExceptionFrameCase& c = GetParam();
    EXPECT_EQ(exceptionFrame(c.request, c.code), c.answer);
}

// The flag is set, not added: 0x04 becomes 0x84, while 0x83 stays 0x83, where adding 0x80 would
// overflow the byte to 0x03. The length becomes 3 whatever the request had, for example 11 in the
// register write, and the unit is copied, as the row with unit 7 shows.
INSTANTIATE_TEST_SUITE_P(
    Frames, ModbusExceptionFrame,
    ::testing::Values(
        ExceptionFrameCase{"read", {0x12, 0x34, 0, 0, 0, 6, 1, 4, 0, 16, 0, 1}, 2, {0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 2}},
        ExceptionFrameCase{"writeRegistersBusy",
                           {0, 8, 0, 0, 0, 11, 1, 0x10, 0, 0, 0, 2, 4, 0, 1, 1, 0},
                           6,
                           {0, 8, 0, 0, 0, 3, 1, 0x90, 6}},
        ExceptionFrameCase{"otherUnit", {0, 1, 0, 0, 0, 6, 7, 4, 0, 16, 0, 1}, 0x0B, {0, 1, 0, 0, 0, 3, 7, 0x84, 0x0B}},
        ExceptionFrameCase{"functionWithExceptionFlagKeepsItsCode", {0, 7, 0, 0, 0, 2, 1, 0x83}, 1,
                           {0, 7, 0, 0, 0, 3, 1, 0x83, 1}},
        ExceptionFrameCase{"functionFF", {0, 8, 0, 0, 0, 2, 1, 0xFF}, 1, {0, 8, 0, 0, 0, 3, 1, 0xFF, 1}},
        ExceptionFrameCase{"function80", {0, 8, 0, 0, 0, 2, 0xFF, 0x80}, 1, {0, 8, 0, 0, 0, 3, 0xFF, 0x80, 1}},
        ExceptionFrameCase{"code0", {0, 1, 0, 0, 0, 2, 1, 0x2B}, 0, {0, 1, 0, 0, 0, 3, 1, 0xAB, 0}},
        ExceptionFrameCase{"code255", {0, 1, 0, 0, 0, 2, 1, 0x2B}, 255, {0, 1, 0, 0, 0, 3, 1, 0xAB, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

// A server's answer and the client's check agree: what AnswerWriter builds
// for a request frame is the answer checkAnswer takes.
TEST(ModbusAnswerWriter, buildsTheAnswerTheClientTakes) {
    const ModbusRequest read = request(Req::ReadImage);
    const Bytes frame = requestFrame(read, Tid);
    // The writer is given the request frame and takes the id and unit of the answer from it. The
    // test supplies only what follows the header; the length in the finished frame is the writer's
    // work.
    AnswerWriter out(frame);
    // 38 is the byte count, two for each of the nineteen registers put next.
    out.put8(read.function()).put8(38);
    for (int i = 0; i < 19; ++i)
        out.put16(imageRegister(i));
    const Bytes answer = out.frame();
    EXPECT_EQ(answer, correctAnswer(Req::ReadImage));
    EXPECT_EQ(check(Req::ReadImage, answer).kind, Kind::Values);
    // Closes the circle: the size the client would read from the stream is exactly what the server
    // built.
    EXPECT_EQ(answerSize(read, answer), answer.size());

    const ModbusRequest write = request(Req::WriteCodes);
    const Bytes writeFrame = requestFrame(write, Tid);
    // The first five bytes of the request's PDU are function code, start address and quantity,
    // here 0x10, 0x0000 and 0x0008. That is the whole echo; the byte count and values after them
    // must stay out.
    const Bytes echo = AnswerWriter(writeFrame).put(modbus::pdu(writeFrame).first(5)).frame();
    EXPECT_EQ(echo, correctAnswer(Req::WriteCodes));
    EXPECT_EQ(check(Req::WriteCodes, exceptionFrame(writeFrame, 6)).kind, Kind::Exception);
}

TEST(ModbusHeader, isReadAndWrittenFieldByField) {
    // Seven different header bytes, so a field read from the wrong place or with its bytes swapped
    // gives another value. The eighth byte is a one-byte PDU.
    Bytes frame = {0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0x05, 0x2B};
    const std::optional<modbus::Header> h = modbus::header(frame);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->transactionId, 0xABCD);
    EXPECT_EQ(h->protocolId, 0x0102);
    EXPECT_EQ(h->length, 0x0304);
    EXPECT_EQ(h->unit, 0x05);
    // Six bytes lack the unit, so there is no header to give.
    EXPECT_FALSE(modbus::header(std::span(frame).first(6)));
    // Writes the fields as given, including a length of 0xFFFF that does not fit this frame, and
    // leaves the byte after the header alone.
    modbus::putHeader(frame, {0x0102, 0, 0xFFFF, 0xFF});
    EXPECT_EQ(frame, (Bytes{0x01, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x2B}));
    // Replaces that length by the true one: eight bytes less the first six make 2.
    modbus::fitLength(frame);
    EXPECT_EQ(frame, (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 0xFF, 0x2B}));
    EXPECT_EQ(modbus::pdu(frame).size(), 1u);
    // A frame that ends with its header has an empty PDU.
    EXPECT_TRUE(modbus::pdu(std::span(frame).first(7)).empty());
}

}  // namespace
