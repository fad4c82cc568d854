#include "sim/RegisterModel.h"

#include "device/RegisterMap.h"

#include <modbus/modbus.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace talvex {

namespace rm = regmap;

namespace {
int u16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
}  // namespace

std::size_t requestLength(const std::uint8_t* header) {
    const int protocol = u16(header + 2);
    const int length = u16(header + 4);
    if (protocol != 0 || length < 2 || std::size_t(length) + 6 > MaxRequestLength)
        return 0;
    return std::size_t(length) + 6;
}

std::vector<std::uint8_t> exceptionFrame(const std::uint8_t* request, int code) {
    return {request[0], request[1], 0, 0, 0, 3, request[6], std::uint8_t(request[7] | 0x80), std::uint8_t(code)};
}

RegisterModel::RegisterModel() {
    map_ = modbus_mapping_new_start_address(0, rm::RelayChannels, 0, rm::ContactChannels, 0, rm::HoldingCount, 0,
                                            rm::InputRegisterEnd);
    builder_ = modbus_new_tcp_pi("::", "502");
    if (!map_ || !builder_ || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, capture_) != 0) {
        release();
        throw std::runtime_error("cannot set up the register map");
    }
    modbus_set_socket(builder_, capture_[0]);
    // modbus_reply sleeps the response timeout before some exceptions.
    modbus_set_response_timeout(builder_, 0, 1);
    const std::array<std::string, 6> info = {"TALVEX28", "Rev.1.00", "SIM00001", "HW-A", "02:00:00:00:00:28",
                                             "シミュレータ"};
    for (int n = 1; n <= rm::InfoTexts; ++n)
        setInfo(n, info[std::size_t(n - 1)]);
}

RegisterModel::~RegisterModel() { release(); }

void RegisterModel::release() {
    for (int& fd : capture_)
        if (fd >= 0)
            close(std::exchange(fd, -1));
    if (builder_)
        modbus_free(std::exchange(builder_, nullptr));
    if (map_)
        modbus_mapping_free(std::exchange(map_, nullptr));
}

bool RegisterModel::calibratingAt(SimClock::time_point now) const { return now < calibrationEnd_; }

bool RegisterModel::contactAt(int ch, SimClock::time_point now) const {
    if (contacts_[std::size_t(ch)])
        return *contacts_[std::size_t(ch)];
    // Each contact toggles at its own pace, Ch.1 every 2 s, Ch.2 every 3 s...
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    return (ms / (2000 + 1000 * ch)) % 2 == 1;
}

std::int32_t RegisterModel::analogAt(int ch, SimClock::time_point now) const {
    const int code = std::int16_t(map_->tab_registers[rm::ChannelCodeFirst + ch]);
    if (code == -1)
        return 0;
    if (analog_[std::size_t(ch)])
        return *analog_[std::size_t(ch)];
    // A slow sine per channel (periods of 40 s and more), inside the range.
    const double t = std::chrono::duration<double>(now - started_).count();
    const double s = std::sin(2.0 * std::numbers::pi * t / (40.0 + 5.0 * ch) + ch * std::numbers::pi / 4.0);
    const double lo = rm::rangeMinMicrovolts(code), hi = rm::RangeMaxMicrovolts;
    const double mid = (lo + hi) / 2.0, amp = (hi - lo) / 2.0 * 0.8;
    return static_cast<std::int32_t>(std::lround(mid + amp * s));
}

