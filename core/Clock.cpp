/*
 * Keeps the stop request in state shared by the whole process: stopFlag holds the answer, and the
 * pipe only wakes a poll. Nothing here clears the flag or drains the pipe, so after one stop
 * request later waits return false at once.
 */
#include "core/Clock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace talvex {

namespace {

std::atomic<bool> stopFlag{false};
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    // Set before the write, so that a wait woken by the byte finds the flag.
    stopFlag.store(true);
    if (stopPipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(stopPipe[1], &byte, 1);
    }
    errno = saved;
}

}  // namespace

Clock::time_point SystemClock::now() { return std::chrono::steady_clock::now(); }

Clock::wall_time SystemClock::wallNow() { return std::chrono::system_clock::now(); }

bool SystemClock::stopRequested() { return stopFlag.load(); }

void SystemClock::catchStopSignals() {
    // A second call keeps the existing pipe. Being non-blocking, a full pipe cannot stall the
    // handler.
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        stopPipe[0] = stopPipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // Restarted calls let a unit call in progress finish its answer.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool SystemClock::sleepUntil(time_point deadline) {
    // ppoll may return early, so flag and time are checked afresh each round. A signal landing
    // between the check and ppoll still ends the wait, as its byte stays readable.
    for (;;) {
        if (stopFlag.load())
            return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero())
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // 2.5 s left becomes 2 s and 500,000,000 ns.
        const timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        pollfd p{stopPipe[0], POLLIN, 0};
        // With no pipe (signals not caught) fd -1 is ignored: a plain sleep.
        ppoll(&p, 1, &ts, nullptr);
    }
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace talvex
