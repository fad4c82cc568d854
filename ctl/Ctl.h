#pragma once

// talvex28ctl's commands, as a library: the program is a thin main around
// run(), and tests call run() in-process against a simulator. The command
// line is parsed into a value (CommandLine.h), the commands run it
// (Commands.h, Watch.h) and write through the writers (Writers.h).

#include <QProcessEnvironment>
#include <QStringList>
#include <QTextStream>

#include <exception>

namespace talvex {
class ModbusUnitControl;
}

namespace talvex::ctl {

class WatchClock;

enum ExitStatus : int {
    ExitDone = 0,
    ExitFailed = 1,  // the unit failed or refused, or the tool itself could not go on: the error line on stderr
    ExitUsage = 2,   // found before any traffic
    ExitBusy = 3,    // the unit answered busy ("busy" on stderr)
};

inline constexpr const char* ProgramName = "talvex28ctl";

// Runs one command line, arguments[0] being the program, against `unit`
// (whose host, port and timeout it sets from the options and
// `environment`). Writes results to `out` and messages to `err`; `clock`
// paces watch and calibrate --wait. Returns the exit status; raises
// nothing: a failure no command handled ends it as failed() says.
int run(const QStringList& arguments, ModbusUnitControl& unit, QTextStream& out, QTextStream& err,
        WatchClock& clock, const QProcessEnvironment& environment);

// Writes the one error line of a failure no command handled to `err` (a
// UnitError as the window shows it, anything else as unexpectedError()
// words it) and returns ExitFailed.
int failed(QTextStream& err, const std::exception& e);

// "talvex28ctl 1.0.0"
QString versionLine();

}  // namespace talvex::ctl
