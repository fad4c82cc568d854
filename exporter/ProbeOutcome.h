#pragma once

// What one probe of a unit found: the pool's answer, before any metrics text.

#include "device/LinkEngine.h"
#include "unit/Reading.h"

#include <QString>

#include <array>
#include <memory>

namespace talvex::exporter {

// How a probe ended: one per kind of failure, as talvex28_exporter_probes_total
// counts them.
enum class ProbeResult {
    Ok,         // the unit answered and its analog values are valid
    Timeout,    // no answer within the timeout (or another probe of the unit held it that long)
    Refused,    // the connect was refused or unreachable
    Closed,     // the unit closed or reset the link instead of answering, or during its answer
    Lookup,     // the host name does not resolve
    BadAnswer,  // a malformed or mismatched answer
    Retrying,   // the unit stopped answering earlier and is being looked for: failed at once
    Busy,       // the unit answered that it is busy (exception 06), or its analog values are not valid
    Exception,  // the unit answered another Modbus exception
    Resources,  // the exporter had no descriptor, local port or memory for the link
};
inline constexpr std::array<ProbeResult, 10> AllProbeResults = {
    ProbeResult::Ok,       ProbeResult::Timeout, ProbeResult::Refused,   ProbeResult::Closed,
    ProbeResult::Lookup,   ProbeResult::BadAnswer, ProbeResult::Retrying, ProbeResult::Busy,
    ProbeResult::Exception, ProbeResult::Resources};

// "ok", "timeout", "refused", "closed", "lookup", "bad_answer", "retrying",
// "busy", "exception", "resources": the values of the label `result`.
const char* resultName(ProbeResult result);
// The result a transaction's verdict stands for: the exporter's words for
// what the unit control says as a UnitError (device/LinkVerdict.h).
ProbeResult resultOf(Verdict verdict);

struct ProbeOutcome {
    ProbeResult result = ProbeResult::Refused;
    bool read = false;            // the unit was read: the three below hold its answers
    unit::Reading reading;        // when up()
    bool calibrating = false;     // when up()
    // When up(): model, firmware, serial, hardware, MAC, name; the labels
    // of talvex28_info hold them as shownText() (core/ShownText.h) shows them.
    std::array<QString, 6> info;
    double durationSeconds = 0;
    // Where the caller may keep something with the target (the exporter's
    // front keeps its text cache there) while the pool keeps the target;
    // valid during TargetPool's done() only, on the target's loop.
    std::shared_ptr<void>* kept = nullptr;

    // The unit answered the reading (Ok, or Busy with invalid analog values).
    bool up() const { return read; }
};

}  // namespace talvex::exporter
