#pragma once

// The command line of talvex28-unitsim: long options (getopt_long), numbers
// in decimal only, each checked against its range.

#include "sim/UnitSimulator.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace talvex {

struct CommandLine {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    SimOptions options;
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
