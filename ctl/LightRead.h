#pragma once

// talvex28ctl's read, info and relay without Qt: a script that polls many
// units pays for the process at every call, and Qt's start-up is most of
// it. The program takes this path for such a command line when it can judge
// it at a glance (--host, --port, --timeout, --json, --csv, --bom, relay's
// CH on|off pairs, plain values); anything else, a usage error included,
// goes to the full tool, which says the same as ever about it. What this
// path writes is byte for byte what the full tool writes for the same
// command and the same unit.

#include "core/Clock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace talvex::ctl::light {

enum class Format { Table, Json, Csv };
enum class Cmd { Read, Info, Relay };

struct Command {
    Cmd cmd = Cmd::Read;
    std::string host;  // as given: neither empty nor holding anything but a host's characters
    std::uint16_t port = 0;     // 1-65535
    std::int32_t timeout = 0;   // milliseconds, 1 and above
    Format format = Format::Table;
    bool bom = false;
    std::array<std::int16_t, 4> relayCodes{-1, -1, -1, -1};  // relay: 1 on, 0 off, -1 unchanged
};

// The variable's value, or nullptr when unset (getenv).
using Environment = std::function<const char*(const char*)>;

// `argv` (argv[0] the program) as a command this path takes, with the
// unit's host, port and timeout as the full tool takes them (the command's
// options, the ones before it, TALVEX28_HOST and TALVEX28_PORT, the factory
// setting); nullopt for every other command line.
std::optional<Command> lightCommand(int argc, const char* const* argv, const Environment& environment);

struct Output {
    std::string out, err;  // UTF-8
    int status = 0;        // the exit status
};

// The command on one link, with the unit control's traffic: read makes the
// acquisition plan's (the image, then the identification), timed by
// `clock`'s wall time as the full tool's read is; info reads the
// identification; relay writes one coil per relay it names and reads the
// image back, even after a failed write. Raises nothing.
Output run(const Command& command, Clock& clock);

}  // namespace talvex::ctl::light
