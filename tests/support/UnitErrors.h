#pragma once

#include "core/UnitError.h"
#include "device/UnitControl.h"

#include <QString>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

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

// The 21 calls of one status acquisition in the window's order, each
// going on after a failure; the error number of each (0: none).
inline std::vector<qint32> acquisitionErrors(UnitControl& c) {
    std::vector<qint32> errors;
    auto call = [&](const std::function<void()>& fn) { errors.push_back(raised(fn)); };
    call([&] { c.GetBin(); });
    call([&] { c.MachineInfo1(); });
    call([&] { c.MachineInfo2(); });
    call([&] { c.MachineInfo6(); });
    for (qint16 i = 0; i < 4; ++i) {
        call([&] { c.BiVal(i); });
        call([&] { c.BoVal(i); });
    }
    call([&] { c.GetAin(); });
    for (qint16 i = 0; i < 8; ++i)
        call([&] { c.AinVal(i); });
    return errors;
}

}  // namespace talvex
