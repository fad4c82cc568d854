#pragma once

// The simulated unit's registers and what it answers to one request: the
// map of device/RegisterMap.h (docs/protocol.md) with its checks, moving
// analog values, toggling contacts and the A/D calibration. No sockets and
// no threads of its own; every member is thread-safe.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct _modbus;
struct _modbus_mapping_t;

namespace talvex {

using SimClock = std::chrono::steady_clock;

// Modbus/TCP framing as the simulator reads it.
inline constexpr std::size_t MbapHeaderLength = 7;  // including the unit identifier
inline constexpr std::size_t MaxRequestLength = 260;

// The whole length of the request that `header` (MbapHeaderLength bytes)
// starts, or 0 when no request starts so: a protocol identifier other than
// 0, or a length field that leaves no function code or exceeds an ADU.
std::size_t requestLength(const std::uint8_t* header);

// The exception answer with `code` to `request` (its header and function
// code). The function byte is the request's with the exception flag set;
// for a function code of 0x80 or more, which already has it, that is the
// request's own.
std::vector<std::uint8_t> exceptionFrame(const std::uint8_t* request, int code);

class RegisterModel {
public:
    RegisterModel();  // throws std::runtime_error when libmodbus cannot be set up
    ~RegisterModel();
    RegisterModel(const RegisterModel&) = delete;
    RegisterModel& operator=(const RegisterModel&) = delete;

    // The answer to one complete request frame (header included), with the
    // request carried out; nullopt when `request` is no request frame (see
    // requestLength), which the unit answers by closing the link.
    std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> request);

    // Moving values and toggling contacts count their time from here.
    void restartClock();

    bool relay(int ch) const;
    void setRelay(int ch, bool on);
    std::int16_t channelCode(int ch) const;
    void setChannelCode(int ch, std::int16_t code);  // bypasses the checks
    void setContactInput(int ch, std::optional<bool> on);
    bool contactInput(int ch) const;
    void setAnalogValue(int ch, std::optional<std::int32_t> microvolts);
    std::int32_t analogValue(int ch) const;
    // What an unfixed channel reads `sinceStart` after the clock started.
    std::int32_t analogValueAfter(int ch, SimClock::duration sinceStart) const;
    void setAnalogValid(bool valid);
    // The raw status register every read gives; nullopt: as the
    // calibration and setAnalogValid() make it.
    void setStatus(std::optional<std::uint16_t> status);
    bool calibrating() const;
    void startCalibration();
    void setCalibrationMs(int ms);
    void setInfo(int n, const std::string& text);  // n = 1..6

private:
    void release();
    bool calibratingAt(SimClock::time_point now) const;
    bool contactAt(int ch, SimClock::time_point now) const;
    std::int32_t analogAt(int ch, SimClock::time_point now) const;
    void refreshInputs(SimClock::time_point now);
    int validate(const std::uint8_t* req, std::size_t len, SimClock::time_point now) const;
    void afterWrite(const std::uint8_t* req, SimClock::time_point now);

    mutable std::mutex m_;
    _modbus_mapping_t* map_ = nullptr;  // coils, holding and input registers
    // modbus_reply writes its answer to a socket: this one, read back from
    // capture_[1]. One for the model, used under m_.
    _modbus* builder_ = nullptr;
    int capture_[2] = {-1, -1};
    std::array<std::optional<bool>, 4> contacts_{};
    std::array<std::optional<std::int32_t>, 8> analog_{};
    bool analogValid_ = true;
    std::optional<std::uint16_t> status_;
    SimClock::time_point started_ = SimClock::now();
    SimClock::time_point calibrationEnd_{};
    int calibrationMs_ = 2000;
};

}  // namespace talvex
