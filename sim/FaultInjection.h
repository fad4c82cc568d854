#pragma once

// The faults the simulator injects into its answers, for tests: which
// request gets one (by count and function code), and what it does to the
// answer. handleRequest() is the whole path from a request frame to what
// the server sends, for the server and for the fuzzer alike.

#include "sim/RegisterModel.h"
#include "sim/SimServer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace talvex {

struct SimFault {
    enum class Kind {
        None,
        NoAnswer,            // read the request, never answer, keep the link
        LateAnswer,          // answer after lateMs (after the client's timeout)
        DropMidAnswer,       // send the first bytes of the answer, then close
        Malformed,           // an answer libmodbus rejects (bad byte count or protocol id)
        WrongTransactionId,  // the right answer under another transaction id
        Busy,                // exception 06 instead of doing the request
        Exception,           // exception `exceptionCode` instead of doing the request
        CloseAfterAnswer,    // the answer, then close the link
        CloseWithoutAnswer,  // read the request, close the link without doing it
        StrayBytes,          // the answer and two stray bytes after it, in one write
        ResetWithoutAnswer,  // read the request, reset the link (RST) without doing it
        ResetAfterAnswer,    // the answer, then reset the link (RST)
        HalfAnswer,          // the first half of the answer, then silence on an open link
        Trickle,             // the answer a byte at a time, trickleMs apart
        WrongProtocolId,     // the right answer under protocol identifier 1
        Rewrite,             // the answer as `rewrite` edits it; last, see AllFaultKinds
    };
    Kind kind = Kind::None;
    int times = -1;           // how many requests get it, then back to normal; -1 = all
    int functionCode = 0;     // only requests with this function code; 0 = all
    int lateMs = 0;           // LateAnswer: added to the answer delay
    int exceptionCode = 0x04; // Exception: the code answered, 0 to 255
    // Trickle: the pause between two bytes; at 15 ms even the longest
    // frame (260 bytes) takes under 4 s, within a client's usual 5 s.
    int trickleMs = 15;
    // Rewrite: edits the whole answer frame (MBAP header and PDU) in place.
    std::function<void(std::vector<std::uint8_t>&)> rewrite = nullptr;
};

// Every kind but None and Rewrite (which needs its edit), for whoever wants to try them all.
inline constexpr std::array AllFaultKinds = {
    SimFault::Kind::NoAnswer,  SimFault::Kind::LateAnswer,         SimFault::Kind::DropMidAnswer,
    SimFault::Kind::Malformed, SimFault::Kind::WrongTransactionId, SimFault::Kind::Busy,
    SimFault::Kind::Exception, SimFault::Kind::CloseAfterAnswer, SimFault::Kind::CloseWithoutAnswer,
    SimFault::Kind::StrayBytes, SimFault::Kind::ResetWithoutAnswer, SimFault::Kind::ResetAfterAnswer,
    SimFault::Kind::HalfAnswer, SimFault::Kind::Trickle, SimFault::Kind::WrongProtocolId,
};

const char* faultName(SimFault::Kind kind);

// The fault in force; thread-safe.
class FaultInjector {
public:
    void set(const SimFault& fault);
    // The fault a request with function code fc gets (kind None: none),
    // counted against `times`.
    SimFault take(int fc);

private:
    std::mutex m_;
    SimFault fault_;
};

// One request frame (header included) to what the unit sends: the model's
// answer, or the fault's instead of it or done to it. An ill-formed frame
// (see modbus::isRequestFrame) closes the link without an answer. waitMs is the
// fault's only; the server adds the answer delay.
SimReply handleRequest(RegisterModel& model, FaultInjector& faults, std::span<const std::uint8_t> request);

}  // namespace talvex
