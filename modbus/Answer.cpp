/*
 * Tells a client how many bytes an answer takes and whether it fits its request, and builds a
 * server's answers. answerSize judges a partial stream by function code and byte count alone, so a
 * frame it measures can still be refused by checkAnswer, which compares every field with the
 * request before decoding registers. On the server side, AnswerWriter starts from the request's
 * header, gathers the PDU, and sets the length only in frame(), once the size is known.
 */
#include "modbus/Answer.h"

#include "modbus/Mbap.h"

#include <algorithm>
#include <utility>

namespace talvex {

using modbus::get16;

namespace {
ModbusAnswer malformed() { return {}; }
}  // namespace

ModbusAnswer checkAnswer(const ModbusRequest& request, std::uint16_t tid, std::span<const std::uint8_t> frame) {
    const std::span<const std::uint8_t> req(request.pdu);
    const auto h = modbus::header(frame);
    // Five bytes are a function code and two 16-bit fields; reading the count at 3 and comparing
    // the echo below rely on them. The frame needs one PDU byte for pdu[0].
    if (req.size() < 5 || !h || frame.size() < modbus::HeaderLength + 1)
        return malformed();
    if (h->transactionId != tid || h->protocolId != 0 || h->length + std::size_t(6) != frame.size() ||
        h->unit != request.unit)
        return malformed();
    const auto pdu = modbus::pdu(frame);
    const int function = req[0];

    if (pdu[0] == (function | modbus::ExceptionFlag)) {
        if (pdu.size() != 2 || pdu[1] == 0)
            return malformed();
        ModbusAnswer a;
        a.kind = ModbusAnswer::Kind::Exception;
        a.exceptionCode = pdu[1];
        return a;
    }
    if (pdu[0] != function)
        return malformed();

    switch (function) {
    case modbus::ReadHoldingRegisters:
    case modbus::ReadInputRegisters: {
        const int count = get16(req, 3);
        // For 19 registers the byte count must be 38 and the PDU 40 bytes. A count above 127 can
        // never match, since twice that exceeds one byte.
        if (pdu.size() < 2 || pdu[1] != 2 * count || pdu.size() != 2 + std::size_t(pdu[1]))
            return malformed();
        ModbusAnswer a;
        a.kind = ModbusAnswer::Kind::Values;
        a.registers.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i)
            a.registers.push_back(static_cast<std::uint16_t>(get16(pdu, 2 + 2 * std::size_t(i))));
        return a;
    }
    case modbus::WriteSingleCoil:
    case modbus::WriteSingleRegister:
    case modbus::WriteMultipleCoils:
    case modbus::WriteMultipleRegisters:
        // The answer echoes the request's first five bytes: function code,
        // address, and the value (single writes) or the quantity (multiple).
        if (pdu.size() != 5 || !std::equal(pdu.begin(), pdu.end(), req.begin(), req.begin() + 5))
            return malformed();
        // An accepted write is also Values, with no registers.
        return {ModbusAnswer::Kind::Values, 0, {}};
    default:
        return malformed();
    }
}

std::size_t answerSize(const ModbusRequest& request, std::span<const std::uint8_t> head) {
    constexpr std::size_t FunctionAt = modbus::HeaderLength, ByteCountAt = modbus::HeaderLength + 1;
    if (head.size() <= FunctionAt)
        return 0;
    const int function = request.function();
    if (head[FunctionAt] == (function | modbus::ExceptionFlag))
        return modbus::HeaderLength + 2;  // function code and exception code
    // Returning what has come ends the wait; 0 would ask for more bytes.
    if (head[FunctionAt] != function)
        return head.size();
    if (!request.isRead())
        return modbus::HeaderLength + 5;  // the echo: function code, address, value or quantity
    if (head.size() <= ByteCountAt)
        return 0;
    // A byte count of 38 gives 9 + 38 = 47 bytes; 251 gives 260, the largest accepted.
    const std::size_t size = ByteCountAt + 1 + head[ByteCountAt];
    return size <= modbus::MaxFrameLength ? size : head.size();
}

AnswerWriter::AnswerWriter(std::span<const std::uint8_t> request) {
    bytes_.reserve(modbus::MaxFrameLength);
    bytes_.resize(modbus::HeaderLength);
    const modbus::Header h = *modbus::header(request);
    // The length stays 0 until frame() is called.
    modbus::putHeader(bytes_, {h.transactionId, 0, 0, h.unit});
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
    modbus::fitLength(bytes_);
    // This takes the header away too, so each answer needs a new writer: fitLength must have a
    // header to write into.
    return std::exchange(bytes_, {});
}

std::vector<std::uint8_t> exceptionFrame(std::span<const std::uint8_t> request, int code) {
    // Function 0x04 is answered with 0x84. The request must hold its function code, as pdu()[0] is
    // read unchecked.
    return AnswerWriter(request).put8(modbus::pdu(request)[0] | modbus::ExceptionFlag).put8(code).frame();
}

}  // namespace talvex
