/*
 * Answers Modbus requests from simulated relays, contacts, registers and texts, all kept in one
 * State behind a mutex. State::validate() checks a request in full, and write() and read() then
 * index the tables without checks of their own, so they must run only after it has given 0. Writes
 * are checked and carried out under one lock, while reads work on a copy taken under it. No timer
 * moves anything: analog values, contacts and calibration are computed from the time passed in,
 * and one request uses a single `now` throughout. The setters and getters at the end reach the
 * same State directly, without validate().
 */
#include "sim/RegisterModel.h"

#include "modbus/RegisterMap.h"
#include "modbus/Answer.h"
#include "modbus/Mbap.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace talvex {

namespace rm = regmap;

namespace {

using Bytes = std::span<const std::uint8_t>;

// Gives an int, so that sums of address and quantity do not wrap at 16 bits: 65535 + 2 is 65537
// and fails the range check instead of becoming 1.
int u16(Bytes pdu, std::size_t at) { return modbus::get16(pdu, at); }

// The server identification the simulator has always answered to FC 17,
// as libmodbus 3.1.6's own server gave it when the simulator was built on
// it: server id 180, run indicator on, "LMB" with that version.
constexpr std::uint8_t ServerId = 180;
constexpr std::uint8_t RunIndicatorOn = 0xFF;
constexpr char ServerIdText[] = "LMB3.1.6";

}  // namespace

// Has no lock of its own: callers hold m_ or work on their own copy. Its members are plain values
// without heap memory, which keeps the copy made for a read short.
struct RegisterModel::State {
    std::array<bool, rm::RelayChannels> relays{};
    std::array<std::uint16_t, rm::HoldingCount> holding{};  // the command register always reads 0
    std::array<std::uint16_t, rm::InfoCount> info{};
    // nullopt leaves a contact toggling, and an analog channel below moving, by the clock.
    std::array<std::optional<bool>, rm::ContactChannels> contacts{};
    std::array<std::optional<std::int32_t>, rm::AnalogChannels> analog{};
    bool analogValid = true;
    std::optional<std::uint16_t> status;
    Clock::time_point started = std::chrono::steady_clock::now();
    // Starts at the clock's epoch, long past, so a new unit is not calibrating.
    Clock::time_point calibrationEnd{};
    int calibrationMs = 2000;

    bool calibratingAt(Clock::time_point now) const { return now < calibrationEnd; }

    bool contactAt(int ch, Clock::time_point now) const {
        if (contacts[std::size_t(ch)])
            return *contacts[std::size_t(ch)];
        // Each contact toggles at its own pace, Ch.1 every 2 s, Ch.2 every 3 s...
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
        // Whole periods elapsed, odd meaning on. After 5000 ms Ch.1 has 5000 / 2000 = 2 and is
        // off, while Ch.2 has 5000 / 3000 = 1 and is on.
        return (ms / (2000 + 1000 * ch)) % 2 == 1;
    }

    std::int32_t analogAt(int ch, Clock::time_point now) const {
        // Registers are unsigned, codes signed: 0xFFFF is code -1. That code is tested before the
        // fixed value, so such a channel reads 0 even when setAnalogValue() has fixed it.
        const int code = std::int16_t(holding[std::size_t(rm::ChannelCodeFirst + ch)]);
        if (code == -1)
            return 0;
        if (analog[std::size_t(ch)])
            return *analog[std::size_t(ch)];
        // A slow sine per channel (periods of 40 s and more), inside the range.
        const double t = std::chrono::duration<double>(now - started).count();
        // The phase step of an eighth of a turn per channel keeps the channels apart: at time 0
        // channel 0 is at mid-range and channel 2 at its peak.
        const double s = std::sin(2.0 * std::numbers::pi * t / (40.0 + 5.0 * ch) + ch * std::numbers::pi / 4.0);
        const double lo = rm::rangeMinMicrovolts(code), hi = rm::RangeMaxMicrovolts;
        // Only 80 % of the half range is used, so the value stays off the limits: a range of 0 to
        // 1000 would give 500 ± 400, thus 100 to 900.
        const double mid = (lo + hi) / 2.0, amp = (hi - lo) / 2.0 * 0.8;
        return static_cast<std::int32_t>(std::lround(mid + amp * s));
    }

