#pragma once

namespace talvex {

class MainView;
class StatusLine;
class UnitControl;

// Reads all sixteen channels and shows them: the connection line, the
// contact inputs and relay outputs as "ON"/"OFF", the analog inputs as
// numbers, or "busy" when the unit has no fresh analog values.
class StatusAcquisition {
public:
    StatusAcquisition(UnitControl& unit, MainView& view, StatusLine& status)
        : unit_(unit), view_(view), status_(status) {}

    // One run. Every failure is reported in the status line as it happens
    // and the run goes on with its next step; nothing is raised.
    void getTALVEX28condition();

    // The acquire button: the button is disabled and the wait cursor shown
    // around the run, and both are back afterwards whatever the run met;
    // the status line it left is announced.
    void cmdGet_Click();

private:
    UnitControl& unit_;
    MainView& view_;
    StatusLine& status_;
};

}  // namespace talvex
