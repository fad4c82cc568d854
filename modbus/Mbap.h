#pragma once

// Modbus/TCP's application header (MBAP) before every PDU: transaction id,
// protocol identifier (0), a length field counting the bytes after it, and
// the unit identifier. The one place that knows its layout; everything else
// reads and writes frames through these functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvex::modbus {

inline constexpr std::size_t HeaderLength = 7;     // the unit identifier included
inline constexpr std::size_t MaxFrameLength = 260;  // a whole ADU, request or answer

// The function codes the unit control and the simulator speak.
enum Function : std::uint8_t {
    ReadCoils = 0x01,
    ReadDiscreteInputs = 0x02,
    ReadHoldingRegisters = 0x03,
    ReadInputRegisters = 0x04,
    WriteSingleCoil = 0x05,
    WriteSingleRegister = 0x06,
    WriteMultipleCoils = 0x0F,
    WriteMultipleRegisters = 0x10,
    ReportServerId = 0x11,
};
// Set in the function code of an exception answer.
inline constexpr int ExceptionFlag = 0x80;
// The exception codes the protocol names: 01 (illegal function) to 0B
// (gateway target failed to respond).
inline constexpr int LastNamedException = 0x0B;

// The largest quantities one request may carry.
inline constexpr int MaxReadBits = 2000;
inline constexpr int MaxReadRegisters = 125;
inline constexpr int MaxWriteBits = 1968;
inline constexpr int MaxWriteRegisters = 123;

bool isRead(int function);   // 01 to 04
bool isWrite(int function);  // 05, 06, 0F, 10

struct Header {
    std::uint16_t transactionId = 0;
    std::uint16_t protocolId = 0;
    std::uint16_t length = 0;  // the unit identifier and the PDU
    std::uint8_t unit = 0;
};

// The header at the start of `frame`; nullopt when fewer than HeaderLength
// bytes are there.
std::optional<Header> header(std::span<const std::uint8_t> frame);
// Writes `h` over the first HeaderLength bytes of `frame`, which must hold them.
void putHeader(std::span<std::uint8_t> frame, const Header& h);
// Sets the length field to count the bytes after it (frame.size() - 6,
// which must fit in 16 bits); the rest of the header is left as it is.
void fitLength(std::span<std::uint8_t> frame);
// The PDU after the header (function code first); empty when there is none.
std::span<const std::uint8_t> pdu(std::span<const std::uint8_t> frame);
// The same, to be edited in place.
std::span<std::uint8_t> editablePdu(std::span<std::uint8_t> frame);

// How long the request that a stream's first bytes (`head`) start is, as a
// server frames its input: 0 while fewer than HeaderLength bytes have come;
// nullopt when the header starts no request (a protocol identifier other
// than 0, a length field that leaves no function code or exceeds
// MaxFrameLength); else the whole frame's length, header included.
std::optional<std::size_t> requestLength(std::span<const std::uint8_t> head);

// Whether `frame` is one whole request as requestLength frames it.
bool isRequestFrame(std::span<const std::uint8_t> frame);

// A 16-bit big-endian field of a PDU or frame at `at` (at + 1 < bytes.size()).
int get16(std::span<const std::uint8_t> bytes, std::size_t at);
void put16(std::vector<std::uint8_t>& out, int value);  // the low 16 bits, high byte first

}  // namespace talvex::modbus