    // Input registers 0-18 as a read at `now` gives them.
    std::array<std::uint16_t, rm::ImageCount> image(Clock::time_point now) const {
        std::array<std::uint16_t, rm::ImageCount> ir{};
        for (int ch = 0; ch < rm::AnalogChannels; ++ch)
            rm::putInt32(ir.data() + rm::AnalogFirst + 2 * ch, analogAt(ch, now));
        // Channel 0 is the lowest bit: contacts 0 and 2 on give 5.
        std::uint16_t di = 0, relayBits = 0;
        for (int ch = 0; ch < rm::ContactChannels; ++ch)
            di |= std::uint16_t(contactAt(ch, now)) << ch;
        for (int ch = 0; ch < rm::RelayChannels; ++ch)
            relayBits |= std::uint16_t(relays[std::size_t(ch)]) << ch;
        const bool cal = calibratingAt(now);
        ir[rm::ContactInputs] = di;
        ir[rm::RelayOutputs] = relayBits;
        // Calibration takes the valid flag away for as long as it runs, whatever setAnalogValid()
        // said. A status set by setStatus() replaces the whole word, both flags included.
        const auto computed =
            std::uint16_t((analogValid && !cal ? rm::StatusAnalogValid : 0) | (cal ? rm::StatusCalibrating : 0));
        ir[rm::Status] = status.value_or(computed);
        return ir;
    }

    int validate(Bytes request, Clock::time_point now) const;
    void write(Bytes pdu, Clock::time_point now);
    std::vector<std::uint8_t> read(Bytes request, Clock::time_point now) const;
};

