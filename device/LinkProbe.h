#pragma once

// Looks for a unit that stopped answering, off the caller's thread.

#include "core/ThreadStarter.h"
#include "device/LinkEngine.h"
#include "device/ModbusLink.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace talvex {

// A thread of its own that, until the unit answers or the probe is
// destroyed, runs the looks of an engine of its own (LinkEngine::look: a
// connect and the status register within TimeOut, then the engine's pause)
// on a ModbusLink of its own; nothing of the caller's is touched. An answer
// is what the control's link would take (a Modbus exception too). Destroying it
// returns promptly at every step: a wake-up descriptor ends the connect, the
// wait for the answer and the pause, and a pending name lookup is left to
// finish on its own thread. A probe that cannot run (no thread, no
// descriptor) ends at once, so that the caller's next call tries for itself.
class LinkProbe {
public:
    // The pause after a try without an answer, given the TimeOut of that try.
    using Pause = std::function<std::chrono::milliseconds(qint32 timeOutMs)>;
    // About one TimeOut, at least 1 s, at most 5 s.
    static std::chrono::milliseconds defaultPause(qint32 timeOutMs) { return LinkEngine::defaultPause(timeOutMs); }

    // `host` without brackets. The first try starts after `firstPause`.
    // `startThread` starts the probe's thread and its name lookups' (empty:
    // std::thread). Raises nothing.
    LinkProbe(std::string host, std::uint16_t port, qint32 timeOutMs, Resolver resolver, Pause pause,
              ThreadStarter startThread = {}, std::chrono::milliseconds firstPause = {});
    ~LinkProbe();
    LinkProbe(const LinkProbe&) = delete;
    LinkProbe& operator=(const LinkProbe&) = delete;

    // Takes effect at the next try.
    void setTimeOut(qint32 ms) { timeout_.store(ms); }
    // The probe has ended: the unit answered a try (an exception is an
    // answer too), or the probe could not run.
    bool ended() const { return ended_.load(); }

private:
    void run(std::stop_token stop);

    const std::string host_;
    const std::uint16_t port_;
    const Resolver resolver_;
    const Pause pause_;
    const ThreadStarter startThread_;
    const std::chrono::milliseconds firstPause_;
    std::atomic<qint32> timeout_;
    std::atomic<bool> ended_{false};
    ModbusLink link_;
    int wakeFd_ = -1;

    std::stop_source stop_;
    std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace talvex
