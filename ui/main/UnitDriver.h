#pragma once

#include "ui/main/Operation.h"

#include <QObject>
#include <QSocketNotifier>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace talvex {

class UnitControl;

// Runs the window's operations one at a time, in the order submitted: the
// unit steps on a thread of its own, the only one that calls into the unit
// control, and the window steps on the thread that made the driver, so that
// thread never waits on the unit. An operation submitted while another runs
// waits for it; the next starts when the last step of the one before has
// ended, so a Setup sequence's dialog and unit writes are never interleaved
// with an acquisition. Nothing here waits for the window's thread.
//
// What the unit's thread hands back (the end of a step, the view's writes)
// goes through a mailbox under a lock of the standard library and a wake-up
// on a descriptor, not through Qt's event queue, so that ThreadSanitizer
// sees the hand-over (Qt's own locks are futexes it cannot follow).
class UnitDriver : public QObject {
    Q_OBJECT
public:
    // `afterUnitStep` runs on the unit's thread after each unit step, before
    // the window hears that the step is over (the view copy's flush).
    UnitDriver(UnitControl& unit, std::function<void()> afterUnitStep, QObject* parent = nullptr);
    ~UnitDriver() override;

    // From the window's thread. A tick finding another tick still waiting
    // is dropped.
    void submit(Operation op);
    // Drops the ticks that wait: the timer has been switched off.
    void dropWaitingTicks();

    bool isIdle() const { return !running_ && waiting_.empty(); }

    // From the unit's thread: `delivery` runs on the window's thread, in
    // order with what was delivered before and with the steps' ends.
    void deliver(std::function<void()> delivery);

    // For a program that ends: the unit call under way raises promptly
    // (UnitControl::cancel), nothing waiting runs and no window step runs
    // any more. Returns at once; idempotent.
    void cancel();
    // cancel(), then joins the unit's thread, which by then has only the
    // rest of a cancelled step to end. Idempotent.
    void stop();

signals:
    // The last submitted operation has ended and nothing waits.
    void idle();

private:
    void startNext();
    // Runs the steps of the current operation until one goes to the unit's
    // thread or the operation ends.
    void advance();
    void unitLoop();
    // The window's thread: runs what the mailbox holds, in order.
    void drain();

    UnitControl& unit_;
    std::function<void()> afterUnitStep_;

    // The window's thread only.
    std::deque<Operation> waiting_;
    std::optional<Operation> running_;
    std::size_t nextStep_ = 0;
    bool stopped_ = false;

    // Shared with the unit's thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::function<void()>> job_;
    std::deque<std::function<void()>> mail_;
    bool quit_ = false;
    int wakeFd_ = -1;  // an eventfd; the unit's thread writes, the window's reads
    std::unique_ptr<QSocketNotifier> wake_on_;
    std::thread thread_;
};

}  // namespace talvex
