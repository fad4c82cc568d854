#include "exporter/ProbeMetrics.h"

#include "core/ShownText.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <string_view>

namespace talvex::exporter {

const char* resultName(ProbeResult result) {
    switch (result) {
    case ProbeResult::Ok: return "ok";
    case ProbeResult::Timeout: return "timeout";
    case ProbeResult::Refused: return "refused";
    case ProbeResult::Closed: return "closed";
    case ProbeResult::Lookup: return "lookup";
    case ProbeResult::BadAnswer: return "bad_answer";
    case ProbeResult::Retrying: return "retrying";
    case ProbeResult::Busy: return "busy";
    case ProbeResult::Exception: return "exception";
    case ProbeResult::Resources: return "resources";
    }
    return "bad_answer";
}

ProbeResult resultOf(Verdict verdict) {
    switch (verdict) {
    case Verdict::Answered: return ProbeResult::Ok;
    case Verdict::Timeout:
    case Verdict::ConnectTimeout:
    case Verdict::NameTimeout:
    case Verdict::DeadlinePassed:
    case Verdict::Cancelled: return ProbeResult::Timeout;
    case Verdict::Refused:
    case Verdict::NotConnected: return ProbeResult::Refused;
    case Verdict::Closed:
    case Verdict::Lost: return ProbeResult::Closed;
    case Verdict::NameNotFound: return ProbeResult::Lookup;
    case Verdict::BadAnswer: return ProbeResult::BadAnswer;
    case Verdict::Retrying: return ProbeResult::Retrying;
    case Verdict::Resources: return ProbeResult::Resources;
    }
    return ProbeResult::BadAnswer;
}

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A unit's text as a label value: QString holds no invalid sequence, so its
// UTF-8 is valid whatever bytes the unit sent (they became U+FFFD when the
// control read them). The format escapes only backslash, quote and line
// feed, so the other hidden characters cannot be written exactly; they, and
// the line feed with them, become U+FFFD as in the window and talvex28ctl's
// tables: a label is read by people (Prometheus's pages, Grafana, alert
// messages, curl on a terminal), and the same name then reads the same
// everywhere.
std::string labelValue(const QString& text) { return shownText(text).toUtf8().toStdString(); }

ClientMetric gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = value;
    return m;
}

MetricFamily family(const char* name, const char* help, std::vector<ClientMetric> metrics) {
    return MetricFamily{name, help, MetricType::Gauge, std::move(metrics)};
}

// A sample's value, wherever its family's type keeps it.
double valueOf(const MetricFamily& f, const ClientMetric& m) {
    switch (f.type) {
    case MetricType::Counter: return m.counter.value;
    case MetricType::Gauge: return m.gauge.value;
    case MetricType::Untyped: return m.untyped.value;
    default: return 0;  // summaries and histograms are never kept
    }
}

template <std::size_t N>
MetricFamily perChannel(const char* name, const char* help, const std::array<bool, N>& states) {
    std::vector<ClientMetric> metrics;
    for (std::size_t i = 0; i < N; ++i)
        metrics.push_back(gauge(states[i] ? 1 : 0, {{"channel", std::to_string(i + 1)}}));
    return family(name, help, std::move(metrics));
}

// All but the values follow from up(), analogReady and the texts alone
// (ProbeTextCache keeps a text's form by them).
std::vector<MetricFamily> probeFamilies(const ProbeOutcome& o) {
    std::vector<MetricFamily> families;
    families.push_back(family("talvex28_up", "Whether the unit answered the probe (1) or not (0).", {gauge(o.up())}));
    families.push_back(family("talvex28_probe_result", "How the probe ended: 1 for its result.",
                              {gauge(1, {{"result", resultName(o.result)}})}));
    families.push_back(family("talvex28_probe_duration_seconds", "How long the probe took.", {gauge(o.durationSeconds)}));
    if (o.up()) {
        const unit::Reading& r = o.reading;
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
            labels.push_back({names[i], labelValue(o.info[i])});
        families.push_back(family("talvex28_info", "The unit's identification texts.", {gauge(1, labels)}));
    }
    return families;
}

std::string serialized(const std::vector<MetricFamily>& families) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

// The shortest text that reads back as the same double (to_chars without a
// precision): 0.902472 where prometheus-cpp's "%.16g" writes
// 0.9024720000000001.
void appendValue(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-Inf" : "+Inf";
    } else {
        char buf[32];
        const auto [end, error] = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, error == std::errc() ? end : buf);
    }
}

std::size_t sampleCount(const std::vector<MetricFamily>& families) {
    std::size_t n = 0;
    for (const MetricFamily& f : families)
        n += f.metric.size();
    return n;
}

}  // namespace

std::string probeMetricsText(const ProbeOutcome& o) {
    ProbeTextCache once;
    return once.text(o);
}

namespace {

// The sample values of probeFamilies(o), in its order, without building
// the families: what a probe of a kept form costs.
void sampleValues(const ProbeOutcome& o, std::vector<double>& values) {
    values.clear();
    values.push_back(o.up());
    values.push_back(1);
    values.push_back(o.durationSeconds);
    if (!o.up())
        return;
    const unit::Reading& r = o.reading;
    if (r.analogReady)
        for (qint32 v : r.analog)
            values.push_back(double(v) / 1e6);
    values.push_back(r.analogReady);
    for (bool c : r.contacts)
        values.push_back(c ? 1 : 0);
    for (bool c : r.relays)
        values.push_back(c ? 1 : 0);
    values.push_back(o.calibrating);
    values.push_back(1);
}

}  // namespace

std::string ProbeTextCache::text(const ProbeOutcome& o) {
    const Form form{o.up(), o.result, o.reading.analogReady, o.info};
    std::vector<double> values;
    if (frame_.empty() || !(form == form_)) {
        // A sample line is "name{labels} value\n", with no timestamp: its
        // value follows its last blank (label values may hold blanks, the
        // value none). Lines beginning '#' hold no value.
        const std::vector<MetricFamily> families = probeFamilies(o);
        const std::string whole = serialized(families);
        std::string frame;
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < whole.size();) {
            std::size_t end = whole.find('\n', at);
            end = end == std::string::npos ? whole.size() : end + 1;
            const std::string_view line(whole.data() + at, end - at);
            if (line.front() != '#') {
                frame.append(line.substr(0, line.rfind(' ') + 1));
                cuts.push_back(frame.size());
                if (line.back() == '\n')
                    frame.push_back('\n');
            } else {
                frame.append(line);
            }
            at = end;
        }
        if (cuts.size() != sampleCount(families)) {
            // A line that breaks the rule above: that text whole, values
            // and all, as prometheus-cpp wrote it.
            frame_.clear();
            return whole;
        }
        frame_ = std::move(frame);
        cuts_ = std::move(cuts);
        form_ = form;
        // The first text of a form takes its values from the families, so
        // that the kept ones (sampleValues) are checked against them by
        // every comparison of a kept text with a first one.
        for (const MetricFamily& f : families)
            for (const ClientMetric& m : f.metric)
                values.push_back(valueOf(f, m));
    } else {
        sampleValues(o, values);
        if (values.size() != cuts_.size()) {
            frame_.clear();
            return text(o);
        }
    }
    std::string out;
    out.reserve(frame_.size() + 24 * cuts_.size());
    std::size_t from = 0;
    for (std::size_t cut = 0; cut < cuts_.size(); ++cut) {
        out.append(frame_, from, cuts_[cut] - from);
        from = cuts_[cut];
        appendValue(out, values[cut]);
    }
    out.append(frame_, from);
    return out;
}

}  // namespace talvex::exporter
