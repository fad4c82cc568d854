#include "exporter/ProbeMetrics.h"

#include "core/UnitError.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <locale>
#include <sstream>

namespace talvex::exporter {

const char* resultName(ProbeResult result) {
    switch (result) {
    case ProbeResult::Ok: return "ok";
    case ProbeResult::Timeout: return "timeout";
    case ProbeResult::Refused: return "refused";
    case ProbeResult::Lookup: return "lookup";
    case ProbeResult::BadAnswer: return "bad_answer";
    case ProbeResult::Retrying: return "retrying";
    case ProbeResult::Busy: return "busy";
    case ProbeResult::Exception: return "exception";
    }
    return "bad_answer";
}

ProbeResult resultOf(qint32 errorNumber) {
    switch (errorNumber) {
    case err::Timeout: return ProbeResult::Timeout;
    case err::ConnectFailed:
    case err::NotConnected:
    case err::LinkLost: return ProbeResult::Refused;
    case err::BadHost: return ProbeResult::Lookup;
    case err::Retrying: return ProbeResult::Retrying;
    case err::UnitException: return ProbeResult::Exception;
    default: return ProbeResult::BadAnswer;
    }
}

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// QString holds no invalid sequence, so its UTF-8 is valid whatever bytes
// the unit sent (they became U+FFFD when the control read them).
std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

ClientMetric gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = value;
    return m;
}

MetricFamily family(const char* name, const char* help, std::vector<ClientMetric> metrics) {
    return MetricFamily{name, help, MetricType::Gauge, std::move(metrics)};
}

template <std::size_t N>
MetricFamily perChannel(const char* name, const char* help, const std::array<bool, N>& states) {
    std::vector<ClientMetric> metrics;
    for (std::size_t i = 0; i < N; ++i)
        metrics.push_back(gauge(states[i] ? 1 : 0, {{"channel", std::to_string(i + 1)}}));
    return family(name, help, std::move(metrics));
}

}  // namespace

std::string probeMetricsText(const ProbeOutcome& o) {
    std::vector<MetricFamily> families;
    families.push_back(family("talvex28_up", "Whether the unit answered the probe (1) or not (0).", {gauge(o.up())}));
    families.push_back(family("talvex28_probe_duration_seconds", "How long the probe took.", {gauge(o.durationSeconds)}));
    if (o.up()) {
        const ctl::Reading& r = o.reading;
        if (r.analogReady) {
            std::vector<ClientMetric> volts;
            for (std::size_t i = 0; i < r.analog.size(); ++i)
                volts.push_back(gauge(double(r.analog[i]) / 1e6, {{"channel", std::to_string(i + 1)}}));
            families.push_back(family("talvex28_analog_input_volts", "Analog input, volts.", std::move(volts)));
        }
        families.push_back(family("talvex28_analog_input_valid",
                                  "Whether the analog inputs hold valid values (1) or not (0).",
                                  {gauge(r.analogReady)}));
        families.push_back(perChannel("talvex28_contact_input", "Contact input, 1 ON, 0 OFF.", r.contacts));
        families.push_back(perChannel("talvex28_relay_output", "Relay output, 1 ON, 0 OFF.", r.relays));
        families.push_back(family("talvex28_calibrating", "Whether the A/D calibration runs (1) or not (0).",
                                  {gauge(o.calibrating)}));
        const char* names[] = {"model", "firmware", "serial", "hardware", "mac", "name"};
        std::vector<ClientMetric::Label> labels;
        for (std::size_t i = 0; i < o.info.size(); ++i)
            labels.push_back({names[i], utf8(o.info[i])});
        families.push_back(family("talvex28_info", "The unit's identification texts.", {gauge(1, labels)}));
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace talvex::exporter