void RegisterModel::refreshInputs(SimClock::time_point now) {
    auto* ir = map_->tab_input_registers;
    for (int ch = 0; ch < rm::AnalogChannels; ++ch)
        rm::putInt32(ir + rm::AnalogFirst + 2 * ch, analogAt(ch, now));
    std::uint16_t di = 0, relays = 0;
    for (int ch = 0; ch < rm::ContactChannels; ++ch) {
        const bool on = contactAt(ch, now);
        map_->tab_input_bits[rm::ContactFirst + ch] = on;
        di |= std::uint16_t(on) << ch;
    }
    for (int ch = 0; ch < rm::RelayChannels; ++ch)
        relays |= std::uint16_t(map_->tab_bits[rm::RelayFirst + ch] ? 1 : 0) << ch;
    const bool cal = calibratingAt(now);
    ir[rm::ContactInputs] = di;
    ir[rm::RelayOutputs] = relays;
    ir[rm::Status] =
        std::uint16_t((analogValid_ && !cal ? rm::StatusAnalogValid : 0) | (cal ? rm::StatusCalibrating : 0));
    if (status_)
        ir[rm::Status] = *status_;
}

// What modbus_reply does not check: the PDU's size and byte counts (it
// trusts them and reads past a short frame), the gap in the input
// registers, and the values of holding-register writes. The exception code
// to answer, or 0 to let modbus_reply answer.
int RegisterModel::validate(const std::uint8_t* req, std::size_t len, SimClock::time_point now) const {
    const std::uint8_t* pdu = req + MbapHeaderLength;
    const std::size_t pduLen = len - MbapHeaderLength;
    const int fc = pdu[0];
    const int unit = req[MbapHeaderLength - 1];
    if (unit != rm::UnitId && unit != 0xFF)
        return 0x0B;  // gateway: target device failed to respond
    const bool cal = calibratingAt(now);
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
        return 0;  // outside the table: modbus_reply answers 02
    };
    switch (fc) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
        return pduLen == 5 ? 0 : rm::ExceptionIllegalValue;
    case MODBUS_FC_READ_INPUT_REGISTERS: {
        if (pduLen != 5)
            return rm::ExceptionIllegalValue;
        const int addr = u16(pdu + 1), nb = u16(pdu + 3);
        if (nb < 1 || nb > MODBUS_MAX_READ_REGISTERS)
            return rm::ExceptionIllegalValue;
        const int end = addr + nb;
        const bool inImage = addr >= rm::ImageFirst && end <= rm::ImageFirst + rm::ImageCount;
        const bool inInfo = addr >= rm::InfoFirst && end <= rm::InputRegisterEnd;
        return inImage || inInfo ? 0 : rm::ExceptionIllegalAddress;
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return pduLen == 5 ? checkHolding(u16(pdu + 1), u16(pdu + 3)) : rm::ExceptionIllegalValue;
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
        if (pduLen < 6 || pduLen != 6 + std::size_t(pdu[5]))
            return rm::ExceptionIllegalValue;
        const int nb = u16(pdu + 3);
        return pdu[5] == (nb + 7) / 8 ? 0 : rm::ExceptionIllegalValue;
    }
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        if (pduLen < 6 || pduLen != 6 + std::size_t(pdu[5]))
            return rm::ExceptionIllegalValue;
        const int addr = u16(pdu + 1), nb = u16(pdu + 3);
        if (nb < 1 || nb > MODBUS_MAX_WRITE_REGISTERS || pdu[5] != 2 * nb)
            return rm::ExceptionIllegalValue;
        if (addr + nb > rm::HoldingCount)
            return rm::ExceptionIllegalAddress;
        int busy = 0, bad = 0;
        for (int i = 0; i < nb; ++i) {
            const int e = checkHolding(addr + i, u16(pdu + 6 + 2 * i));
            if (e == rm::ExceptionBusy)
                busy = e;
            else if (e)
                bad = e;
        }
        return busy ? busy : bad;
    }
    case MODBUS_FC_REPORT_SLAVE_ID:
        return pduLen == 1 ? 0 : rm::ExceptionIllegalValue;
    default:
        return rm::ExceptionIllegalFunction;
    }
}

