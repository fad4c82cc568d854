#pragma once

// The unit simulator: a Modbus/TCP server implementing the register map in
// modbus/RegisterMap.h (see docs/protocol.md). The program talvex28-unitsim
// wraps it; tests run it in-process:
//
//     talvex::UnitSimulator sim({.port = 0});   // 127.0.0.1, ephemeral port
//     sim.start();                              // returns once listening
//     control.setRemoteHost("127.0.0.1");
//     control.setRemotePort(sim.port());
//     sim.setContactInput(0, true);
//     sim.setFault({.kind = talvex::SimFault::Kind::NoAnswer, .times = 1});
//     ...                                       // stop() or the destructor ends it
//
// Every member is thread-safe. The server runs on its own threads, one
// accepting and one per client, so a delayed answer holds up only its own
// connection. Channel numbers are zero-based (0 is Ch.1). The parts:
// RegisterModel.h (registers and answers), FaultInjection.h (faults),
// SimServer.h (connections).

#include "sim/FaultInjection.h"
#include "sim/SimServer.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talvex {

struct SimOptions {
    std::string listenAddress = "127.0.0.1";  // IPv4 or IPv6 literal, or a name
    std::uint16_t port = 20000;               // 0 = an ephemeral port, see port()
    // Fixed values; unset ones move (analog) or toggle (contacts) by themselves.
    std::array<std::optional<std::int32_t>, 8> analog{};  // microvolts
    std::array<std::optional<bool>, 4> contacts{};
    int calibrationMs = 2000;
    // Identification texts 1 to 6 (index 0 is text 1): model, firmware
    // revision, serial number, hardware revision, MAC address, unit name.
    std::array<std::string, 6> info = {"TALVEX28", "Rev.1.00", "SIM00001", "HW-A", "02:00:00:00:00:28",
                                       "シミュレータ"};
    int delayMs = 0;  // before every answer
    // A log line per request, and each connection's own lines as they come
    // (else summarised: at most a line a second per cause, with the count).
    bool verbose = false;
    SimFault fault{};
    bool refuseConnections = false;
    int maxClients = 64;         // connections beyond it are refused (closed at once)
    // A client without a complete request, or whose answer is not read, for
    // that long is closed; 0 = never.
    int idleTimeoutMs = 60'000;
    ThreadStarter startThread;   // how client threads start; empty: std::thread
    // Receives the log lines (refusals, connections; requests when verbose),
    // from the server's threads. Empty: no log.
    std::function<void(const std::string&)> log;
    // The clock of the log's summaries; null: the system's. It must outlive
    // the simulator.
    Clock* logClock = nullptr;
};

class UnitSimulator {
public:
    explicit UnitSimulator(SimOptions options = {});
    ~UnitSimulator();  // stops
    UnitSimulator(const UnitSimulator&) = delete;
    UnitSimulator& operator=(const UnitSimulator&) = delete;

    // Binds and listens, starts the server threads and returns once
    // connections are taken. Throws std::runtime_error when it cannot listen.
    void start();
    // Closes every connection and joins the threads. Idempotent.
    void stop();

    std::uint16_t port() const;     // the bound port (valid after start)
    std::string address() const;    // "127.0.0.1:20000", "[::1]:20000"

    // Relay outputs (coils) as the unit keeps them.
    bool relay(int ch) const;
    void setRelay(int ch, bool on);
    // Channel codes (holding registers 0-7); set() bypasses the checks.
    std::int16_t channelCode(int ch) const;
    void setChannelCode(int ch, std::int16_t code);
    // nullopt: the contact toggles by itself.
    void setContactInput(int ch, std::optional<bool> on);
    bool contactInput(int ch) const;  // the state a read now gives
    // Microvolts; nullopt: the value moves within the channel's range.
    void setAnalogValue(int ch, std::optional<std::int32_t> microvolts);
    std::int32_t analogValue(int ch) const;  // the value a read now gives
    // Clears status bit 0 even when no calibration runs.
    void setAnalogValid(bool valid);
    // The raw status register (input register 18) every read gives;
    // nullopt: as the calibration and setAnalogValid() make it.
    void setStatus(std::optional<std::uint16_t> status);
    bool calibrating() const;
    void startCalibration();
    void setCalibrationMs(int ms);
    void setInfo(int n, const std::string& text);  // n = 1..6
    void setDelayMs(int ms);

    void setFault(const SimFault& fault);
    void clearFault();
    // While true the port is closed, so connects are refused (RST), as by a
    // unit that is off; connections already open stay.
    void setRefuseConnections(bool refuse);
    // Closes every open connection (the unit restarting).
    void dropConnections();

    std::uint64_t transactions() const;       // complete requests received
    int connections() const;                  // open now
    std::uint64_t connectionsAccepted() const;  // since start
    std::uint64_t connectionsRefused() const;   // taken and closed at once (limit, no thread, no descriptor)
    void resetCounters();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace talvex
