#pragma once

// A wait for something another thread or process brings about: polls the
// condition until it holds and says whether it did. The bound only guards
// against a hang (a condition that never comes, failing the test instead of
// holding it to its CTest timeout); it is far beyond what a loaded machine
// needs, so assert on what it returns, never on how long it took.
//
//     ASSERT_TRUE(eventually([&] { return sim.connections() == 0; }));

#include <chrono>
#include <functional>
#include <thread>

namespace talvex {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration hangGuard = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + hangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace talvex