// After modbus_reply carried out a write: start the calibration the command
// asked for, and keep the command register reading 0.
void RegisterModel::afterWrite(const std::uint8_t* req, SimClock::time_point now) {
    const std::uint8_t* pdu = req + MbapHeaderLength;
    const int fc = pdu[0];
    if (fc != MODBUS_FC_WRITE_SINGLE_REGISTER && fc != MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
        return;
    const int addr = u16(pdu + 1);
    const int nb = fc == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : u16(pdu + 3);
    if (addr <= rm::CommandRegister && rm::CommandRegister < addr + nb) {
        calibrationEnd_ = now + std::chrono::milliseconds(calibrationMs_);
        map_->tab_registers[rm::CommandRegister] = 0;
    }
}

std::optional<std::vector<std::uint8_t>> RegisterModel::answer(std::span<const std::uint8_t> request) {
    if (request.size() < MbapHeaderLength || requestLength(request.data()) != request.size())
        return std::nullopt;
    const std::uint8_t* req = request.data();
    std::lock_guard lock(m_);
    const auto now = SimClock::now();
    if (const int exception = validate(req, request.size(), now))
        return exceptionFrame(req, exception);
    refreshInputs(now);
    const int rc = modbus_reply(builder_, req, int(request.size()), map_);
    afterWrite(req, now);
    if (rc <= 0)
        return exceptionFrame(req, rm::ExceptionDeviceFailure);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rc));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = recv(capture_[1], out.data() + got, out.size() - got, 0);
        if (n <= 0)
            return exceptionFrame(req, rm::ExceptionDeviceFailure);
        got += std::size_t(n);
    }
    return out;
}

void RegisterModel::restartClock() {
    std::lock_guard lock(m_);
    started_ = SimClock::now();
}

bool RegisterModel::relay(int ch) const {
    std::lock_guard lock(m_);
    return map_->tab_bits[rm::RelayFirst + ch] != 0;
}

void RegisterModel::setRelay(int ch, bool on) {
    std::lock_guard lock(m_);
    map_->tab_bits[rm::RelayFirst + ch] = on ? 1 : 0;
}

std::int16_t RegisterModel::channelCode(int ch) const {
    std::lock_guard lock(m_);
    return std::int16_t(map_->tab_registers[rm::ChannelCodeFirst + ch]);
}

void RegisterModel::setChannelCode(int ch, std::int16_t code) {
    std::lock_guard lock(m_);
    map_->tab_registers[rm::ChannelCodeFirst + ch] = std::uint16_t(code);
}

void RegisterModel::setContactInput(int ch, std::optional<bool> on) {
    std::lock_guard lock(m_);
    contacts_[std::size_t(ch)] = on;
}

bool RegisterModel::contactInput(int ch) const {
    std::lock_guard lock(m_);
    return contactAt(ch, SimClock::now());
}

void RegisterModel::setAnalogValue(int ch, std::optional<std::int32_t> microvolts) {
    std::lock_guard lock(m_);
    analog_[std::size_t(ch)] = microvolts;
}

std::int32_t RegisterModel::analogValue(int ch) const {
    std::lock_guard lock(m_);
    return analogAt(ch, SimClock::now());
}

std::int32_t RegisterModel::analogValueAfter(int ch, SimClock::duration sinceStart) const {
    std::lock_guard lock(m_);
    return analogAt(ch, started_ + sinceStart);
}

void RegisterModel::setAnalogValid(bool valid) {
    std::lock_guard lock(m_);
    analogValid_ = valid;
}

void RegisterModel::setStatus(std::optional<std::uint16_t> status) {
    std::lock_guard lock(m_);
    status_ = status;
}

bool RegisterModel::calibrating() const {
    std::lock_guard lock(m_);
    return calibratingAt(SimClock::now());
}

void RegisterModel::startCalibration() {
    std::lock_guard lock(m_);
    calibrationEnd_ = SimClock::now() + std::chrono::milliseconds(calibrationMs_);
}

void RegisterModel::setCalibrationMs(int ms) {
    std::lock_guard lock(m_);
    calibrationMs_ = ms;
}

void RegisterModel::setInfo(int n, const std::string& text) {
    std::lock_guard lock(m_);
    rm::putText(map_->tab_input_registers + rm::InfoFirst + rm::InfoTextRegisters * (n - 1), text);
}

}  // namespace talvex
