#pragma once

// What one probe found, and the metrics text a scrape of /probe answers.

#include "exporter/ProbeOutcome.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <string>
#include <vector>

namespace talvex::exporter {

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
