#pragma once

// The units' side of the exporter: one Modbus/TCP link per target, kept
// between scrapes, its engine (device/LinkEngine.h) driven on the event
// loops, never blocking a thread. It hands back what the unit answered;
// the metrics text is its caller's.

#include "device/LinkConnect.h"
#include "exporter/EventLoops.h"
#include "exporter/ProbeOutcome.h"
#include "unit/Target.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvex::exporter {

using unit::Target;

// Each target lives on one loop (by its key), where its probes take turns
// on its one link; a hung unit holds up only its own probes, and costs a
// socket and a timer, no thread. A probe has one deadline for all of it:
// the wait for its turn, the name lookup, the connect, the identification
// (once per link) and the process image. A unit that stopped answering
// costs one timeout; then its probes fail at once (Retrying) while the
// target's loop looks for it now and then (a connect and one register, then
// the engine's pause), and the first scrape after it answers reads it.
// Up to maxTargets targets keep their link (first come); the others are probed on a link of their own that closes after the
// probe, so a plant larger than maxTargets costs only its excess.
class TargetPool {
public:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        int maxTargets = 1000;  // targets whose link is kept
        std::chrono::milliseconds idleAfter{std::chrono::minutes(10)};  // unused that long: closed
        // The engine's TimeOut: the longest wait for a connect or an answer
        // within a probe's deadline, and the longest look for a unit in an
        // outage (each as long as the wait that lost the unit, up to this).
        qint32 lookTimeoutMs = 5000;
        // Host names only, on lookup threads of the pool's (see Resolver).
        Resolver resolver = systemResolver();
        // The pause before each look for a unit in an outage, given the
        // look's time.
        std::function<std::chrono::milliseconds(qint32)> pause;  // empty: 1 to 5 s, the timeout's length
    };
    // What the log is told, on the loops' threads; each may be empty.
    struct Events {
        // A kept target's unit stopped answering (the result says how), or
        // answers again.
        std::function<void(const Target&, ProbeResult)> down;
        std::function<void(const Target&)> back;
        // The first probe of a target beyond maxTargets.
        std::function<void(int maxTargets)> larger;
        // A probe that found no descriptor, port or memory for its link.
        std::function<void(const Target&, const std::string& why)> shortage;
    };
    // The outcome, or the exporter's own failure (no memory, say; the
    // outcome is then empty). Called once, on the target's loop.
    using Done = std::function<void(ProbeOutcome, std::exception_ptr)>;

    TargetPool(EventLoops& loops, Settings settings, Events events = {});
    ~TargetPool();  // closes
    TargetPool(const TargetPool&) = delete;
    TargetPool& operator=(const TargetPool&) = delete;

    // Reads the unit once (the engine's acquire()), finishing by `deadline`
    // (at the latest then: Timeout). Any thread; the loops must be running.
    // A target lives on the loop its key hashes to, whichever connection
    // probes it: a caller on another loop costs one hand-off there, and
    // `done` runs there too (see Reply, which writes the answer from it).
    // Prometheus spreads a job's targets over connections that come and
    // go, so a loop chosen by the first connection saves nothing for long,
    // and one scraper's many targets would all pile onto its loop.
    void probe(const Target& target, Clock::time_point deadline, Done done);
    // Sends one request of the caller's (a relay's coil write) on the
    // target's link, in turn with its probes, by `deadline`; only to a unit
    // that answers: in an outage, or after a refused connect, it fails at
    // once (Retrying, Refused) without reaching the unit. The outcome's
    // result is Ok when the unit took it; nothing is read, and the unit's
    // up and down events are the probes' alone.
    void send(const Target& target, const ModbusRequest& request, Clock::time_point deadline, Done done);

    // Closes every link and drops every target, waiting for their loops,
    // which must still run. Probes not done are never answered. Idempotent.
    void close();

    // Targets whose link is kept now; probes running or waiting; probes so
    // far that had no kept link.
    int cachedTargets() const { return kept_.load(); }
    int inFlight() const { return inFlight_.load(); }
    std::uint64_t unkeptProbes() const { return unkept_.load(); }

    struct Shard;
    struct Entry;
    struct Lookups;

private:
    void submit(const Target& target, std::optional<ModbusRequest> request, Clock::time_point deadline, Done done);

    friend struct Entry;
    friend struct Shard;

    EventLoops& loops_;
    const Settings settings_;
    const Events events_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::shared_ptr<Lookups> lookups_;
    std::atomic<int> kept_{0};
    std::atomic<int> inFlight_{0};
    std::atomic<std::uint64_t> unkept_{0};
    std::atomic<bool> toldLarger_{false};
    bool closed_ = false;
};

}  // namespace talvex::exporter
