#pragma once

// Odd units that every driver of the unit engine must read alike: what the
// simulator does wrong, and what a first operation against it ends in, in
// the unit control's words (its error; 0: read) and the exporter's (its
// result label).

#include "core/UnitError.h"
#include "sim/FaultInjection.h"

#include <QtGlobal>

#include <array>

namespace talvex::oddunits {

struct OddUnit {
    const char* name;
    SimFault::Kind fault;
    qint32 error;
    const char* result;
};

inline constexpr std::array<OddUnit, 12> Table = {{
    {"strayBytesAfterTheAnswer", SimFault::Kind::StrayBytes, 0, "ok"},
    {"closeAfterEveryAnswer", SimFault::Kind::CloseAfterAnswer, 0, "ok"},
    {"resetAfterEveryAnswer", SimFault::Kind::ResetAfterAnswer, 0, "ok"},
    {"resetInsteadOfAnAnswer", SimFault::Kind::ResetWithoutAnswer, err::Closed, "closed"},
    {"closeInsteadOfAnAnswer", SimFault::Kind::CloseWithoutAnswer, err::Closed, "closed"},
    {"closeDuringTheAnswer", SimFault::Kind::DropMidAnswer, err::LinkLost, "closed"},
    {"halfAFrameThenSilence", SimFault::Kind::HalfAnswer, err::Timeout, "timeout"},
    {"aByteAtATime", SimFault::Kind::Trickle, 0, "ok"},
    {"silent", SimFault::Kind::NoAnswer, err::Timeout, "timeout"},
    {"foreignTransactionId", SimFault::Kind::WrongTransactionId, err::BadResponse, "bad_answer"},
    {"foreignProtocolId", SimFault::Kind::WrongProtocolId, err::BadResponse, "bad_answer"},
    {"busy", SimFault::Kind::Busy, err::UnitException, "busy"},
}};

// The fault as the tables mean it: for every request, a trickle of 1 ms.
inline SimFault faultOf(const OddUnit& u) {
    SimFault f;
    f.kind = u.fault;
    f.trickleMs = 1;
    return f;
}

// TimeOut for every driver: a trickled identification (201 bytes) fits well.
inline constexpr qint32 TimeoutMs = 1500;
// Operations made against each unit: the first, and what it left behind.
inline constexpr int Operations = 3;

}  // namespace talvex::oddunits
