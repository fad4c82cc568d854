#pragma once

// The simulated unit's registers and what it answers to one request: the
// map of modbus/RegisterMap.h (docs/protocol.md) with its checks, moving
// analog values, toggling contacts and the A/D calibration. No sockets and
// no threads of its own; every member is thread-safe. An answer holds the
// model's lock only to copy the registers it reads or to carry out its
// write, so that clients on many threads barely wait for each other.

#include "core/Clock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvex {

class RegisterModel {
public:
    RegisterModel();
    ~RegisterModel();
    RegisterModel(const RegisterModel&) = delete;
    RegisterModel& operator=(const RegisterModel&) = delete;

    // The answer to one complete request frame (header included), with the
    // request carried out; nullopt when `request` is no request frame (see
    // modbus::isRequestFrame), which the unit answers by closing the link.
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
    std::int32_t analogValueAfter(int ch, Clock::duration sinceStart) const;
    void setAnalogValid(bool valid);
    // The raw status register every read gives; nullopt: as the
    // calibration and setAnalogValid() make it.
    void setStatus(std::optional<std::uint16_t> status);
    bool calibrating() const;
    void startCalibration();
    void setCalibrationMs(int ms);
    void setInfo(int n, const std::string& text);  // n = 1..6

private:
    struct State;  // the registers and what moves them; copied whole for a read
    mutable std::mutex m_;
    std::unique_ptr<State> s_;
};

}  // namespace talvex
