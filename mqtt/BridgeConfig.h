#pragma once

// The bridge's settings as the command line and the units file give them,
// parsed without I/O so that tests read them.

#include "exporter/ExporterLog.h"
#include "mqtt/Payloads.h"
#include "unit/Target.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::mqtt {

// Where the broker is: "mqtt://HOST[:PORT]" (1883) or "mqtts://HOST[:PORT]"
// (8883, TLS); a bare "HOST[:PORT]" is mqtt://.
struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;
};
std::optional<BrokerAddress> parseBroker(std::string_view text);

// One unit the bridge reads: its target and its name in topics.
struct UnitEntry {
    unit::Target target;
    std::string name;
};

// A units file: one unit a line, "HOST[:PORT] [NAME]", blanks around; '#'
// begins a comment; blank lines are skipped. The errors name their line.
struct UnitsParse {
    std::vector<UnitEntry> units;
    std::vector<std::string> errors;
};
UnitsParse parseUnitsFile(std::string_view text);
// One unit as --unit gives it, "HOST[:PORT]", or with "=NAME" after it.
std::optional<UnitEntry> parseUnitArgument(std::string_view text);
// Adds `more` to `units`, refusing a unit or name already there and a
// target outside `allow`; each refusal is a line in the result.
std::vector<std::string> mergeUnits(std::vector<UnitEntry>& units, const std::vector<UnitEntry>& more,
                                    const unit::AllowList& allow);

struct BridgeConfig {
    BrokerAddress broker;
    int protocolVersion = 5;  // 5 or 4 (3.1.1)
    std::string clientId;     // empty: "talvex28-mqtt-<host>-<pid>"
    std::string username, password;
    std::string caFile, certFile, keyFile;
    int keepAliveSeconds = 30;
    // The broker gone: the first retry after `retryMin`, each later one
    // after twice the last, at most `retryMax`, each drawn between half and
    // all of it, so that many bridges do not come back at once.
    std::chrono::milliseconds retryMin{500}, retryMax{15'000};

    std::vector<UnitEntry> units;  // from --unit
    std::string unitsFile;         // re-read on SIGHUP; empty: none
    unit::AllowList allow;
    std::chrono::milliseconds interval{1000};
    qint32 timeoutMs = 2000;  // a reading's or relay write's deadline; the engine's timeout
    int threads = 0;          // event loops for the units' links; 0: the machine's cores
    bool relayCommands = false;
    // Commands for one relay: at most one per this time; a later one waits
    // and only the last waiting is carried out.
    std::chrono::milliseconds relayGap{250};
    Names names;
    exporter::LogLevel logLevel = exporter::LogLevel::Info;
    exporter::ExporterLog::Sink logSink;  // empty: standard error
};

}  // namespace talvex::mqtt
