#pragma once

// The requests a client sends, as PDUs and as whole frames.

#include <cstdint>
#include <span>
#include <vector>

namespace talvex {

// One request: the unit identifier and the PDU (function code first).
struct ModbusRequest {
    std::uint8_t unit = 0;
    std::vector<std::uint8_t> pdu;

    static ModbusRequest readInputRegisters(int unit, int address, int count);
    static ModbusRequest readHoldingRegisters(int unit, int address, int count);
    static ModbusRequest writeCoil(int unit, int address, bool on);
    static ModbusRequest writeRegister(int unit, int address, std::uint16_t value);
    static ModbusRequest writeRegisters(int unit, int address, std::span<const std::uint16_t> values);

    int function() const { return pdu.empty() ? 0 : pdu[0]; }
    // A read changes nothing on the unit, so it may be sent again.
    bool isRead() const;
    // Sent twice, it leaves the unit as once: a read, or a coil set to a
    // value. A register write may be a command, which would run twice.
    bool mayRepeat() const;
};

// The request as it goes on the wire under transaction id `tid`: the MBAP
// header (transaction id, protocol identifier 0, length, unit) and the PDU.
std::vector<std::uint8_t> requestFrame(const ModbusRequest& request, std::uint16_t tid);

}  // namespace talvex
