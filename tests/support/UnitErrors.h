#pragma once

#include "core/UnitError.h"

#include <QString>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace talvex {

// The number of the UnitError `fn` raises, 0 if none. A raised error must
// say what went wrong; its description goes to *description when asked.
inline qint32 raised(const std::function<void()>& fn, QString* description = nullptr) {
    try {
        fn();
    } catch (const UnitError& e) {
        EXPECT_FALSE(e.description().isEmpty());
        if (description)
            *description = e.description();
        return e.number();
    }
    return 0;
}

// Milliseconds since `t0` on the steady clock.
inline qint64 msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace talvex
