// A target's kept metrics text against a text made afresh: the same bytes
// through a run of probes whose values, form (up or not, the result, analog
// values valid or not) and identification texts change; and each value in
// the shortest form that reads back exactly.

#include "exporter/ProbeMetrics.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

using namespace talvex;
using namespace talvex::exporter;

namespace {

// Fills every field that the steps below change, apart from calibrating, which keeps its default.
// Assigning live() again therefore undoes all earlier steps at once, as live_again does.
ProbeOutcome live() {
    ProbeOutcome o;
    o.result = ProbeResult::Ok;
    o.read = true;
    o.reading.analogReady = true;
    // Microvolts: the volts in the text are these divided by 1e6, so 40000 stands for 0.04 and
    // -2500000 for -2.5. Zero, both signs and the smallest steps of 1 and -1 are all among them.
    o.reading.analog = {-250, 40000, 0, 2500000, -2500000, 1, -1, 123456};
    o.reading.contacts = {true, false, true, false};
    o.reading.relays = {false, true, false, true};
    // The order counts: the last entry, info[5], is the one that comes out as the name label, and
    // the tests replace it by that index.
    o.info = {QStringLiteral("TALVEX28"), QStringLiteral("Rev.2.10"), QStringLiteral("S1, lot 7"),
              QStringLiteral("HW-B"),     QStringLiteral("02:00:00:00:00:28"), QStringLiteral("第二工場ユニット")};
    o.durationSeconds = 0.000412;
    return o;
}

// A change edits the outcome in place. In the run over one cache the changes add up, while
// FromLiveForm applies each to a fresh live(), so a step has to make sense both ways. The name
// also becomes part of the test's name and must be unique, of letters, digits and underscores.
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
         // The last value is the lowest a qint32 holds, -2147483648, or -2147.483648 V: far longer
         // than the one-digit values beside it, so the text changes length as well as content.
         o.reading.analog = {1, 2, 3, 4, 5, 6, 7, std::numeric_limits<qint32>::min()};
         o.reading.contacts = {false, true, false, true};
         o.reading.relays = {true, true, true, true};
         o.calibrating = true;
         // The sum is not the double nearest to 0.3; it takes 17 digits, 0.30000000000000004, to
         // read back exactly.
         o.durationSeconds = 0.1 + 0.2;
     }},
    {"name_changed", [](ProbeOutcome& o) { o.info[5] = QStringLiteral("第三工場ユニット"); }},
    {"hostile_texts",
     [](ProbeOutcome& o) {
         // Quotes, backslashes and line feeds need escaping in a label value; the other texts
         // imitate the format's own braces, comments and sample lines, and one is a lone text
         // direction mark.
         o.info = {QStringLiteral("q\"uote\\back\nline"), QStringLiteral("}{=,\t\r 1"), QStringLiteral("a b 2\n"),
                   QString(QChar(0x202e)), QStringLiteral("# TYPE x gauge"), QStringLiteral("x 1\nname")};
     }},
    {"analog_invalid", [](ProbeOutcome& o) {
         // Here read stays true, so this is a unit that answered but has no valid analog values.
         o.result = ProbeResult::Busy;
         o.reading.analogReady = false;
     }},
    {"down", [](ProbeOutcome& o) {
         // The result is set again because FromLiveForm starts this step from Ok. There
         // analogReady is still true as well, while in the run the step before has already cleared
         // it.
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
        // Equality shows only that the kept and the fresh text agree; ReadsBackExactly checks the
        // values of the fresh text itself.
        EXPECT_EQ(cache.text(o), probeMetricsText(o));
    }
}

// Each step alone on a cache that holds the live unit's form.
class FromLiveForm : public testing::TestWithParam<Step> {};

TEST_P(FromLiveForm, SameBytesAsTheWholeText) {
    ProbeTextCache cache;
    ProbeOutcome o = live();
    // The text is thrown away: the call is there to fill the cache before the change.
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
    // Checked against a literal rather than the fresh text: the new name has to close the label
    // list of a sample with value 1, and the old one may stand nowhere.
    EXPECT_NE(text.find(",name=\"新しい名前\"} 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("第二工場ユニット"), std::string::npos) << text;
}

struct ValueCase {
    const char* name;
    std::function<void(ProbeOutcome&)> change;  // to the live outcome
    const char* line;                           // a whole line of the text
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ShortestValue : public testing::TestWithParam<ValueCase> {};

// What prometheus-cpp's "%.16g" spells 0.9024720000000001 and the like;
// every value read back by from_chars is the double that was written.
TEST_P(ShortestValue, ReadsBackExactly) {
    const ValueCase& c = GetParam();
    ProbeOutcome o = live();
    c.change(o);
    const std::string text = probeMetricsText(o);
    // The line feeds on both sides force a match of the whole line; without the last one, an
    // expected -2.5 would also be found in -2.51.
    EXPECT_NE(text.find("\n" + std::string(c.line) + "\n"), std::string::npos) << text;
    // Visits the sample line of each analog channel, whichever value the case changed. Setting at
    // to the line's end moves the search on, and npos ends it.
    for (std::size_t at = 0; (at = text.find("talvex28_analog_input_volts{channel=", at)) != std::string::npos;) {
        const std::size_t blank = text.find(' ', at), end = text.find('\n', at);
        // The searched prefix with the quote after it is 37 characters long, so this is the
        // channel's digit; '1' becomes index 0. One digit is enough for the eight channels.
        const int channel = text[at + 37] - '1';
        double back = 0;
        std::from_chars(text.data() + blank + 1, text.data() + end, back);
        // Exact comparison is meant: both sides must be the same double, with no tolerance.
        EXPECT_EQ(back, double(o.reading.analog[std::size_t(channel)]) / 1e6) << text.substr(at, end - at);
        at = end;
    }
}

// Each case changes one value and names its whole line; index 0 is channel 1. One microvolt is
// expected as 1e-06, which is shorter than 0.000001.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortestValue,
    testing::Values(
        ValueCase{"micro_fraction", [](ProbeOutcome& o) { o.reading.analog[0] = 902472; },
                  "talvex28_analog_input_volts{channel=\"1\"} 0.902472"},
        ValueCase{"one_microvolt", [](ProbeOutcome& o) { o.reading.analog[1] = 1; },
                  "talvex28_analog_input_volts{channel=\"2\"} 1e-06"},
        ValueCase{"negative_full_scale", [](ProbeOutcome& o) { o.reading.analog[2] = -2500000; },
                  "talvex28_analog_input_volts{channel=\"3\"} -2.5"},
        ValueCase{"every_digit", [](ProbeOutcome& o) { o.reading.analog[3] = 1854052; },
                  "talvex28_analog_input_volts{channel=\"4\"} 1.854052"},
        ValueCase{"duration_sum", [](ProbeOutcome& o) { o.durationSeconds = 0.1 + 0.2; },
                  "talvex28_probe_duration_seconds 0.30000000000000004"},
        ValueCase{"duration_nan", [](ProbeOutcome& o) { o.durationSeconds = std::nan(""); },
                  "talvex28_probe_duration_seconds NaN"},
        ValueCase{"duration_inf", [](ProbeOutcome& o) { o.durationSeconds = std::numeric_limits<double>::infinity(); },
                  "talvex28_probe_duration_seconds +Inf"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

}  // namespace
