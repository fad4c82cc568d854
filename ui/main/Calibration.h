#pragma once

namespace talvex {

class MainView;
class StatusLine;
class UnitControl;

// The A/D calibration button cmdCal ("Ａ/Ｄ校正").
class Calibration {
public:
    Calibration(UnitControl& unit, MainView& view, StatusLine& status)
        : unit_(unit), view_(view), status_(status) {}

    // Asks the unit to start its calibration and shows "busy" unless it did.
    // A failing call is reported in the status line; the cursor and the
    // button come back either way. The start is announced, or else the
    // status line.
    void cmdCal_Click();

private:
    UnitControl& unit_;
    MainView& view_;
    StatusLine& status_;
};

}  // namespace talvex
