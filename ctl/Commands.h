#pragma once

// talvex28ctl's commands against a unit, each from a parsed command line to
// its exit status.

#include "ctl/CommandLine.h"
#include "ctl/Writers.h"

#include <QTextStream>

namespace talvex {
class Clock;
class ModbusUnitControl;
}

namespace talvex::ctl {


class Commands {
public:
    Commands(ModbusUnitControl& unit, QTextStream& out, QTextStream& err, Clock& clock)
        : unit_(unit), out_(out), err_(err), clock_(clock) {}

    // Runs `command` (one without a reply) against the unit, whose host,
    // port and timeout are set already: results to `out`, each failure once
    // to `err`. A failed command still writes its record in --json and
    // --csv. Returns the exit status; raises nothing.
    int run(const Command& command);

private:
    int read(const Command& c);
    int relay(const Command& c);
    int calibrate(const Command& c);
    int range(const Command& c);
    int info(const Command& c);
    // A one-record output in the command's format (JSON or CSV).
    void writeRecord(const Command& c, const Record& record);

    ModbusUnitControl& unit_;
    QTextStream& out_;
    QTextStream& err_;
    Clock& clock_;
};

}  // namespace talvex::ctl
