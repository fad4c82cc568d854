#pragma once

// What one probe found, and the metrics text a scrape of /probe answers.

#include "ctl/Reading.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <string>

namespace talvex::exporter {

// How a probe ended: one per kind of failure, as talvex28_exporter_probes_total
// counts them.
enum class ProbeResult {
    Ok,         // the unit answered and its analog values are valid
    Timeout,    // no answer within the timeout (or another probe of the unit held it that long)
    Refused,    // the connect was refused or unreachable, or the unit closed the link
    Lookup,     // the host name does not resolve
    BadAnswer,  // a malformed or mismatched answer
    Retrying,   // the unit stopped answering earlier and is being looked for: failed at once
    Busy,       // the unit answered, but its analog values are not valid (calibrating)
    Exception,  // the unit answered a Modbus exception
};
inline constexpr std::array<ProbeResult, 8> AllProbeResults = {
    ProbeResult::Ok,       ProbeResult::Timeout,  ProbeResult::Refused, ProbeResult::Lookup,
    ProbeResult::BadAnswer, ProbeResult::Retrying, ProbeResult::Busy,    ProbeResult::Exception};

// "ok", "timeout", "refused", "lookup", "bad_answer", "retrying", "busy",
// "exception": the values of the label `result`.
const char* resultName(ProbeResult result);
// The kind of failure a UnitError number stands for.
ProbeResult resultOf(qint32 errorNumber);

struct ProbeOutcome {
    ProbeResult result = ProbeResult::Refused;
    ctl::Reading reading;         // when up()
    bool calibrating = false;     // when up()
    std::array<QString, 6> info;  // when up(): model, firmware, serial, hardware, MAC, name
    double durationSeconds = 0;

    // The unit answered.
    bool up() const { return result == ProbeResult::Ok || result == ProbeResult::Busy; }
};

// The text exposition format (0.0.4) of one probe: talvex28_up and
// talvex28_probe_duration_seconds always; when up, the readings in volts and
// 0/1, talvex28_analog_input_valid, talvex28_calibrating and talvex28_info
// (the volts only while the analog values are valid). Label values are
// escaped as the format asks and are valid UTF-8, whatever the unit sent.
std::string probeMetricsText(const ProbeOutcome& outcome);

}  // namespace talvex::exporter
