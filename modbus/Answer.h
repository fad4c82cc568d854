#pragma once

// Answers: on the client's side framed in a stream and checked against the
// request they answer; on the server's side built.

#include "modbus/Request.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvex {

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
// received so far (`head`): by its function code and, for a read, its byte
// count; the length field is left to checkAnswer. 0 while `head` is too
// short to tell. A head that starts no answer to the request (another
// function code, a byte count beyond the largest frame) gives head.size():
// nothing more is to be waited for, and checkAnswer refuses what came.
std::size_t answerSize(const ModbusRequest& request, std::span<const std::uint8_t> head);

// Builds a server's answer to one request frame: the request's transaction
// id and unit identifier, then the PDU as it is put; frame() fills in the
// length field.
class AnswerWriter {
public:
    // `request` holds at least the MBAP header.
    explicit AnswerWriter(std::span<const std::uint8_t> request);

    AnswerWriter& put8(int byte);   // the low 8 bits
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
std::vector<std::uint8_t> exceptionFrame(std::span<const std::uint8_t> request, int code);

}  // namespace talvex
