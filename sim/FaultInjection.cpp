/*
 * Builds the simulator's reply to one request frame and distorts it as the configured fault says.
 * handleRequest() rejects what is not a request, takes a fault for the function code, gets an
 * exception frame or the model's answer, then alters its bytes or the delivery fields of SimReply.
 * Nothing is sent here: the caller acts on those fields. The fault and its remaining count sit
 * behind FaultInjector's mutex, so set() can replace them between requests.
 */
#include "sim/FaultInjection.h"

#include "modbus/RegisterMap.h"
#include "modbus/Answer.h"
#include "modbus/Mbap.h"

#include <algorithm>
#include <cstdio>

namespace talvex {

namespace rm = regmap;

// Has no default, so that compilers which warn about unhandled enumerators can point out a new
// kind; "?" is for a value outside the enum.
const char* faultName(SimFault::Kind kind) {
    switch (kind) {
    case SimFault::Kind::None: return "none";
    case SimFault::Kind::NoAnswer: return "no answer";
    case SimFault::Kind::LateAnswer: return "late answer";
    case SimFault::Kind::DropMidAnswer: return "drop mid-answer";
    case SimFault::Kind::Malformed: return "malformed";
    case SimFault::Kind::WrongTransactionId: return "wrong transaction id";
    case SimFault::Kind::Busy: return "busy";
    case SimFault::Kind::Exception: return "exception";
    case SimFault::Kind::CloseAfterAnswer: return "close after answer";
    case SimFault::Kind::CloseWithoutAnswer: return "close without answer";
    case SimFault::Kind::StrayBytes: return "stray bytes";
    case SimFault::Kind::ResetWithoutAnswer: return "reset without answer";
    case SimFault::Kind::ResetAfterAnswer: return "reset after answer";
    case SimFault::Kind::HalfAnswer: return "half answer";
    case SimFault::Kind::Trickle: return "trickle";
    case SimFault::Kind::WrongProtocolId: return "wrong protocol id";
    case SimFault::Kind::Rewrite: return "rewrite";
    }
    return "?";
}

// Replaces the remaining count along with the rest, so setting the same fault again starts it
// afresh.
void FaultInjector::set(const SimFault& fault) {
    std::lock_guard lock(m_);
    fault_ = fault;
}

SimFault FaultInjector::take(int fc) {
    std::lock_guard lock(m_);
    // A function code of 0 matches any request, and a request that does not match uses up none of
    // the count.
    if (fault_.kind == SimFault::Kind::None || fault_.times == 0 ||
        (fault_.functionCode != 0 && fault_.functionCode != fc))
        return {};
    // Copied before the count drops, so the last request due still gets the fault. With times = 2,
    // two requests get it and the kind then becomes None; a negative count never runs out.
    const SimFault taken = fault_;
    if (fault_.times > 0 && --fault_.times == 0)
        fault_.kind = SimFault::Kind::None;
    return taken;
}

namespace {

std::string hex2(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

}  // namespace

SimReply handleRequest(RegisterModel& model, FaultInjector& faults, std::span<const std::uint8_t> request) {
    SimReply out;
    // Checked before the function code is read and before a fault is taken, so a bad frame does
    // not use up the count.
    if (!modbus::isRequestFrame(request)) {
        out.send = false;
        out.closeAfter = true;
        out.note = "not a request, closing";
        return out;
    }
    const int fc = modbus::pdu(request)[0];
    const SimFault fault = faults.take(fc);
    // Returns before the model sees the request, so a write is not carried out. With NoAnswer, by
    // contrast, the model handles the request and only the reply is withheld.
    if (fault.kind == SimFault::Kind::CloseWithoutAnswer || fault.kind == SimFault::Kind::ResetWithoutAnswer) {
        out.send = false;
        out.closeAfter = true;
        out.reset = fault.kind == SimFault::Kind::ResetWithoutAnswer;
        out.note = std::string("[fault: ") + faultName(fault.kind) + "]";
        return out;
    }

    // Busy and Exception bypass the model too.
    if (fault.kind == SimFault::Kind::Busy)
        out.bytes = exceptionFrame(request, rm::ExceptionBusy);
    else if (fault.kind == SimFault::Kind::Exception)
        out.bytes = exceptionFrame(request, fault.exceptionCode);
    else
        out.bytes = *model.answer(request);
    auto& b = out.bytes;
    const auto pdu = modbus::editablePdu(b);
    const bool exception = (pdu[0] & modbus::ExceptionFlag) != 0;
    out.note = exception ? "exception " + hex2(pdu[1]) : "ok";
    // A copy: changes to it reach the frame only through putHeader().
    modbus::Header header = *modbus::header(b);

    switch (fault.kind) {
    case SimFault::Kind::NoAnswer:
        out.send = false;
        break;
    case SimFault::Kind::LateAnswer:
        out.waitMs = fault.lateMs;
        break;
    case SimFault::Kind::DropMidAnswer:
        // Half of 260 bytes is 130; the minimum of 1 means that something is always sent.
        b.resize(std::max<std::size_t>(1, b.size() / 2));
        out.closeAfter = true;
        break;
    case SimFault::Kind::Malformed:
        // Only a successful read has a byte count at pdu[1]: a count of 4 becomes 3 and the last
        // data byte goes. Other answers get a wrong protocol identifier instead.
        if (modbus::isRead(fc) && !exception && pdu[1] >= 1) {
            // A byte count one short of what was asked, with the frame
            // consistent with it.
            pdu[1] -= 1;
            b.pop_back();
            modbus::fitLength(b);
        } else {
            header.protocolId = 0x0101;  // other than 0
            modbus::putHeader(b, header);
        }
        break;
    case SimFault::Kind::WrongTransactionId:
        ++header.transactionId;
        modbus::putHeader(b, header);
        break;
    case SimFault::Kind::CloseAfterAnswer:
        out.closeAfter = true;
        break;
    case SimFault::Kind::StrayBytes:
        // The header's length is left alone, so these two bytes lie outside the frame.
        b.push_back(0x00);
        b.push_back(0xFF);
        break;
    case SimFault::Kind::ResetAfterAnswer:
        out.closeAfter = true;
        out.reset = true;
        break;
    case SimFault::Kind::HalfAnswer:
        // The same cut as DropMidAnswer, but without closeAfter the connection is not closed.
        b.resize(std::max<std::size_t>(1, b.size() / 2));
        break;
    case SimFault::Kind::Trickle:
        // A pause of 0 or less becomes 1 ms.
        out.byteByByteMs = std::max(1, fault.trickleMs);
        break;
    case SimFault::Kind::WrongProtocolId:
        header.protocolId = 1;
        modbus::putHeader(b, header);
        break;
    case SimFault::Kind::Rewrite:
        if (fault.rewrite)
            fault.rewrite(b);
        break;
    // These were dealt with above or change nothing; naming them keeps the switch complete.
    case SimFault::Kind::None:
    case SimFault::Kind::Busy:
    case SimFault::Kind::Exception:
    case SimFault::Kind::CloseWithoutAnswer:
    case SimFault::Kind::ResetWithoutAnswer:
        break;
    }
    // Appended to the outcome, giving notes such as "ok [fault: late answer]".
    if (fault.kind != SimFault::Kind::None)
        out.note += std::string(" [fault: ") + faultName(fault.kind) + "]";
    return out;
}

}  // namespace talvex
