#pragma once

// Modbus/TCP framing as the simulator reads requests and writes answers:
// the MBAP header (transaction id, protocol identifier 0, length, unit
// identifier) before a PDU. The one place that knows the header's layout.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvex {

inline constexpr std::size_t MbapHeaderLength = 7;  // including the unit identifier
inline constexpr std::size_t MaxRequestLength = 260;  // an ADU; no answer is longer either

// The whole length of the request that `header` (MbapHeaderLength bytes)
// starts, or 0 when no request starts so: a protocol identifier other than
// 0, or a length field that leaves no function code or exceeds an ADU.
std::size_t requestLength(const std::uint8_t* header);

// Builds the answer to one request: the request's transaction id and unit
// identifier, then the PDU as it is put; frame() fills in the length field.
class AnswerWriter {
public:
    explicit AnswerWriter(const std::uint8_t* request);

    AnswerWriter& put8(int byte);  // the low 8 bits
    AnswerWriter& put16(int word);  // the low 16 bits, high byte first
    AnswerWriter& put(std::span<const std::uint8_t> bytes);
    // The whole frame; the writer is left empty.
    std::vector<std::uint8_t> frame();

private:
    std::vector<std::uint8_t> bytes_;
};

// The exception answer with `code` to `request` (its header and function
// code). The function byte is the request's with the exception flag set;
// for a function code of 0x80 or more, which already has it, that is the
// request's own.
std::vector<std::uint8_t> exceptionFrame(const std::uint8_t* request, int code);

}  // namespace talvex
