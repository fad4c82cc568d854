#pragma once

#include "core/EnvSettings.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/UntilIdle.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QtTest>

#include <memory>

namespace talvex {

// The real window with the Modbus control against an in-process simulator
// on an ephemeral loopback port, for window tests that open both afresh for
// each test function. Derive after QObject.
class WindowOnSimulator {
protected:
    // Starts a simulator with `options` (its port replaced by an ephemeral
    // one) and shows the window over it with the given polling interval (s)
    // and TimeOut (ms). False when the window never came up.
    bool openWindow(SimOptions options, qint16 intervalS, qint32 timeOutMs) {
        options.port = 0;
        sim_ = std::make_unique<UnitSimulator>(options);
        sim_->start();
        env_ = EnvSettings{QStringLiteral("127.0.0.1"), sim_->port(), intervalS, timeOutMs};
        w_ = std::make_unique<FrmMain>(std::make_unique<ModbusUnitControl>(), env_, setEnv_);
        w_->show();
        untilIdle(*w_);  // loading
        return QTest::qWaitForWindowExposed(w_.get());
    }

    // The window first, while the simulator it may be connected to still runs.
    void closeWindow() {
        w_.reset();
        sim_.reset();
    }

    std::unique_ptr<UnitSimulator> sim_;
    EnvSettings env_;
    FrmSetEnv setEnv_;
    std::unique_ptr<FrmMain> w_;
};

}  // namespace talvex
