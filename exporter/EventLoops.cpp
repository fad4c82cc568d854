#include "exporter/EventLoops.h"

#include <algorithm>
#include <future>

namespace talvex::exporter {

EventLoops::EventLoops(int count) {
    for (int i = 0; i < std::max(1, count); ++i)
        loops_.push_back(std::make_unique<asio::io_context>(1));  // one thread each: no locks inside
}

EventLoops::~EventLoops() { stop(); }

int EventLoops::defaultCount() { return int(std::max(1u, std::thread::hardware_concurrency())); }

void EventLoops::start() {
    if (!threads_.empty())
        return;
    try {
        for (auto& loop : loops_) {
            loop->restart();
            work_.push_back(asio::make_work_guard(*loop));
            threads_.emplace_back([l = loop.get()] {
                // A handler's exception (no memory, say) costs that handler;
                // the probe it left is answered by its deadline.
                for (;;) {
                    try {
                        l->run();
                        return;
                    } catch (const std::exception&) {
                    }
                }
            });
        }
    } catch (...) {
        stop();
        throw;
    }
}

void EventLoops::stop() {
    for (auto& loop : loops_)
        loop->stop();
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
    work_.clear();
}

void EventLoops::runOn(asio::io_context& loop, const std::function<void()>& f) {
    if (threads_.empty() || loop.stopped()) {
        f();
        return;
    }
    // Shared: set_value may still touch the promise after the waiter woke.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ready = done->get_future();
    asio::post(loop, [f, done] {
        f();
        done->set_value();
    });
    ready.wait();
}

asio::io_context& EventLoops::next() {
    // Only the accepting loop calls this.
    return *loops_[next_++ % loops_.size()];
}

}  // namespace talvex::exporter
