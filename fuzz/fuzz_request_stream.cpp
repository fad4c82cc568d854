// The codec's server side under arbitrary bytes: a stream cut into request
// frames by requestLength, as the simulator reads its clients. Beyond memory
// and undefined behaviour: a length is known from the whole header alone
// and never changes as more bytes come; every frame cut is a request frame
// that the client side builds byte for byte from its unit and PDU; and the
// exception answer to it carries its transaction id and unit.

#include "modbus/Answer.h"
#include "modbus/Mbap.h"
#include "modbus/Request.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using namespace talvex;

namespace {

void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copied so that a read past the stream is caught.
    const std::vector<std::uint8_t> stream(data, data + size);
    std::span<const std::uint8_t> rest(stream);
    while (!rest.empty()) {
        const std::optional<std::size_t> length = modbus::requestLength(rest);
        for (std::size_t n = 0; n < std::min(rest.size(), modbus::HeaderLength + 3); ++n) {
            const std::optional<std::size_t> early = modbus::requestLength(rest.first(n));
            require(n < modbus::HeaderLength ? early == std::size_t(0) : early == length);
        }
        if (!length || *length == 0 || *length > rest.size()) {
            require(!modbus::isRequestFrame(rest));
            break;
        }
        require(*length > modbus::HeaderLength && *length <= modbus::MaxFrameLength);
        const auto frame = rest.first(*length);
        require(modbus::isRequestFrame(frame));
        const modbus::Header h = *modbus::header(frame);
        require(h.protocolId == 0 && h.length + std::size_t(6) == frame.size());

        const auto pdu = modbus::pdu(frame);
        const ModbusRequest request{h.unit, std::vector<std::uint8_t>(pdu.begin(), pdu.end())};
        const std::vector<std::uint8_t> rebuilt = requestFrame(request, h.transactionId);
        require(std::equal(rebuilt.begin(), rebuilt.end(), frame.begin(), frame.end()));

        const std::vector<std::uint8_t> exception = exceptionFrame(frame, pdu[0]);
        const auto e = modbus::header(exception);
        require(exception.size() == modbus::HeaderLength + 2 && e && e->transactionId == h.transactionId &&
                e->protocolId == 0 && e->length == 3 && e->unit == h.unit);
        require((exception[modbus::HeaderLength] & modbus::ExceptionFlag) != 0);
        rest = rest.subspan(*length);
    }
    return 0;
}
