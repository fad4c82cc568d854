/*
 * Builds Modbus TCP requests and judges the answers to them, on byte buffers alone. The factories
 * fill a PDU, and requestFrame puts the MBAP header before it. On the way back answerSize tells
 * from the first bytes how long the frame will be, and checkAnswer compares the whole frame with
 * the request before it decodes anything. Both sides of the exchange rely on put16 and get16 for
 * the byte order.
 */
#include "device/ModbusAnswer.h"

#include <modbus/modbus.h>

#include <algorithm>

namespace talvex {

namespace {

constexpr std::size_t HeaderLength = 7;  // MBAP header, the unit identifier included

// Modbus sends the high byte first: 500 becomes 0x01 0xF4. Bits above the lower 16 are dropped.
void put16(std::vector<std::uint8_t>& out, int value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The caller must have checked that at + 1 lies inside the span; nothing is checked here.
int get16(std::span<const std::uint8_t> bytes, std::size_t at) { return (bytes[at] << 8) | bytes[at + 1]; }

// A default ModbusAnswer already has the kind Malformed.
ModbusAnswer malformed() { return {}; }

ModbusRequest readRegisters(int function, int unit, int address, int count) {
    ModbusRequest r{static_cast<std::uint8_t>(unit), {static_cast<std::uint8_t>(function)}};
    put16(r.pdu, address);
    put16(r.pdu, count);
    return r;
}

}  // namespace

ModbusRequest ModbusRequest::readInputRegisters(int unit, int address, int count) {
    return readRegisters(MODBUS_FC_READ_INPUT_REGISTERS, unit, address, count);
}

ModbusRequest ModbusRequest::readHoldingRegisters(int unit, int address, int count) {
    return readRegisters(MODBUS_FC_READ_HOLDING_REGISTERS, unit, address, count);
}

ModbusRequest ModbusRequest::writeCoil(int unit, int address, bool on) {
    ModbusRequest r{static_cast<std::uint8_t>(unit), {MODBUS_FC_WRITE_SINGLE_COIL}};
    put16(r.pdu, address);
    // Modbus defines just these two values for a single coil, so 1 would not do for on.
    put16(r.pdu, on ? 0xFF00 : 0x0000);
    return r;
}

ModbusRequest ModbusRequest::writeRegister(int unit, int address, std::uint16_t value) {
    ModbusRequest r{static_cast<std::uint8_t>(unit), {MODBUS_FC_WRITE_SINGLE_REGISTER}};
    put16(r.pdu, address);
    put16(r.pdu, value);
    return r;
}

ModbusRequest ModbusRequest::writeRegisters(int unit, int address, std::span<const std::uint16_t> values) {
    ModbusRequest r{static_cast<std::uint8_t>(unit), {MODBUS_FC_WRITE_MULTIPLE_REGISTERS}};
    put16(r.pdu, address);
    put16(r.pdu, int(values.size()));
    // The byte count is a single byte, so it holds for up to 127 registers (254 bytes).
    r.pdu.push_back(static_cast<std::uint8_t>(2 * values.size()));
    for (const std::uint16_t v : values)
        put16(r.pdu, v);
    return r;
}

bool ModbusRequest::isRead() const {
    return function() == MODBUS_FC_READ_INPUT_REGISTERS || function() == MODBUS_FC_READ_HOLDING_REGISTERS;
}

std::vector<std::uint8_t> requestFrame(const ModbusRequest& request, std::uint16_t tid) {
    std::vector<std::uint8_t> frame;
    frame.reserve(HeaderLength + request.pdu.size());
    put16(frame, tid);
    put16(frame, 0);
    // The length field counts the unit identifier as well as the PDU: a read request with its
    // 5-byte PDU gives 6, in a frame of 12 bytes.
    put16(frame, int(request.pdu.size() + 1));
    frame.push_back(request.unit);
    frame.insert(frame.end(), request.pdu.begin(), request.pdu.end());
    return frame;
}

ModbusAnswer checkAnswer(const ModbusRequest& request, std::uint16_t tid, std::span<const std::uint8_t> frame) {
    const std::span<const std::uint8_t> req(request.pdu);
    // Five request bytes cover the count at offset 3 and the echo comparison below; the eighth
    // frame byte makes pdu[0] readable.
    if (req.size() < 5 || frame.size() < HeaderLength + 1)
        return malformed();
    // The length field leaves out itself and the four bytes before it, six in all: an answer with
    // two registers is 13 bytes long and must say 7.
    if (get16(frame, 0) != tid || get16(frame, 2) != 0 || std::size_t(get16(frame, 4)) != frame.size() - 6 ||
        frame[6] != request.unit)
        return malformed();
    const auto pdu = frame.subspan(HeaderLength);
    const int function = req[0];

    if (pdu[0] == (function | 0x80)) {
        // The size is tested first so that pdu[1] exists when it is read.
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
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS: {
        const int count = get16(req, 3);
        // For two registers the byte count must be 4 and the PDU 6 bytes. A request for 128 or
        // more never matches, as one byte cannot hold 256.
        if (pdu.size() < 2 || pdu[1] != 2 * count || pdu.size() != 2 + std::size_t(pdu[1]))
            return malformed();
        ModbusAnswer a;
        a.kind = ModbusAnswer::Kind::Values;
        a.registers.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i)
            a.registers.push_back(static_cast<std::uint16_t>(get16(pdu, 2 + 2 * std::size_t(i))));
        return a;
    }
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        // The answer echoes the request's first five bytes: function code,
        // address, and the value (single writes) or the quantity (multiple).
        if (pdu.size() != 5 || !std::equal(pdu.begin(), pdu.end(), req.begin(), req.begin() + 5))
            return malformed();
        return {ModbusAnswer::Kind::Values, 0, {}};
    default:
        return malformed();
    }
}

std::size_t answerSize(const ModbusRequest& request, std::span<const std::uint8_t> head) {
    constexpr std::size_t FunctionAt = HeaderLength, ByteCountAt = HeaderLength + 1;
    // The function code is the eighth byte, so seven bytes or fewer decide nothing.
    if (head.size() <= FunctionAt)
        return 0;
    const int function = request.function();
    if (head[FunctionAt] == (function | 0x80))
        return HeaderLength + 2;  // function code and exception code
    if (head[FunctionAt] != function)
        return head.size();
    if (!request.isRead())
        return HeaderLength + 5;  // the echo: function code, address, value or quantity
    if (head.size() <= ByteCountAt)
        return 0;
    // The byte count sits at offset 8 and the data follows it: two registers give 9 + 4 = 13
    // bytes.
    const std::size_t size = ByteCountAt + 1 + head[ByteCountAt];
    return size <= MODBUS_TCP_MAX_ADU_LENGTH ? size : head.size();
}

}  // namespace talvex
