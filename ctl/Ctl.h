#pragma once

// talvex28ctl's commands, as a library: the program is a thin main around
// run(), and tests call run() in-process against a simulator. The command
// line is parsed into a value (CommandLine.h), the commands run it
// (Commands.h, Watch.h) and write through the writers (Writers.h).

#include "ctl/Program.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <QTextStream>

#include <exception>

namespace talvex {
class Clock;
class ModbusUnitControl;
}

namespace talvex::ctl {


// Runs one command line, arguments[0] being the program, against `unit`
// (whose host, port and timeout it sets from the options and
// `environment`). Writes results to `out` and messages to `err`; `clock`
// paces watch and calibrate --wait. Returns the exit status; raises
// nothing: a failure no command handled ends it as failed() says.
int run(const QStringList& arguments, ModbusUnitControl& unit, QTextStream& out, QTextStream& err,
        Clock& clock, const QProcessEnvironment& environment);

// Writes the one error line of a failure no command handled to `err` (a
// UnitError as the window shows it, anything else as unexpectedError()
// words it) and returns ExitFailed.
int failed(QTextStream& err, const std::exception& e);

}  // namespace talvex::ctl
