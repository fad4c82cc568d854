#include "ui/main/UnitDriver.h"

#include "device/UnitControl.h"

#include <QMetaObject>
#include <QtGlobal>

#include <algorithm>
#include <exception>

namespace talvex {

UnitDriver::UnitDriver(UnitControl& unit, std::function<void()> afterUnitStep, QObject* parent)
    : QObject(parent), unit_(unit), afterUnitStep_(std::move(afterUnitStep)), thread_([this] { unitLoop(); }) {}

UnitDriver::~UnitDriver() { stop(); }

void UnitDriver::submit(Operation op) {
    if (stopped_)
        return;
    if (op.tick && std::any_of(waiting_.begin(), waiting_.end(), [](const Operation& o) { return o.tick; }))
        return;
    waiting_.push_back(std::move(op));
    if (!running_)
        startNext();
}

void UnitDriver::dropWaitingTicks() {
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [](const Operation& o) { return o.tick; }),
                   waiting_.end());
    if (isIdle())
        emit idle();
}

void UnitDriver::startNext() {
    while (!running_ && !waiting_.empty() && !stopped_) {
        running_ = std::move(waiting_.front());
        waiting_.pop_front();
        nextStep_ = 0;
        advance();
    }
}

void UnitDriver::advance() {
    while (running_ && !stopped_) {
        if (nextStep_ == running_->steps.size()) {
            running_.reset();
            if (waiting_.empty())
                emit idle();
            else
                startNext();
            return;
        }
        // A copy: a window step may run a dialog's modal loop, in which
        // further operations are submitted.
        const Step step = running_->steps[nextStep_++];
        if (step.side == Step::Side::Window) {
            step.run();
            continue;
        }
        {
            const std::lock_guard lock(mutex_);
            job_ = step.run;
        }
        wake_.notify_one();
        return;  // the unit's thread posts advance() when the step is over
    }
}

void UnitDriver::unitLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || job_; });
            if (quit_)
                return;
            job = std::move(*job_);
            job_.reset();
        }
        try {
            job();
        } catch (const std::exception& e) {
            // The sequences report their own failures; what escapes one
            // (loading's writes have no handling of their own) must not end
            // the program from a thread the window does not run on.
            qWarning("talvex28: a unit step raised: %s", e.what());
        }
        if (afterUnitStep_)
            afterUnitStep_();
        QMetaObject::invokeMethod(this, [this] { advance(); }, Qt::QueuedConnection);
    }
}

void UnitDriver::stop() {
    stopped_ = true;
    waiting_.clear();
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
        job_.reset();
    }
    wake_.notify_one();
    unit_.cancel();
    if (thread_.joinable())
        thread_.join();
    running_.reset();
}

}  // namespace talvex
