#pragma once

// A unit read into a record: one status acquisition, as the window makes
// it, for the front ends that keep what they read (talvex28ctl, the
// exporter).

#include "device/LinkEngine.h"

#include <QString>
#include <QtGlobal>

#include <array>

namespace talvex {
class UnitControl;
}

namespace talvex::unit {

// One status acquisition.
struct Reading {
    QString model, firmware, name;   // identification texts 1, 2 and 6
    std::array<qint32, 8> analog{};  // microvolts; meaningful when analogReady
    bool analogReady = false;        // GetAin answered -1
    std::array<bool, 4> contacts{};
    std::array<bool, 4> relays{};
};

// What an acquisition's two answers hold, as the record keeps it: the
// image, and the identification when there is one.
Reading readingOf(const UnitImage& image, const UnitInfo* info);

// The acquisition plan's 21 calls (AcquisitionPlan.h) made on `unit`. The
// first failure raises its UnitError: a reading is whole or not at all.
Reading acquire(UnitControl& unit);

}  // namespace talvex::unit