// Every check before a request is carried out: the unit identifier, the
// PDU's size and byte counts, quantities and addresses against the tables
// (the gap in the input registers included), and the values and the
// calibration for holding-register writes. The exception code to answer,
// or 0 to carry the request out.
int RegisterModel::State::validate(Bytes request, Clock::time_point now) const {
    const Bytes pdu = modbus::pdu(request);
    const std::size_t pduLen = pdu.size();
    const int fc = pdu[0];
    // The header is dereferenced unchecked because answer() lets only request frames get here. The
    // unit is tested before the function, so a request for another unit gets 0x0B even when its
    // function is unknown.
    const int unit = modbus::header(request)->unit;
    if (unit != rm::UnitId && unit != 0xFF)
        return 0x0B;  // gateway: target device failed to respond
    const bool cal = calibratingAt(now);
    // Checks one register write. Only the channel codes and the command register can be written,
    // and a running calibration is reported before a bad value.
    auto checkHolding = [&](int addr, int value) {
        if (addr >= rm::ChannelCodeFirst && addr < rm::ChannelCodeFirst + rm::AnalogChannels) {
            if (cal)
                return rm::ExceptionBusy;
            return rm::isValidChannelCode(std::int16_t(value)) ? 0 : rm::ExceptionIllegalValue;
        }
        if (addr == rm::CommandRegister) {
            if (cal)
                return rm::ExceptionBusy;
            return value == rm::CommandCalibrate ? 0 : rm::ExceptionIllegalValue;
        }
        return rm::ExceptionIllegalAddress;
    };
    // A quantity first, then the addresses it covers in a table of `size`.
    auto checkSpan = [](int addr, int nb, int maxNb, int size) {
        // With a table of 8, address 6 and quantity 2 end at 8 and pass; address 7 and quantity 2
        // end at 9 and are refused.
        if (nb < 1 || nb > maxNb)
            return rm::ExceptionIllegalValue;
        return addr + nb > size ? rm::ExceptionIllegalAddress : 0;
    };
    switch (fc) {
    case modbus::ReadCoils:
    case modbus::ReadDiscreteInputs:
        if (pduLen != 5)
            return rm::ExceptionIllegalValue;
        return checkSpan(u16(pdu, 1), u16(pdu, 3), modbus::MaxReadBits,
                         fc == modbus::ReadCoils ? rm::RelayChannels : rm::ContactChannels);
    case modbus::ReadHoldingRegisters:
        if (pduLen != 5)
            return rm::ExceptionIllegalValue;
        return checkSpan(u16(pdu, 1), u16(pdu, 3), modbus::MaxReadRegisters, rm::HoldingCount);
    case modbus::ReadInputRegisters: {
        if (pduLen != 5)
            return rm::ExceptionIllegalValue;
        const int addr = u16(pdu, 1), nb = u16(pdu, 3);
        if (nb < 1 || nb > modbus::MaxReadRegisters)
            return rm::ExceptionIllegalValue;
        const int end = addr + nb;
        // The read must lie wholly in one of the two blocks, since read() picks its source from
        // the start address alone.
        const bool inImage = addr >= rm::ImageFirst && end <= rm::ImageFirst + rm::ImageCount;
        const bool inInfo = addr >= rm::InfoFirst && end <= rm::InputRegisterEnd;
        return inImage || inInfo ? 0 : rm::ExceptionIllegalAddress;
    }
    case modbus::WriteSingleCoil: {
        if (pduLen != 5)
            return rm::ExceptionIllegalValue;
        if (u16(pdu, 1) >= rm::RelayChannels)
            return rm::ExceptionIllegalAddress;
        const int value = u16(pdu, 3);
        return value == 0xFF00 || value == 0 ? 0 : rm::ExceptionIllegalValue;
    }
    case modbus::WriteSingleRegister:
        return pduLen == 5 ? checkHolding(u16(pdu, 1), u16(pdu, 3)) : rm::ExceptionIllegalValue;
    case modbus::WriteMultipleCoils: {
        // The length test comes first because pdu[5], the byte count, exists only from 6 bytes on.
        // Ten coils need (10 + 7) / 8 = 2 data bytes, a PDU of 8. A quantity of 0 with no data
        // gets past both tests and is refused by checkSpan.
        if (pduLen < 6 || pduLen != 6 + std::size_t(pdu[5]))
            return rm::ExceptionIllegalValue;
        const int nb = u16(pdu, 3);
        if (pdu[5] != (nb + 7) / 8)
            return rm::ExceptionIllegalValue;
        return checkSpan(u16(pdu, 1), nb, modbus::MaxWriteBits, rm::RelayChannels);
    }
    case modbus::WriteMultipleRegisters: {
        if (pduLen < 6 || pduLen != 6 + std::size_t(pdu[5]))
            return rm::ExceptionIllegalValue;
        const int addr = u16(pdu, 1), nb = u16(pdu, 3);
        // Compared as int, so a large quantity cannot wrap round to a matching byte count. Three
        // registers take 6 data bytes, a PDU of 12.
        if (pdu[5] != 2 * nb)
            return rm::ExceptionIllegalValue;
        if (const int e = checkSpan(addr, nb, modbus::MaxWriteRegisters, rm::HoldingCount))
            return e;
        // Every register is checked before any is written, so a refused request changes nothing.
        // Busy outranks the other errors wherever it occurs in the span; among those others the
        // last one found is answered.
        int busy = 0, bad = 0;
        for (int i = 0; i < nb; ++i) {
            const int e = checkHolding(addr + i, u16(pdu, 6 + 2 * std::size_t(i)));
            if (e == rm::ExceptionBusy)
                busy = e;
            else if (e)
                bad = e;
        }
        return busy ? busy : bad;
    }
    case modbus::ReportServerId:
        return pduLen == 1 ? 0 : rm::ExceptionIllegalValue;
    default:
        return rm::ExceptionIllegalFunction;
    }
}

