#pragma once

namespace talvex {

class MainView;
class UnitControl;
struct EnvSettings;

// What loading the main window does besides sizing the status panel: blank
// the sixteen readouts, then hand host, port and timeout to the unit
// control. No GetMachineInfo, no status text, polling left off.
void loadMainWindow(MainView& view, UnitControl& unit, const EnvSettings& env);

}  // namespace talvex
