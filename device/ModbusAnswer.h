#pragma once

// The requests the unit control sends and the one check every answer passes
// before the control takes anything from it. Plain C++ without I/O, so that
// it can be tested and fuzzed on its own; ModbusLink puts them on the socket.

#include <cstddef>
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
};

// The request as it goes on the wire under transaction id `tid`: the MBAP
// header (transaction id, protocol identifier 0, length, unit) and the PDU.
std::vector<std::uint8_t> requestFrame(const ModbusRequest& request, std::uint16_t tid);

struct ModbusAnswer {
    enum class Kind {
        Values,     // the answer the request asked for
        Exception,  // a Modbus exception, exceptionCode 1 to 255
        Malformed,  // anything else: not an answer to this request
    };
    Kind kind = Kind::Malformed;
    int exceptionCode = 0;
    // A register read: the registers, exactly as many as asked for.
    std::vector<std::uint16_t> registers;
};

// Checks one whole answer frame (MBAP header and PDU, as received) against
// the request sent under `tid`, and decodes it. Every field must match:
// transaction id, protocol identifier 0, a length field that counts exactly
// the bytes after it, the request's unit identifier, its function code (or
// that code + 0x80 with an exception code other than 0 in a 9-byte frame),
// a byte count of two per register asked for, and for a write the echo of
// address and value or quantity.
ModbusAnswer checkAnswer(const ModbusRequest& request, std::uint16_t tid, std::span<const std::uint8_t> frame);

// How many bytes the answer to `request` takes, judged from the bytes
// received so far (`head`) as libmodbus frames an answer: by its function
// code and, for a read, its byte count; the length field is left to
// checkAnswer. 0 while `head` is too short to tell. A head that starts no
// answer to the request (another function code, a byte count beyond the
// largest frame) gives head.size(): nothing more is waited for, and
// checkAnswer refuses what came.
std::size_t answerSize(const ModbusRequest& request, std::span<const std::uint8_t> head);

}  // namespace talvex
