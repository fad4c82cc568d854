#pragma once

// What one probe found, and the metrics text a scrape of /probe answers.

#include "core/UnitError.h"
#include "unit/Reading.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <string>
#include <vector>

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
    Busy,       // the unit answered that it is busy (exception 06), or its analog values are not valid
    Exception,  // the unit answered another Modbus exception
    Resources,  // the exporter had no descriptor, local port or memory for the link
};
inline constexpr std::array<ProbeResult, 9> AllProbeResults = {
    ProbeResult::Ok,       ProbeResult::Timeout,  ProbeResult::Refused, ProbeResult::Lookup,   ProbeResult::BadAnswer,
    ProbeResult::Retrying, ProbeResult::Busy,     ProbeResult::Exception, ProbeResult::Resources};

// "ok", "timeout", "refused", "lookup", "bad_answer", "retrying", "busy",
// "exception", "resources": the values of the label `result`.
const char* resultName(ProbeResult result);
// The kind of failure a UnitError stands for: the unit's busy answer
// (isUnitBusy) is Busy, like a reading without valid analog values.
ProbeResult resultOf(const UnitError& error);

struct ProbeOutcome {
    ProbeResult result = ProbeResult::Refused;
    bool read = false;            // the unit was read: the three below hold its answers
    unit::Reading reading;        // when up()
    bool calibrating = false;     // when up()
    // When up(): model, firmware, serial, hardware, MAC, name; the labels
    // of talvex28_info hold them as shownText() (core/ShownText.h) shows them.
    std::array<QString, 6> info;
    double durationSeconds = 0;
    std::string text;             // probeMetricsText's bytes, where TargetPool::probe made them

    // The unit answered the reading (Ok, or Busy with invalid analog values).
    bool up() const { return read; }
};

// The text exposition format (0.0.4) of one probe: talvex28_up,
// talvex28_probe_result{result} (1, the outcome's result) and
// talvex28_probe_duration_seconds always; when up, the readings in volts and
// 0/1, talvex28_analog_input_valid, talvex28_calibrating and talvex28_info
// (the volts only while the analog values are valid). Label values are
// escaped as the format asks and are valid UTF-8, whatever the unit sent.
// Values are written in the shortest form that reads back exactly
// (0.902472, 1e-06), NaN and infinities as "NaN", "+Inf" and "-Inf".
std::string probeMetricsText(const ProbeOutcome& outcome);

// The bytes of probeMetricsText for less, for the probes of one target:
// prometheus-cpp serializes each form of the text (up or not, the result,
// analog values valid or not, the identification texts) once and keeps it,
// with each family's own type, and each probe only writes in its sample
// values. Not thread-safe: one per target, used on its loop.
class ProbeTextCache {
public:
    ProbeTextCache() = default;
    ProbeTextCache(const ProbeTextCache&) = delete;
    ProbeTextCache& operator=(const ProbeTextCache&) = delete;

    // The same bytes as probeMetricsText(outcome).
    std::string text(const ProbeOutcome& outcome);

private:
    // What the text holds but its values, as frame_ was made for.
    struct Form {
        bool up = false;
        ProbeResult result = ProbeResult::Ok;
        bool analogReady = false;
        std::array<QString, 6> info;
        bool operator==(const Form&) const = default;
    };
    Form form_;
    std::string frame_;             // the text without its values
    std::vector<std::size_t> cuts_;  // where in frame_ each sample's value goes
};

}  // namespace talvex::exporter
