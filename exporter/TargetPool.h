#pragma once

// One unit control per target, kept between scrapes.

#include "device/ModbusUnitControl.h"
#include "exporter/ProbeMetrics.h"
#include "unit/Target.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace talvex::exporter {

// Keeps each target's unit control between scrapes, so that its link stays
// open and a unit in an outage fails at once instead of costing a timeout
// at every scrape. Thread-safe: probes of one target take turns, probes of
// different targets run side by side, and the pool's own lock is never held
// while a unit is talked to, so a hung unit holds up only its own probes.
class TargetPool {
public:
    struct Settings {
        int maxTargets = 1000;  // controls kept at most
        std::chrono::milliseconds idleAfter{std::chrono::minutes(10)};  // unused that long: closed
        LinkOptions link;       // for every control
    };
    explicit TargetPool(Settings settings);
    ~TargetPool();
    TargetPool(const TargetPool&) = delete;
    TargetPool& operator=(const TargetPool&) = delete;

    // Reads the unit once, within `timeoutMs` for the whole probe (the wait
    // while another probe of the same target runs, the connect and every
    // exchange keep to one deadline), and makes the
    // outcome's metrics text with the target's ProbeTextCache. A unit's
    // failure is the outcome's result; only a failure of the exporter itself
    // (no memory, say) is raised, leaving the counts as they were. nullopt
    // when the pool is full and every kept target is being probed, so that
    // none can make room.
    std::optional<ProbeOutcome> probe(const unit::Target& target, qint32 timeoutMs);

    // Targets whose control is kept now, and probes running or waiting.
    int cachedTargets() const;
    int inFlight() const { return inFlight_.load(); }

private:
    struct Entry;
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<Entry> entryFor(const unit::Target& target, Clock::time_point now);
    // Drops controls unused for idleAfter; with `makeRoom` also the least
    // recently used one not in use when the pool is full. Under mutex_.
    void sweep(Clock::time_point now, bool makeRoom);

    const Settings settings_;
    mutable std::mutex mutex_;  // entries_ and each entry's bookkeeping
    std::map<QString, std::shared_ptr<Entry>> entries_;
    Clock::time_point lastSweep_{};
    std::atomic<int> inFlight_{0};
};

}  // namespace talvex::exporter
