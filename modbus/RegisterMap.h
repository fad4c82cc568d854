#pragma once

// The unit's Modbus/TCP register map: the one contract between the unit
// control and any unit, the simulator included. docs/protocol.md explains it.
// Plain C++ on purpose, so that the simulator does not need Qt.

#include <cstdint>
#include <string>
#include <string_view>

namespace talvex::regmap {

inline constexpr int UnitId = 1;

inline constexpr int AnalogChannels = 8;
inline constexpr int ContactChannels = 4;
inline constexpr int RelayChannels = 4;

// Input registers (FC 04): the process image, read in one transaction.
inline constexpr int AnalogFirst = 0;  // Ch.n at 2(n-1), signed 32-bit, high word first
inline constexpr int ContactInputs = 16;  // bit k = Ch.k+1, 1 = ON
inline constexpr int RelayOutputs = 17;   // bit k = Ch.k+1, 1 = ON
inline constexpr int Status = 18;
inline constexpr int ImageFirst = 0;
inline constexpr int ImageCount = 19;

inline constexpr std::uint16_t StatusAnalogValid = 0x0001;
inline constexpr std::uint16_t StatusCalibrating = 0x0002;

// Input registers (FC 04): identification, six NUL-padded UTF-8 texts.
inline constexpr int InfoFirst = 100;
inline constexpr int InfoTexts = 6;
inline constexpr int InfoTextRegisters = 16;  // 32 bytes, high byte first
inline constexpr int InfoCount = InfoTexts * InfoTextRegisters;
inline constexpr int InputRegisterEnd = InfoFirst + InfoCount;  // one past the last

// Discrete inputs (FC 02) and coils (FC 01, 05, 15), Ch.1 at 0.
inline constexpr int ContactFirst = 0;
inline constexpr int RelayFirst = 0;

// Holding registers (FC 03, 06, 16).
inline constexpr int ChannelCodeFirst = 0;  // Ch.1 to Ch.8, signed 16-bit
inline constexpr int CommandRegister = 8;
inline constexpr int HoldingCount = 9;
inline constexpr std::uint16_t CommandCalibrate = 1;

// Modbus exception codes the unit answers.
inline constexpr int ExceptionIllegalFunction = 0x01;
inline constexpr int ExceptionIllegalAddress = 0x02;
inline constexpr int ExceptionIllegalValue = 0x03;
inline constexpr int ExceptionDeviceFailure = 0x04;
inline constexpr int ExceptionBusy = 0x06;

// A channel code is -1 (not measured) or range code (bit 0) plus rate code
// (bits 8 to 10): -1, 0, 1, 0x100, 0x101, ... 0x700, 0x701.
constexpr bool isValidChannelCode(int code) { return code == -1 || (code >= 0 && (code & ~0x0701) == 0); }

// Range code 0: 0 to +2.5 V; 1: -2.5 to +2.5 V. Values are microvolts.
inline constexpr std::int32_t RangeMaxMicrovolts = 2'500'000;
constexpr std::int32_t rangeMinMicrovolts(int channelCode) { return (channelCode & 1) ? -RangeMaxMicrovolts : 0; }

// 32-bit values take two registers, high word at the lower address (the
// word order of libmodbus's MODBUS_SET_INT32_TO_INT16).
constexpr void putInt32(std::uint16_t* regs, std::int32_t value) {
    regs[0] = std::uint16_t(std::uint32_t(value) >> 16);
    regs[1] = std::uint16_t(std::uint32_t(value) & 0xFFFF);
}
constexpr std::int32_t getInt32(const std::uint16_t* regs) {
    return std::int32_t(std::uint32_t(regs[0]) << 16 | regs[1]);
}

// Writes `text` into one identification slot (InfoTextRegisters registers),
// high byte first, NUL-padded. Longer texts are cut at 32 bytes, never
// inside a UTF-8 sequence.
inline void putText(std::uint16_t* regs, std::string_view text) {
    constexpr std::size_t max = InfoTextRegisters * 2;
    std::size_t n = text.size() < max ? text.size() : max;
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    for (int i = 0; i < InfoTextRegisters; ++i) {
        const std::size_t hi = 2 * std::size_t(i), lo = hi + 1;
        const auto b0 = hi < n ? static_cast<unsigned char>(text[hi]) : 0u;
        const auto b1 = lo < n ? static_cast<unsigned char>(text[lo]) : 0u;
        regs[i] = static_cast<std::uint16_t>((b0 << 8) | b1);
    }
}

// The bytes of one identification slot up to the first NUL.
inline std::string getText(const std::uint16_t* regs) {
    std::string out;
    for (int i = 0; i < InfoTextRegisters; ++i) {
        const char b0 = static_cast<char>(regs[i] >> 8), b1 = static_cast<char>(regs[i] & 0xFF);
        if (b0 == 0)
            break;
        out += b0;
        if (b1 == 0)
            break;
        out += b1;
    }
    return out;
}

}  // namespace talvex::regmap
