#pragma once

// The one order of a status acquisition's 21 unit calls, which the window's
// acquisition, the unit reader (talvex28ctl) and the benchmarks all follow
// (the exporter's probe is the engine's acquire(), the same traffic: the
// image, then the identification once per link): GetBin; MachineInfo1, MachineInfo2, MachineInfo6;
// BiVal and BoVal of Ch.1, then of Ch.2, to Ch.4; GetAin; AinVal of Ch.1 to
// Ch.8 only when GetAin let them be read.

#include "device/UnitControl.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>

namespace talvex::unit {

// What each follower does at each step: make the call (and show, keep or
// count what it gives). A step may raise; followAcquisitionPlan lets it
// through, so a follower that goes on after a failure catches in its steps.
class AcquisitionSteps {
public:
    virtual ~AcquisitionSteps() = default;

    virtual void processImage() = 0;    // GetBin
    virtual void identification() = 0;  // the IdentificationCalls
    // BiVal and BoVal. The index is the plan's loop counter itself, which
    // goes on to the control by reference.
    virtual void contact(qint16& index) = 0;
    virtual void relay(qint16& index) = 0;
    // GetAin; whether the eight AinVal calls follow.
    virtual bool analogReady() = 0;
    virtual void analog(qint16& index) = 0;  // AinVal
    // In place of the AinVal calls, when analogReady() said no.
    virtual void analogNotReady() {}
};

// Runs the steps in the plan's order.
void followAcquisitionPlan(AcquisitionSteps& steps);

// The identification step's three calls in their order: texts 1 (model),
// 2 (firmware revision) and 6 (unit name).
struct IdentificationCall {
    const char* name;  // "MachineInfo1"
    int text;          // 1 to 6
    QVariant (UnitControl::*read)();
};
inline constexpr std::array<IdentificationCall, 3> IdentificationCalls = {{
    {"MachineInfo1", 1, &UnitControl::MachineInfo1},
    {"MachineInfo2", 2, &UnitControl::MachineInfo2},
    {"MachineInfo6", 6, &UnitControl::MachineInfo6},
}};

// The texts an acquisition shows.
struct Identification {
    QString model, firmware, name;
};

// The IdentificationCalls in their order, each named to `calling` just
// before it is made. Raises the first call's UnitError.
Identification readIdentification(UnitControl& unit, const std::function<void(const QString&)>& calling = {});

}  // namespace talvex::unit
