#pragma once

#include "core/UnitError.h"

#include <QString>
#include <QVariant>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace talvex {

// Holds unit calls on the unit's thread until the test lets them go, for
// tests of what the window does while a unit is slow: no time enters it.
// Give holding() to FakeUnitControl::answerWith for the call to hold, and
// cancel() to its onCancel.
class CallLatch {
public:
    // An answer that waits until open(), then answers `value`; or raises
    // Cancelled once cancel() has come.
    std::function<QVariant()> holding(QVariant value) {
        return [this, value]() -> QVariant {
            std::unique_lock lock(mutex_);
            ++arrived_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_ || cancelled_; });
            if (cancelled_)
                throw UnitError(err::Cancelled, QStringLiteral("キャンセルされました"));
            return value;
        };
    }

    // Blocks the test's thread until `n` calls have come to the latch in
    // all. The unit's thread never waits for the test's, so this ends.
    void waitForCalls(int n = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= n; });
    }

    int arrived() const {
        const std::lock_guard lock(mutex_);
        return arrived_;
    }

    // Lets the held calls and every later one through.
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    void cancel() {
        const std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
    bool cancelled_ = false;
};

}  // namespace talvex
