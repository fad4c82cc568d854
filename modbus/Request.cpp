/*
 * Builds request PDUs field by field, big-endian, and wraps them in a header for sending. The
 * factory functions fill only the unit and PDU; the transaction id is given to requestFrame, so
 * one request can be framed again under another id. Ranges are not checked here: units are cut to
 * 8 bits, addresses and counts to 16.
 */
#include "modbus/Request.h"

#include "modbus/Mbap.h"

namespace talvex {

namespace {

ModbusRequest readRegisters(int function, int unit, int address, int count) {
    ModbusRequest r{static_cast<std::uint8_t>(unit), {static_cast<std::uint8_t>(function)}};
    modbus::put16(r.pdu, address);
    modbus::put16(r.pdu, count);
    return r;
}

}  // namespace

ModbusRequest ModbusRequest::readInputRegisters(int unit, int address, int count) {
    return readRegisters(modbus::ReadInputRegisters, unit, address, count);
}

ModbusRequest ModbusRequest::readHoldingRegisters(int unit, int address, int count) {
    return readRegisters(modbus::ReadHoldingRegisters, unit, address, count);
}

ModbusRequest ModbusRequest::writeCoil(int unit, int address, bool on) {
    ModbusRequest r{static_cast<std::uint8_t>(unit), {modbus::WriteSingleCoil}};
    modbus::put16(r.pdu, address);
    // The protocol writes a coil as 0xFF00 for on and 0x0000 for off, not as 1 and 0.
    modbus::put16(r.pdu, on ? 0xFF00 : 0x0000);
    return r;
}

ModbusRequest ModbusRequest::writeRegister(int unit, int address, std::uint16_t value) {
    ModbusRequest r{static_cast<std::uint8_t>(unit), {modbus::WriteSingleRegister}};
    modbus::put16(r.pdu, address);
    modbus::put16(r.pdu, value);
    return r;
}

ModbusRequest ModbusRequest::writeRegisters(int unit, int address, std::span<const std::uint16_t> values) {
    ModbusRequest r{static_cast<std::uint8_t>(unit), {modbus::WriteMultipleRegisters}};
    modbus::put16(r.pdu, address);
    modbus::put16(r.pdu, int(values.size()));
    // Eight values give a byte count of 16. It is a single byte, so callers must stay within
    // MaxWriteRegisters: 123 values give 246, but 128 would wrap to 0.
    r.pdu.push_back(static_cast<std::uint8_t>(2 * values.size()));
    for (const std::uint16_t v : values)
        modbus::put16(r.pdu, v);
    return r;
}

bool ModbusRequest::isRead() const {
    // Narrower than modbus::isRead, which also takes coil and discrete input reads; answers are
    // decoded as registers on this basis.
    return function() == modbus::ReadInputRegisters || function() == modbus::ReadHoldingRegisters;
}

bool ModbusRequest::mayRepeat() const { return isRead() || function() == modbus::WriteSingleCoil; }

std::vector<std::uint8_t> requestFrame(const ModbusRequest& request, std::uint16_t tid) {
    std::vector<std::uint8_t> frame(modbus::HeaderLength);
    frame.reserve(modbus::HeaderLength + request.pdu.size());
    frame.insert(frame.end(), request.pdu.begin(), request.pdu.end());
    // The added 1 counts the unit identifier: a 5-byte read PDU gives length 6 in a 12-byte frame.
    // The header overwrites the seven zero bytes placed first.
    modbus::putHeader(frame, {tid, 0, std::uint16_t(request.pdu.size() + 1), request.unit});
    return frame;
}

}  // namespace talvex
