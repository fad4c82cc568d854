#pragma once

// The unit simulator: a Modbus/TCP server implementing the register map in
// device/RegisterMap.h (see docs/protocol.md). The program talvex28-unitsim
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
// connection. Channel numbers are zero-based (0 is Ch.1).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvex {

// A fault the simulator injects into its answers, for tests.
struct SimFault {
    enum class Kind {
        None,
        NoAnswer,            // read the request, never answer, keep the link
        LateAnswer,          // answer after lateMs (after the client's timeout)
        DropMidAnswer,       // send the first bytes of the answer, then close
        Malformed,           // an answer libmodbus rejects (bad byte count or protocol id)
        WrongTransactionId,  // the right answer under another transaction id
        Busy,                // exception 06 instead of doing the request
        Exception,           // exception `exceptionCode` instead of doing the request
        CloseAfterAnswer,    // the answer, then close the link
        CloseWithoutAnswer,  // read the request, close the link without doing it
        Rewrite,             // the answer as `rewrite` edits it
    };
    Kind kind = Kind::None;
    int times = -1;           // how many requests get it, then back to normal; -1 = all
    int functionCode = 0;     // only requests with this function code; 0 = all
    int lateMs = 0;           // LateAnswer: added to the answer delay
    int exceptionCode = 0x04; // Exception: the code answered
    // Rewrite: edits the whole answer frame (MBAP header and PDU) in place.
    std::function<void(std::vector<std::uint8_t>&)> rewrite = nullptr;
};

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
    bool verbose = false;  // a log line per request
    SimFault fault{};
    bool refuseConnections = false;
    // Receives the log lines (connections; requests when verbose), from the
    // server's threads. Empty: no log.
    std::function<void(const std::string&)> log;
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
    void resetCounters();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace talvex
