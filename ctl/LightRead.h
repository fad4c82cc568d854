#pragma once

// talvex28ctl read without Qt: a script that polls many units pays for the
// process at every read, and Qt's start-up is most of it. The program takes
// this path for a read command line it can judge at a glance (read, with
// --host, --port, --timeout, --json, --csv, --bom and plain values);
// anything else, a usage error included, goes to the full tool, which says
// the same as ever about it. What this path writes is byte for byte what
// the full tool writes for the same read.

#include "core/Clock.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace talvex::ctl::light {

enum class Format { Table, Json, Csv };

struct ReadCommand {
    std::string host;  // as given: neither empty nor holding anything but a host's characters
    std::uint16_t port = 0;     // 1-65535
    std::int32_t timeout = 0;   // milliseconds, 1 and above
    Format format = Format::Table;
    bool bom = false;
};

// The variable's value, or nullptr when unset (getenv).
using Environment = std::function<const char*(const char*)>;

// `argv` (argv[0] the program) as a read this path takes, with the unit's
// host, port and timeout as the full tool takes them (the command's options,
// the ones before it, TALVEX28_HOST and TALVEX28_PORT, the factory
// setting); nullopt for every other command line.
std::optional<ReadCommand> readCommand(int argc, const char* const* argv, const Environment& environment);

struct Output {
    std::string out, err;  // UTF-8
    int status = 0;        // the exit status
};

// The read: the acquisition plan's traffic (the image, then the
// identification) on one link, timed by `clock`'s wall time as the full
// tool's read is. Raises nothing.
Output read(const ReadCommand& command, Clock& clock);

}  // namespace talvex::ctl::light
