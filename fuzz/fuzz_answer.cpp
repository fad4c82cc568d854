// The codec's client side under arbitrary bytes: the answer check and the
// framing of an answer in a stream. An input is one byte choosing which of
// the control's requests was sent, two bytes of its transaction id, and the
// answer frame. Besides memory and undefined behaviour, an answer the check
// takes must be what the request asked for, and framed as a whole by
// answerSize.

#include "modbus/RegisterMap.h"
#include "modbus/Answer.h"
#include "modbus/Mbap.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

using namespace talvex;
namespace rm = talvex::regmap;

namespace {

const std::array<std::uint16_t, 8> Codes = {0x0000, 0x0001, 0x0100, 0x0701, 0xFFFF, 0x0200, 0x0401, 0x0700};

const std::array<ModbusRequest, 7> Requests = {
    ModbusRequest::readInputRegisters(rm::UnitId, rm::ImageFirst, rm::ImageCount),
    ModbusRequest::readInputRegisters(rm::UnitId, rm::InfoFirst, rm::InfoCount),
    ModbusRequest::writeCoil(rm::UnitId, rm::RelayFirst, true),
    ModbusRequest::writeCoil(rm::UnitId, rm::RelayFirst + 3, false),
    ModbusRequest::writeRegister(rm::UnitId, rm::CommandRegister, rm::CommandCalibrate),
    ModbusRequest::writeRegisters(rm::UnitId, rm::ChannelCodeFirst, Codes),
    ModbusRequest::writeRegisters(rm::UnitId, rm::ChannelCodeFirst, std::span(Codes).first(1)),
};

void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

int get16(std::span<const std::uint8_t> b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const ModbusRequest& request = Requests[data[0] % Requests.size()];
    const auto tid = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    const std::span<const std::uint8_t> frame(data + 3, size - 3);
    const ModbusAnswer a = checkAnswer(request, tid, frame);
    const auto sent = requestFrame(request, tid);
    // The link reads an answer it takes as a whole: never less, never more.
    if (a.kind != ModbusAnswer::Kind::Malformed)
        require(answerSize(request, frame) == frame.size());
    require(answerSize(request, frame) <= std::max<std::size_t>(frame.size(), modbus::MaxFrameLength));

    switch (a.kind) {
    case ModbusAnswer::Kind::Malformed:
        require(a.registers.empty() && a.exceptionCode == 0);
        break;
    case ModbusAnswer::Kind::Exception:
        require(frame.size() == 9 && a.registers.empty());
        require(std::equal(sent.begin(), sent.begin() + 4, frame.begin()) && frame[4] == 0 && frame[5] == 3);
        require(frame[6] == request.unit && frame[7] == (request.function() | 0x80));
        require(a.exceptionCode == frame[8] && a.exceptionCode != 0);
        break;
    case ModbusAnswer::Kind::Values:
        require(std::equal(sent.begin(), sent.begin() + 4, frame.begin()) && frame[6] == request.unit);
        require(get16(frame, 4) == int(frame.size()) - 6);
        if (request.isRead()) {
            const auto count = std::size_t(get16(request.pdu, 3));
            require(a.registers.size() == count && frame.size() == 9 + 2 * count);
            for (std::size_t i = 0; i < count; ++i)
                require(a.registers[i] == get16(frame, 9 + 2 * i));
            // What the control makes of them.
            if (count == rm::ImageCount) {
                for (int ch = 0; ch < rm::AnalogChannels; ++ch) {
                    const std::int32_t v = rm::getInt32(a.registers.data() + 2 * ch);
                    require(std::uint32_t(v) == (std::uint32_t(a.registers[2 * ch]) << 16 | a.registers[2 * ch + 1]));
                }
            } else {
                for (int n = 0; n < rm::InfoTexts; ++n)
                    require(rm::getText(a.registers.data() + rm::InfoTextRegisters * n).size() <=
                            2 * std::size_t(rm::InfoTextRegisters));
            }
        } else {
            // A write is answered by its echo: the request's first 12 bytes,
            // the length field counting 6.
            require(a.registers.empty() && frame.size() == 12);
            require(std::equal(sent.begin() + 6, sent.begin() + 12, frame.begin() + 6));
        }
        break;
    }
    return 0;
}