// Carries out a write that passed validate(): the relays or registers, and
// the calibration a command starts (the command register keeps reading 0).
void RegisterModel::State::write(Bytes pdu, Clock::time_point now) {
    const int fc = pdu[0];
    const int addr = u16(pdu, 1);
    switch (fc) {
    case modbus::WriteSingleCoil:
        relays[std::size_t(addr)] = u16(pdu, 3) != 0;
        break;
    case modbus::WriteMultipleCoils:
        // Coils are packed lowest bit first: coil i = 9 of the request is bit 1 of pdu[7].
        for (int i = 0; i < u16(pdu, 3); ++i)
            relays[std::size_t(addr + i)] = (pdu[6 + std::size_t(i / 8)] >> (i % 8)) & 1;
        break;
    case modbus::WriteSingleRegister:
    case modbus::WriteMultipleRegisters: {
        const bool single = fc == modbus::WriteSingleRegister;
        const int nb = single ? 1 : u16(pdu, 3);
        // Values follow function and address in a single write (offset 3), and also quantity and
        // byte count in a multiple one (offset 6).
        const std::size_t values = single ? 3 : 6;
        for (int i = 0; i < nb; ++i)
            holding[std::size_t(addr + i)] = std::uint16_t(u16(pdu, values + 2 * std::size_t(i)));
        // Holds for a multiple write that merely includes the command register, too. The loop
        // above has just stored the command there, so it is cleared again. The end is fixed here:
        // a later setCalibrationMs() does not move it.
        if (addr <= rm::CommandRegister && rm::CommandRegister < addr + nb) {
            calibrationEnd = now + std::chrono::milliseconds(calibrationMs);
            holding[rm::CommandRegister] = 0;
        }
        break;
    }
    default:
        break;
    }
}

// The answer to a read that passed validate().
std::vector<std::uint8_t> RegisterModel::State::read(Bytes request, Clock::time_point now) const {
    const Bytes pdu = modbus::pdu(request);
    const int fc = pdu[0];
    AnswerWriter out(request);
    out.put8(fc);
    if (fc == modbus::ReportServerId) {
        const std::size_t textLength = std::strlen(ServerIdText);
        // The byte count covers the id, the indicator and the text without its terminator: 2 + 8 =
        // 10.
        out.put8(int(2 + textLength)).put8(ServerId).put8(RunIndicatorOn);
        out.put({reinterpret_cast<const std::uint8_t*>(ServerIdText), textLength});
        return out.frame();
    }
    const int addr = u16(pdu, 1), nb = u16(pdu, 3);
    if (fc == modbus::ReadCoils || fc == modbus::ReadDiscreteInputs) {
        out.put8((nb + 7) / 8);
        int byte = 0;
        for (int i = 0; i < nb; ++i) {
            const bool on = fc == modbus::ReadCoils ? relays[std::size_t(addr + i)] : contactAt(addr + i, now);
            byte |= int(on) << (i % 8);
            // Sends a byte when it is full or the bits run out, and clears it for the next. Ten
            // bits go out after i = 7 and i = 9, the second byte holding two.
            if (i % 8 == 7 || i == nb - 1)
                out.put8(std::exchange(byte, 0));
        }
        return out.frame();
    }
    out.put8(2 * nb);
    if (fc == modbus::ReadHoldingRegisters) {
        for (int i = 0; i < nb; ++i)
            out.put16(holding[std::size_t(addr + i)]);
    } else if (addr >= rm::InfoFirst) {
        for (int i = 0; i < nb; ++i)
            out.put16(info[std::size_t(addr - rm::InfoFirst + i)]);
    } else {
        // Built whole from one copy and one time, so the two registers of an analog value belong
        // together, as do the flags and values of one answer.
        const auto ir = image(now);
        for (int i = 0; i < nb; ++i)
            out.put16(ir[std::size_t(addr + i)]);
    }
    return out.frame();
}

