// libFuzzer target: the simulator's answering path, one request frame to
// what the unit sends (handleRequest over the register model and the fault
// injection). The first byte of an input chooses a fault for this request
// (kind = byte % the kinds before Rewrite, 0 none; the byte is also the
// exception code and the trickle's pause); the rest
// is the frame, copied to a buffer of its own size so that any read past
// it is caught. The model lives across inputs, as a unit does across
// requests. Beyond the sanitizers, the answer's framing is checked.

#include "modbus/Mbap.h"
#include "sim/FaultInjection.h"
#include "sim/RegisterModel.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace talvex;

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

int u16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static RegisterModel model;
    static FaultInjector faults;
    if (size < 1)
        return 0;
    const std::uint8_t select = data[0];
    SimFault fault;
    // Every kind but Rewrite, which only edits what a test gives it.
    fault.kind = static_cast<SimFault::Kind>(select % int(SimFault::Kind::Rewrite));
    fault.times = 1;
    fault.exceptionCode = select;
    fault.trickleMs = select;
    faults.set(fault);

    const std::vector<std::uint8_t> frame(data + 1, data + size);
    const SimReply reply = handleRequest(model, faults, frame);
    faults.set({});

    const bool request = modbus::isRequestFrame(frame);
    if (!request) {
        check(!reply.send && reply.closeAfter && reply.bytes.empty());
        return 0;
    }
    if (fault.kind == SimFault::Kind::CloseWithoutAnswer || fault.kind == SimFault::Kind::ResetWithoutAnswer) {
        check(!reply.send && reply.closeAfter && reply.reset == (fault.kind == SimFault::Kind::ResetWithoutAnswer));
        return 0;
    }
    std::vector<std::uint8_t> b = reply.bytes;
    check(!b.empty() && b.size() <= 260 + (fault.kind == SimFault::Kind::StrayBytes ? 2 : 0));
    if (fault.kind == SimFault::Kind::DropMidAnswer || fault.kind == SimFault::Kind::HalfAnswer) {
        check(reply.closeAfter == (fault.kind == SimFault::Kind::DropMidAnswer));
        return 0;
    }
    if (fault.kind == SimFault::Kind::Trickle)
        check(reply.byteByByteMs >= 1);
    if (fault.kind == SimFault::Kind::StrayBytes) {
        check(b.size() >= 11 && b[b.size() - 2] == 0x00 && b.back() == 0xFF);
        b.resize(b.size() - 2);
    }
    check(b.size() >= 9);
    const int fc = frame[7];
    check(b[6] == frame[6]);  // unit identifier
    check(b[7] == fc || b[7] == (fc | 0x80));
    if (fault.kind != SimFault::Kind::WrongTransactionId)
        check(u16(b.data()) == u16(frame.data()));
    if (fault.kind == SimFault::Kind::WrongProtocolId)
        check(u16(b.data() + 2) == 1);
    else if (fault.kind != SimFault::Kind::Malformed)
        check(u16(b.data() + 2) == 0);
    if (fault.kind != SimFault::Kind::Malformed) {
        check(std::size_t(u16(b.data() + 4)) + 6 == b.size());
    }
    if (b[7] & 0x80)
        check(b.size() == 9);
    return 0;
}
