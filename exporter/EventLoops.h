#pragma once

// The exporter's threads: a fixed set of event loops, one thread each,
// that every connection, unit link and timer runs on.

#include "exporter/Asio.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace talvex::exporter {

class EventLoops {
public:
    // `count` loops (at least one); they run from start() to stop().
    explicit EventLoops(int count);
    ~EventLoops();  // stops
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // Starts one thread per loop. Throws std::system_error when a thread
    // cannot start (the ones started are stopped again).
    void start();
    // Stops every loop and joins its thread; handlers not yet run are
    // dropped. Idempotent.
    void stop();

    std::size_t size() const { return loops_.size(); }
    asio::io_context& at(std::size_t i) { return *loops_[i % loops_.size()]; }
    // The loops in turn, for spreading connections.
    asio::io_context& next();

    // Runs `f` on `loop` and waits for it; on the caller's thread when the
    // loops do not run.
    void runOn(asio::io_context& loop, const std::function<void()>& f);

    // The loops to run by default: the machine's cores.
    static int defaultCount();

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace talvex::exporter
