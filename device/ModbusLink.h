#pragma once

// One Modbus/TCP link to the unit, driven by a LinkEngine, blocking the
// caller's thread: the engine decides what goes on the wire and which
// answer is taken; this only carries it out. The control and its probe
// each own one; nothing else touches a unit's socket there.

#include "device/LinkConnect.h"
#include "device/LinkEngine.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace talvex {

class ModbusLink {
public:
    ModbusLink() = default;
    ~ModbusLink() { close(); }
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // Where the link goes and how it gets there.
    struct Peer {
        std::string host;  // without brackets
        std::uint16_t port = 0;
        Resolver resolver;
        ThreadStarter startThread;
    };

    // Carries out `engine`'s actions until it has a result (Done), or, when
    // it asks for nothing more, returns. Look and StopLook go to `onLook`.
    // A readable `wakeFd` or a requested `stop` ends any wait: the engine
    // is then cancelled. Raises nothing of its own.
    void drive(LinkEngine& engine, const Peer& peer, const std::function<void(const LinkEngine::Action&)>& onLook,
               int wakeFd = -1, std::stop_token stop = {});

    void close();

private:
    void connect(LinkEngine& engine, const Peer& peer, LinkClock::time_point deadline, int wakeFd,
                 const std::stop_token& stop);
    void check(LinkEngine& engine);
    // False when the engine was told the write failed.
    bool send(LinkEngine& engine, LinkClock::time_point deadline, int wakeFd);
    void receive(LinkEngine& engine, LinkClock::time_point deadline, int wakeFd);

    int fd_ = -1;
};

}  // namespace talvex
