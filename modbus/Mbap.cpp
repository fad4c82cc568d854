/*
 * Reads and writes the seven header bytes at fixed offsets and uses them to cut a stream into
 * request frames. Both directions share these offsets and the constant 6, the number of bytes the
 * length field leaves uncounted. header() and requestLength() check the size before reading, while
 * get16, putHeader and fitLength leave that to the caller.
 */
#include "modbus/Mbap.h"

namespace talvex::modbus {

namespace {
// Where the fields sit in the header.
constexpr std::size_t TransactionAt = 0, ProtocolAt = 2, LengthAt = 4, UnitAt = 6;
// The length field counts from the unit identifier on.
constexpr std::size_t Counted = UnitAt;

// Overwrites two bytes in place, where put16 appends them.
void set16(std::span<std::uint8_t> bytes, std::size_t at, int value) {
    bytes[at] = std::uint8_t((value >> 8) & 0xFF);
    bytes[at + 1] = std::uint8_t(value & 0xFF);
}
}  // namespace

bool isRead(int function) {
    return function == ReadCoils || function == ReadDiscreteInputs || function == ReadHoldingRegisters ||
           function == ReadInputRegisters;
}

bool isWrite(int function) {
    return function == WriteSingleCoil || function == WriteSingleRegister || function == WriteMultipleCoils ||
           function == WriteMultipleRegisters;
}

int get16(std::span<const std::uint8_t> bytes, std::size_t at) { return (bytes[at] << 8) | bytes[at + 1]; }

void put16(std::vector<std::uint8_t>& out, int value) {
    out.push_back(std::uint8_t((value >> 8) & 0xFF));
    out.push_back(std::uint8_t(value & 0xFF));
}

std::optional<Header> header(std::span<const std::uint8_t> frame) {
    if (frame.size() < HeaderLength)
        return std::nullopt;
    return Header{std::uint16_t(get16(frame, TransactionAt)), std::uint16_t(get16(frame, ProtocolAt)),
                  std::uint16_t(get16(frame, LengthAt)), frame[UnitAt]};
}

void putHeader(std::span<std::uint8_t> frame, const Header& h) {
    set16(frame, TransactionAt, h.transactionId);
    set16(frame, ProtocolAt, h.protocolId);
    set16(frame, LengthAt, h.length);
    frame[UnitAt] = h.unit;
}

// A 12-byte frame gets length 6. The frame must already hold its header, or the subtraction wraps
// and the write runs past the end.
void fitLength(std::span<std::uint8_t> frame) { set16(frame, LengthAt, int(frame.size() - Counted)); }

std::span<const std::uint8_t> pdu(std::span<const std::uint8_t> frame) {
    return frame.size() > HeaderLength ? frame.subspan(HeaderLength) : std::span<const std::uint8_t>();
}

std::span<std::uint8_t> editablePdu(std::span<std::uint8_t> frame) {
    return frame.size() > HeaderLength ? frame.subspan(HeaderLength) : std::span<std::uint8_t>();
}

std::optional<std::size_t> requestLength(std::span<const std::uint8_t> head) {
    const std::optional<Header> h = header(head);
    // 0 means wait for more bytes, unlike nullopt, which no further bytes can change.
    if (!h)
        return 0;
    // The length counts the unit identifier and at least a function code.
    if (h->protocolId != 0 || h->length < 2 || h->length + Counted > MaxFrameLength)
        return std::nullopt;
    // A length of 6 gives a 12-byte frame; the range accepted above is 2 to 254, so frames are 8
    // to 260 bytes.
    return h->length + Counted;
}

bool isRequestFrame(std::span<const std::uint8_t> frame) {
    const std::optional<std::size_t> length = requestLength(frame);
    // Testing for 0 keeps an empty frame, whose size is also 0, from passing as a request.
    return length && *length != 0 && *length == frame.size();
}

}  // namespace talvex::modbus
