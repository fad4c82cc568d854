#pragma once

// talvex28ctl's command line as a value: what to do, against which unit, in
// which form. Parsing asks nothing of the unit, so every usage error is
// found before any traffic.

#include "ctl/Help.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <map>
#include <optional>

namespace talvex::ctl {

// A command line that cannot be run: the message, and the command whose
// help to point to (nullptr: the program's).
struct UsageError {
    QString message;
    const CommandSpec* command = nullptr;
};

enum class Format { Table, Json, Csv };

struct Command {
    // Help or the version: printed without a unit. When set, nothing below
    // it counts.
    std::optional<QString> reply;

    Cmd cmd = Cmd::Help;
    QString host;  // neither empty nor holding a control character
    qint32 port = 0;     // 1-65535
    qint32 timeout = 0;  // milliseconds, 1 and above
    Format format = Format::Table;
    bool bom = false;  // a byte order mark before the CSV

    // watch
    qint64 intervalMs = 0;  // 100 and above
    std::optional<qint64> count;
    bool quiet = false;
    // calibrate
    bool wait = false;
    qint64 maxWaitMs = 30'000;
    // relay: 1 on, 0 off, -1 unchanged, for relay 1-4
    std::array<qint16, 4> relayCodes{-1, -1, -1, -1};
    // range: channel (1-8) -> its new ChannelCode
    std::map<int, qint16> rangeChanges;
};

// Parses `arguments` (arguments[0] being the program). The unit's host,
// port and timeout come from the options (after the command over before
// it), then TALVEX28_HOST and TALVEX28_PORT of `environment`, then the
// factory settings. Throws UsageError.
Command parseCommandLine(const QStringList& arguments, const QProcessEnvironment& environment);

}  // namespace talvex::ctl
