#include "ui/main/UnitDriver.h"

#include "device/UnitControl.h"

#include <QtGlobal>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace talvex {

namespace {

int wakeDescriptor() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        qFatal("talvex28: no eventfd for the unit's thread (errno %d)", errno);
    return fd;
}

}  // namespace

UnitDriver::UnitDriver(UnitControl& unit, std::function<void()> afterUnitStep, QObject* parent)
    : QObject(parent),
      unit_(unit),
      afterUnitStep_(std::move(afterUnitStep)),
      wakeFd_(wakeDescriptor()),
      wake_on_(std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read)),
      thread_([this] { unitLoop(); }) {
    connect(wake_on_.get(), &QSocketNotifier::activated, this, &UnitDriver::drain);
}

UnitDriver::~UnitDriver() {
    stop();
    wake_on_.reset();
    ::close(wakeFd_);
}

void UnitDriver::deliver(std::function<void()> delivery) {
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = mail_.empty();
        mail_.push_back(std::move(delivery));
    }
    // Mail already waiting has its wake-up on the way: the drain reads the
    // descriptor before it takes the mail, so it takes this too.
    if (!first)
        return;
    const std::uint64_t one = 1;
    // Never full: the window's thread reads it back to zero at each drain.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void UnitDriver::drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
    std::deque<std::function<void()>> mail;
    {
        const std::lock_guard lock(mutex_);
        mail.swap(mail_);
    }
    for (const auto& delivery : mail) {
        if (stopped_)
            return;
        delivery();
    }
}

void UnitDriver::submit(Operation op) {
    if (stopped_)
        return;
    if (op.tick && std::any_of(waiting_.begin(), waiting_.end(), [](const Operation& o) { return o.tick; }))
        return;
    waiting_.push_back(std::move(op));
    if (!running_)
        startNext();
}

// Whatever waits, an operation runs: the driver stays busy.
void UnitDriver::dropWaitingTicks() {
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [](const Operation& o) { return o.tick; }),
                   waiting_.end());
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
        deliver([this] { advance(); });
    }
}

void UnitDriver::cancel() {
    stopped_ = true;
    waiting_.clear();
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
        job_.reset();
    }
    wake_.notify_one();
    unit_.cancel();
}

void UnitDriver::stop() {
    cancel();
    if (thread_.joinable())
        thread_.join();
    running_.reset();
    const std::lock_guard lock(mutex_);
    mail_.clear();
}

}  // namespace talvex
