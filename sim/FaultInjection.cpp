#include "sim/FaultInjection.h"

#include "device/RegisterMap.h"

#include <algorithm>
#include <cstdio>

namespace talvex {

namespace rm = regmap;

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
    case SimFault::Kind::Rewrite: return "rewrite";
    }
    return "?";
}

void FaultInjector::set(const SimFault& fault) {
    std::lock_guard lock(m_);
    fault_ = fault;
}

SimFault FaultInjector::take(int fc) {
    std::lock_guard lock(m_);
    if (fault_.kind == SimFault::Kind::None || fault_.times == 0 ||
        (fault_.functionCode != 0 && fault_.functionCode != fc))
        return {};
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

bool isRead(int fc) {
    return fc == 0x01 || fc == 0x02 || fc == 0x03 || fc == 0x04;
}

}  // namespace

SimReply handleRequest(RegisterModel& model, FaultInjector& faults, std::span<const std::uint8_t> request) {
    SimReply out;
    if (request.size() < MbapHeaderLength + 1 || requestLength(request.data()) != request.size()) {
        out.send = false;
        out.closeAfter = true;
        out.note = "not a request, closing";
        return out;
    }
    const std::uint8_t* req = request.data();
    const int fc = req[MbapHeaderLength];
    const SimFault fault = faults.take(fc);
    if (fault.kind == SimFault::Kind::CloseWithoutAnswer) {
        out.send = false;
        out.closeAfter = true;
        out.note = std::string("[fault: ") + faultName(fault.kind) + "]";
        return out;
    }

    if (fault.kind == SimFault::Kind::Busy)
        out.bytes = exceptionFrame(req, rm::ExceptionBusy);
    else if (fault.kind == SimFault::Kind::Exception)
        out.bytes = exceptionFrame(req, fault.exceptionCode);
    else
        out.bytes = *model.answer(request);
    auto& b = out.bytes;
    const bool exception = (b[MbapHeaderLength] & 0x80) != 0;
    out.note = exception ? "exception " + hex2(b[MbapHeaderLength + 1]) : "ok";

    switch (fault.kind) {
    case SimFault::Kind::NoAnswer:
        out.send = false;
        break;
    case SimFault::Kind::LateAnswer:
        out.waitMs = fault.lateMs;
        break;
    case SimFault::Kind::DropMidAnswer:
        b.resize(std::max<std::size_t>(1, b.size() / 2));
        out.closeAfter = true;
        break;
    case SimFault::Kind::Malformed:
        if (isRead(fc) && !exception && b[MbapHeaderLength + 1] >= 1) {
            // A byte count one short of what was asked, with the frame
            // consistent with it.
            b[MbapHeaderLength + 1] -= 1;
            b.pop_back();
            const std::size_t mbapLen = b.size() - 6;
            b[4] = std::uint8_t(mbapLen >> 8);
            b[5] = std::uint8_t(mbapLen);
        } else {
            b[2] = 0x01;  // protocol identifier other than 0
            b[3] = 0x01;
        }
        break;
    case SimFault::Kind::WrongTransactionId: {
        const int tid = ((b[0] << 8) | b[1]) + 1;
        b[0] = std::uint8_t(tid >> 8);
        b[1] = std::uint8_t(tid);
        break;
    }
    case SimFault::Kind::CloseAfterAnswer:
        out.closeAfter = true;
        break;
    case SimFault::Kind::Rewrite:
        if (fault.rewrite)
            fault.rewrite(b);
        break;
    case SimFault::Kind::None:
    case SimFault::Kind::Busy:
    case SimFault::Kind::Exception:
    case SimFault::Kind::CloseWithoutAnswer:
        break;
    }
    if (fault.kind != SimFault::Kind::None)
        out.note += std::string(" [fault: ") + faultName(fault.kind) + "]";
    return out;
}

}  // namespace talvex
