#pragma once

// Looks for a unit that stopped answering, off the caller's thread.

#include "device/ModbusLink.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace talvex {

// A thread of its own that, until the unit answers or the probe is
// destroyed, connects to the unit and reads its status register (one
// transaction) within TimeOut, then pauses before the next try. It has its
// own ModbusLink; nothing of the caller's is touched. An answer is what
// the control's link would take (a Modbus exception too). Destroying it
// returns promptly at every step: a wake-up descriptor ends the connect, the
// wait for the answer and the pause, and a pending name lookup is left to
// finish on its own thread.
class LinkProbe {
public:
    // The pause after a try without an answer, given the TimeOut of that try.
    using Pause = std::function<std::chrono::milliseconds(qint32 timeOutMs)>;
    // About one TimeOut, at least 1 s, at most 5 s.
    static std::chrono::milliseconds defaultPause(qint32 timeOutMs);

    // `host` without brackets. The first try starts at once.
    LinkProbe(std::string host, std::uint16_t port, qint32 timeOutMs, Resolver resolver, Pause pause);
    ~LinkProbe();
    LinkProbe(const LinkProbe&) = delete;
    LinkProbe& operator=(const LinkProbe&) = delete;

    // Takes effect at the next try.
    void setTimeOut(qint32 ms) { timeout_.store(ms); }
    // The unit answered a try (an exception is an answer too); the probe has
    // ended.
    bool answered() const { return answered_.load(); }

private:
    void run(std::stop_token stop);
    bool tryOnce(qint32 timeOutMs, const std::stop_token& stop);

    const std::string host_;
    const std::uint16_t port_;
    const Resolver resolver_;
    const Pause pause_;
    std::atomic<qint32> timeout_;
    std::atomic<bool> answered_{false};
    ModbusLink link_;
    int wakeFd_ = -1;

    std::jthread thread_;  // last: starts once everything above is ready
};

}  // namespace talvex
