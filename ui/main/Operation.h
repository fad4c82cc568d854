#pragma once

#include <functional>
#include <vector>

namespace talvex {

// One thing the operator or the timer started, as steps in order. A unit
// step may call into the unit control and sees the window through the
// unit's copy of it (UnitSideView); a window step holds the dialogs and the
// timer and never calls the unit. Run inline, in a test without a window,
// it is what the window did before it had a thread for the unit.
struct Step {
    enum class Side { Unit, Window };
    Side side;
    std::function<void()> run;
};

struct Operation {
    std::vector<Step> steps;
    // A tick of the polling timer: while one is still waiting its turn,
    // another is not queued behind it, as a timer makes up no missed ticks.
    bool tick = false;
};

inline Step onUnit(std::function<void()> run) { return {Step::Side::Unit, std::move(run)}; }
inline Step onWindow(std::function<void()> run) { return {Step::Side::Window, std::move(run)}; }

inline void runInline(const Operation& op) {
    for (const Step& step : op.steps)
        step.run();
}

}  // namespace talvex
