#include "exporter/TargetPool.h"

#include "core/UnitError.h"

#include <QScopeGuard>

#include <utility>

namespace talvex::exporter {

struct TargetPool::Entry {
    Entry(const LinkOptions& link, const unit::Target& target) : control(link) {
        control.setRemoteHost(target.host);
        control.setRemotePort(target.port);
    }

    std::timed_mutex turn;  // held by the one probe talking to the unit
    ModbusUnitControl control;
    ProbeTextCache text;  // under turn
    // Under the pool's mutex.
    int users = 0;
    Clock::time_point lastUse{};
};

TargetPool::TargetPool(Settings settings) : settings_(std::move(settings)) {}

TargetPool::~TargetPool() = default;

int TargetPool::cachedTargets() const {
    std::lock_guard lock(mutex_);
    return int(entries_.size());
}

void TargetPool::sweep(Clock::time_point now, bool makeRoom) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->users == 0 && now - it->second->lastUse >= settings_.idleAfter)
            it = entries_.erase(it);
        else
            ++it;
    }
    lastSweep_ = now;
    if (!makeRoom || int(entries_.size()) < settings_.maxTargets)
        return;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second->users == 0 && (oldest == entries_.end() || it->second->lastUse < oldest->second->lastUse))
            oldest = it;
    if (oldest != entries_.end())
        entries_.erase(oldest);
}

std::shared_ptr<TargetPool::Entry> TargetPool::entryFor(const unit::Target& target, Clock::time_point now) {
    const QString key = target.key();
    std::lock_guard lock(mutex_);
    if (now - lastSweep_ >= std::chrono::seconds(1))
        sweep(now, false);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        sweep(now, true);
        if (int(entries_.size()) >= settings_.maxTargets)
            return nullptr;
        it = entries_.emplace(key, std::make_shared<Entry>(settings_.link, target)).first;
    }
    ++it->second->users;
    it->second->lastUse = now;
    return it->second;
}

std::optional<ProbeOutcome> TargetPool::probe(const unit::Target& target, qint32 timeoutMs) {
    ++inFlight_;
    std::shared_ptr<Entry> entry;
    // However the probe ends, a raised failure included.
    const auto leave = qScopeGuard([&] {
        if (entry) {
            std::lock_guard lock(mutex_);
            --entry->users;
            entry->lastUse = Clock::now();
        }
        --inFlight_;
    });
    const auto start = Clock::now();
    entry = entryFor(target, start);
    if (!entry)
        return std::nullopt;

    ProbeOutcome outcome;
    const auto took = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // One deadline for the whole probe: the wait for its turn, the connect
    // and every exchange.
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    if (entry->turn.try_lock_until(deadline)) {
        std::lock_guard turn(entry->turn, std::adopt_lock);
        ModbusUnitControl& unit = entry->control;
        try {
            unit.setTimeOut(timeoutMs);
            const OperationDeadline bound(unit, deadline);
            outcome.reading = talvex::unit::acquire(unit);
            // The control keeps a link's texts, read by the acquisition's
            // own identification calls, and reads them again on a new link
            // (which may reach another unit), even one it opened within the
            // acquisition.
            outcome.info = unit.machineInfo();
            outcome.calibrating = unit.calibrating();
            outcome.read = true;
            outcome.result = outcome.reading.analogReady ? ProbeResult::Ok : ProbeResult::Busy;
        } catch (const UnitError& e) {
            outcome.result = resultOf(e);
        }
        outcome.durationSeconds = took();
        outcome.text = entry->text.text(outcome);
    } else {
        outcome.result = ProbeResult::Timeout;
        outcome.durationSeconds = took();
        outcome.text = probeMetricsText(outcome);
    }
    return outcome;
}

}  // namespace talvex::exporter