RegisterModel::RegisterModel() : s_(std::make_unique<State>()) {
    const std::array<std::string, 6> info = {"TALVEX28", "Rev.1.00", "SIM00001", "HW-A", "02:00:00:00:00:28",
                                             "シミュレータ"};
    // The list order is the slot order, and slots count from 1: "SIM00001" becomes text 3.
    for (int n = 1; n <= rm::InfoTexts; ++n)
        setInfo(n, info[std::size_t(n - 1)]);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
RegisterModel::~RegisterModel() = default;

std::optional<std::vector<std::uint8_t>> RegisterModel::answer(std::span<const std::uint8_t> request) {
    if (!modbus::isRequestFrame(request))
        return std::nullopt;
    const Bytes pdu = modbus::pdu(request);
    const auto now = std::chrono::steady_clock::now();
    if (modbus::isWrite(pdu[0])) {
        int exception = 0;
        {
            // Check and write share one lock, or another thread could start a calibration between
            // them and the write would still go through.
            std::lock_guard lock(m_);
            exception = s_->validate(request, now);
            if (!exception)
                s_->write(pdu, now);
        }
        if (exception)
            return exceptionFrame(request, exception);
        // A single write echoes the request; a multiple one its function,
        // address and quantity: the PDU's first five bytes either way.
        return AnswerWriter(request).put(pdu.first(5)).frame();
    }
    // Validation and formatting run on the copy after the lock is released, so a long read does
    // not hold up other clients.
    const State copy = [&] {
        std::lock_guard lock(m_);
        return *s_;
    }();
    if (const int exception = copy.validate(request, now))
        return exceptionFrame(request, exception);
    return copy.read(request, now);
}

// Shifts the contacts and the moving values only; a running calibration keeps its end time.
void RegisterModel::restartClock() {
    std::lock_guard lock(m_);
    s_->started = std::chrono::steady_clock::now();
}

// Channels count from 0 here and in the accessors below, which index without a range check, so the
// caller must pass an existing channel.
bool RegisterModel::relay(int ch) const {
    std::lock_guard lock(m_);
    return s_->relays[std::size_t(rm::RelayFirst + ch)];
}

void RegisterModel::setRelay(int ch, bool on) {
    std::lock_guard lock(m_);
    s_->relays[std::size_t(rm::RelayFirst + ch)] = on;
}

std::int16_t RegisterModel::channelCode(int ch) const {
    std::lock_guard lock(m_);
    return std::int16_t(s_->holding[std::size_t(rm::ChannelCodeFirst + ch)]);
}

// Takes effect even during a calibration, when a client's write would be answered busy.
void RegisterModel::setChannelCode(int ch, std::int16_t code) {
    std::lock_guard lock(m_);
    s_->holding[std::size_t(rm::ChannelCodeFirst + ch)] = std::uint16_t(code);
}

void RegisterModel::setContactInput(int ch, std::optional<bool> on) {
    std::lock_guard lock(m_);
    s_->contacts[std::size_t(ch)] = on;
}

bool RegisterModel::contactInput(int ch) const {
    std::lock_guard lock(m_);
    return s_->contactAt(ch, std::chrono::steady_clock::now());
}

void RegisterModel::setAnalogValue(int ch, std::optional<std::int32_t> microvolts) {
    std::lock_guard lock(m_);
    s_->analog[std::size_t(ch)] = microvolts;
}

std::int32_t RegisterModel::analogValue(int ch) const {
    std::lock_guard lock(m_);
    return s_->analogAt(ch, std::chrono::steady_clock::now());
}

// Goes through the same analogAt() as a read, so a fixed channel gives its fixed value and code -1
// gives 0 whatever the time.
std::int32_t RegisterModel::analogValueAfter(int ch, Clock::duration sinceStart) const {
    std::lock_guard lock(m_);
    return s_->analogAt(ch, s_->started + sinceStart);
}

void RegisterModel::setAnalogValid(bool valid) {
    std::lock_guard lock(m_);
    s_->analogValid = valid;
}

// Changes only what is read: client writes are still refused as busy according to the real
// calibration.
void RegisterModel::setStatus(std::optional<std::uint16_t> status) {
    std::lock_guard lock(m_);
    s_->status = status;
}

bool RegisterModel::calibrating() const {
    std::lock_guard lock(m_);
    return s_->calibratingAt(std::chrono::steady_clock::now());
}

// Called during a calibration, it moves the end to a full duration from now, which a client's
// command cannot do because it is answered busy.
void RegisterModel::startCalibration() {
    std::lock_guard lock(m_);
    s_->calibrationEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_->calibrationMs);
}

// Counts from the next calibration on; with 0 that one is over as soon as it starts.
void RegisterModel::setCalibrationMs(int ms) {
    std::lock_guard lock(m_);
    s_->calibrationMs = ms;
}

// n must be 1 to 6, as it is turned into an offset unchecked: text 1 starts at 0, text 3 after two
// slots.
void RegisterModel::setInfo(int n, const std::string& text) {
    std::lock_guard lock(m_);
    rm::putText(s_->info.data() + rm::InfoTextRegisters * (n - 1), text);
}

}  // namespace talvex
