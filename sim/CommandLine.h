#pragma once

// The command line of talvex28-unitsim: long options (getopt_long), numbers
// in decimal only, each checked against its range.

#include "sim/UnitSimulator.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvex {

struct CommandLine {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    SimOptions options;
    // --units: a plant of that many units from options.port on; 0: one unit.
    int units = 0;
    std::vector<int> hungUnits;                  // --hang-units, 1-based
    std::optional<std::vector<int>> faultUnits;  // --fault-units, 1-based; nullopt: every unit
};

// A command line that cannot be run; what() says why.
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// argv[0] is the program. Throws CommandLineError.
CommandLine parseCommandLine(int argc, char* const* argv);

std::string usageText();    // --help
std::string versionText();  // --version: "talvex28-unitsim 1.0.0"
// Every long option the parser knows, without the dashes.
std::vector<std::string> optionNames();

}  // namespace talvex
