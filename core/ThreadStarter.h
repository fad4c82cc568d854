#pragma once

// How the threads of the unit control and of the simulator start, so that
// tests can make a start fail. Plain C++, free of Qt.

#include <functional>
#include <thread>

namespace talvex {

// Starts a thread running `body`. Throws std::system_error when it cannot,
// as std::thread does. An empty one stands for std::thread itself.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// A thread running `body`, started by `start` (empty: std::thread).
inline std::thread startThread(const ThreadStarter& start, std::function<void()> body) {
    return start ? start(std::move(body)) : std::thread(std::move(body));
}

}  // namespace talvex
