#pragma once

#include "core/EnvSettings.h"

#include <QString>

#include <functional>
#include <memory>

class QProcessEnvironment;

namespace talvex {
class FrmMain;
class UnitControl;
}  // namespace talvex

// The program's start-up module.
namespace basTALVEX28_sample01 {

// Makes the run's unit control. Called only once the operator has confirmed
// the connection settings.
using ControlFactory = std::function<std::unique_ptr<talvex::UnitControl>()>;

// Called with the main window once it is shown, before Main waits for it
// to close (tests look at it and close it from here).
using MainShown = std::function<void(talvex::FrmMain&)>;

// The run's connection settings, filled by Main from the dialog.
talvex::EnvSettings& settings();

// The address the connection dialog first offers: TALVEX28_HOST and
// TALVEX28_PORT of `environment` where set (as talvex28ctl reads them), the
// factory defaults otherwise or for a port outside 1..65535.
struct StartAddress {
    QString host;
    qint32 port{};
};
StartAddress startAddress(const QProcessEnvironment& environment);

// Asks for the connection settings with the start address and the defaults
// filled in. Cancel ends the run with no main window and no unit control; OK
// stores the settings, makes the unit control and shows the main window
// until it closes. Needs a QApplication.
int Main(const ControlFactory& createControl, const MainShown& mainShown = {});

}  // namespace basTALVEX28_sample01
