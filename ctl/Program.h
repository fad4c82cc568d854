#pragma once

// What talvex28ctl is called and how it ends, for every part of the tool.

#include <QString>

namespace talvex::ctl {

enum ExitStatus : int {
    ExitDone = 0,
    ExitFailed = 1,  // the unit failed or refused, or the tool itself could not go on: the error line on stderr
    ExitUsage = 2,   // found before any traffic
    ExitBusy = 3,    // the unit answered busy ("busy" on stderr)
};

inline constexpr const char* ProgramName = "talvex28ctl";

// "talvex28ctl 1.0.0"
QString versionLine();

}  // namespace talvex::ctl
