// A target's kept metrics text against prometheus-cpp serializing it whole:
// the same bytes through a run of probes whose values, form (up or not,
// analog values valid or not) and identification texts change, and values
// that prometheus-cpp spells its own way.

#include "exporter/ProbeMetrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace talvex;
using namespace talvex::exporter;

namespace {

ProbeOutcome live() {
    ProbeOutcome o;
    o.result = ProbeResult::Ok;
    o.read = true;
    o.reading.analogReady = true;
    o.reading.analog = {-250, 40000, 0, 2500000, -2500000, 1, -1, 123456};
    o.reading.contacts = {true, false, true, false};
    o.reading.relays = {false, true, false, true};
    o.info = {QStringLiteral("TALVEX28"), QStringLiteral("Rev.2.10"), QStringLiteral("S1, lot 7"),
              QStringLiteral("HW-B"),     QStringLiteral("02:00:00:00:00:28"), QStringLiteral("第二工場ユニット")};
    o.durationSeconds = 0.000412;
    return o;
}

struct Step {
    const char* name;
    std::function<void(ProbeOutcome&)> change;  // to the outcome of the step before
};

// In this order, on one cache.
const std::vector<Step> steps = {
    {"first", [](ProbeOutcome&) {}},
    {"same_again", [](ProbeOutcome&) {}},
    {"new_values",
     [](ProbeOutcome& o) {
         o.reading.analog = {1, 2, 3, 4, 5, 6, 7, std::numeric_limits<qint32>::min()};
         o.reading.contacts = {false, true, false, true};
         o.reading.relays = {true, true, true, true};
         o.calibrating = true;
         o.durationSeconds = 0.1 + 0.2;
     }},
    {"name_changed", [](ProbeOutcome& o) { o.info[5] = QStringLiteral("第三工場ユニット"); }},
    {"hostile_texts",
     [](ProbeOutcome& o) {
         o.info = {QStringLiteral("q\"uote\\back\nline"), QStringLiteral("}{=,\t\r 1"), QStringLiteral("a b 2\n"),
                   QString(QChar(0x202e)), QStringLiteral("# TYPE x gauge"), QStringLiteral("x 1\nname")};
     }},
    {"analog_invalid", [](ProbeOutcome& o) {
         o.result = ProbeResult::Busy;
         o.reading.analogReady = false;
     }},
    {"down", [](ProbeOutcome& o) {
         o.result = ProbeResult::Busy;
         o.read = false;
     }},
    {"duration_nan", [](ProbeOutcome& o) { o.durationSeconds = std::nan(""); }},
    {"duration_inf", [](ProbeOutcome& o) { o.durationSeconds = std::numeric_limits<double>::infinity(); }},
    {"duration_minus_inf", [](ProbeOutcome& o) { o.durationSeconds = -std::numeric_limits<double>::infinity(); }},
    {"duration_tiny", [](ProbeOutcome& o) { o.durationSeconds = std::numeric_limits<double>::denorm_min(); }},
    {"duration_17_digits", [](ProbeOutcome& o) { o.durationSeconds = 12345678901234567.0; }},
    {"live_again", [](ProbeOutcome& o) { o = live(); }},
};

TEST(ProbeTextCache, SameBytesAsTheWholeTextThroughChanges) {
    ProbeTextCache cache;
    ProbeOutcome o = live();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(o);
        EXPECT_EQ(cache.text(o), probeMetricsText(o));
    }
}

// Each step alone on a cache that holds the live unit's form.
class FromLiveForm : public testing::TestWithParam<Step> {};

TEST_P(FromLiveForm, SameBytesAsTheWholeText) {
    ProbeTextCache cache;
    ProbeOutcome o = live();
    cache.text(o);
    GetParam().change(o);
    EXPECT_EQ(cache.text(o), probeMetricsText(o));
}

INSTANTIATE_TEST_SUITE_P(Table, FromLiveForm, testing::ValuesIn(steps),
                         [](const testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

TEST(ProbeTextCache, KeptTextsFollowTheUnitsTexts) {
    ProbeTextCache cache;
    ProbeOutcome o = live();
    cache.text(o);
    o.info[5] = QStringLiteral("新しい名前");
    const std::string text = cache.text(o);
    EXPECT_NE(text.find(",name=\"新しい名前\"} 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("第二工場ユニット"), std::string::npos) << text;
}

}  // namespace
