/*
 * Measures request frames from their header and builds answers in a byte buffer that opens with a
 * header of length 0, patched once the PDU is complete.
 */
#include "sim/ModbusFrame.h"

#include <utility>

namespace talvex {

namespace {
int u16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
}  // namespace

std::size_t requestLength(const std::uint8_t* header) {
    const int protocol = u16(header + 2);
    const int length = u16(header + 4);
    // The 6 bytes before the unit identifier are not counted by the field, so 2 to 254 pass, for
    // frames of 8 to 260 bytes.
    if (protocol != 0 || length < 2 || std::size_t(length) + 6 > MaxRequestLength)
        return 0;
    return std::size_t(length) + 6;
}

AnswerWriter::AnswerWriter(const std::uint8_t* request) {
    bytes_.reserve(MaxRequestLength);
    bytes_.assign({request[0], request[1], 0, 0, 0, 0, request[MbapHeaderLength - 1]});
}

AnswerWriter& AnswerWriter::put8(int byte) {
    bytes_.push_back(std::uint8_t(byte));
    return *this;
}

AnswerWriter& AnswerWriter::put16(int word) { return put8(word >> 8).put8(word); }

AnswerWriter& AnswerWriter::put(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<std::uint8_t> AnswerWriter::frame() {
    // The length field counts the unit identifier and the PDU.
    const std::size_t length = bytes_.size() - (MbapHeaderLength - 1);
    bytes_[4] = std::uint8_t(length >> 8);
    bytes_[5] = std::uint8_t(length);
    // The header leaves with the bytes, so another answer needs a new writer.
    return std::exchange(bytes_, {});
}

std::vector<std::uint8_t> exceptionFrame(const std::uint8_t* request, int code) {
    // Function 0x03 is answered as 0x83; the 9-byte frame gets length 3.
    return AnswerWriter(request).put8(request[MbapHeaderLength] | 0x80).put8(code).frame();
}

}  // namespace talvex
