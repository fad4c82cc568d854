// The exporter served in-process against in-process simulators: the text of
// /probe for a live unit, each kind of failure and hostile identification
// texts (each checked by promtool), the HTTP answers, and the kept links:
// outages fail fast, one target's probes take turns, a hung unit holds up
// nobody else, one deadline covers a whole probe, a plant beyond
// --max-targets costs only its excess.

#include "exporter/ProbeMetrics.h"
#include "exporter/TargetPool.h"
#include "modbus/RegisterMap.h"
#include "modbus/Request.h"
#include "sim/UnitSimulator.h"
#include "tests/ctl/CtlRig.h"
#include "tests/exporter/ExporterRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <thread>

using namespace talvex;
using namespace talvex::exporter;
using namespace talvex::exportertest;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The unit the talvex28ctl tests read back, with a long calibration.
using ctltest::fixedUnit;

// One row of the /probe table: how the simulated unit is set up, how often it is probed, and what
// the text must then hold. Either hook may be left empty ({}); the test skips an empty one, as
// calling an empty std::function would throw.
struct TextCase {
    const char* name;
    std::function<void(SimOptions&)> options;  // before the simulator starts
    std::function<void(UnitSimulator&)> before;  // before the probes
    int probes;                                  // the last one's text is checked
    // Label value expected both in talvex28_probe_result of the text and in the exporter's own
    // probe counter.
    const char* result;
    // Looked for with a newline on both sides, so a value that merely begins the same does not
    // match, and neither does the very first line of the text.
    std::vector<std::string> present;  // whole lines
    // Looked for after a newline only, so one beginning rules out a whole family:
    // "talvex28_analog_input" covers both the _valid and the _volts lines.
    std::vector<std::string> absent;   // line beginnings
};

// Test names, not bytes, in the listing.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// What a readable fixedUnit() gives once setRelays has run; without that hook relay channels 2 and
// 4 would not read 1. The last two literals have no comma between them and join into a single
// talvex28_info line.
const std::vector<std::string> unitLines = {
    "talvex28_analog_input_valid 1",
    "talvex28_analog_input_volts{channel=\"1\"} -0.00025",
    "talvex28_analog_input_volts{channel=\"2\"} 0.04",
    "talvex28_analog_input_volts{channel=\"3\"} 0",
    "talvex28_analog_input_volts{channel=\"4\"} 2.5",
    "talvex28_analog_input_volts{channel=\"5\"} -2.5",
    "talvex28_analog_input_volts{channel=\"6\"} 1e-06",
    "talvex28_analog_input_volts{channel=\"7\"} -1e-06",
    "talvex28_analog_input_volts{channel=\"8\"} 0.123456",
    "talvex28_contact_input{channel=\"1\"} 1",
    "talvex28_contact_input{channel=\"2\"} 0",
    "talvex28_contact_input{channel=\"3\"} 1",
    "talvex28_contact_input{channel=\"4\"} 0",
    "talvex28_relay_output{channel=\"1\"} 0",
    "talvex28_relay_output{channel=\"2\"} 1",
    "talvex28_relay_output{channel=\"3\"} 0",
    "talvex28_relay_output{channel=\"4\"} 1",
    "talvex28_calibrating 0",
    "talvex28_info{model=\"TALVEX28\",firmware=\"Rev.2.10\",serial=\"S1, lot 7\",hardware=\"HW-B\","
    "mac=\"02:00:00:00:00:28\",name=\"第二工場ユニット\"} 1",
};
// Beginnings that must be missing when the unit could not be read: a failed probe gives no unit
// values at all, rather than zeros or old ones. talvex28_up and the talvex28_probe_ lines are not
// covered, as they appear on failures too.
const std::vector<std::string> unitMetrics = {"talvex28_analog_input", "talvex28_contact_input",
                                              "talvex28_relay_output", "talvex28_calibrating", "talvex28_info"};

// Takes the first list by value and appends to that copy, so the shared unitLines is never
// changed.
std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// The simulator counts relays from 0 and the metrics count channels from 1: relays 1 and 3 here
// are channels 2 and 4 in unitLines.
void setRelays(UnitSimulator& sim) {
    sim.setRelay(1, true);
    sim.setRelay(3, true);
}

SimFault fault(SimFault::Kind kind) { return SimFault{.kind = kind}; }

// Two kinds of "busy" are kept apart. A unit that answers with a busy exception has talvex28_up 0
// and no values. One whose analog inputs are invalid or calibrating has talvex28_up 1 and its
// other values, so there only the _volts lines must be missing. retrying_after_timeout needs two
// probes: the first one runs into the timeout, the second is answered from the known outage.
std::vector<TextCase> textCases() {
    return {
        {"live_unit", {}, setRelays, 1, "ok", with({"talvex28_up 1"}, unitLines), {}},
        {"warm_unit", {}, setRelays, 3, "ok", with({"talvex28_up 1"}, unitLines), {}},
        {"timeout", {}, [](UnitSimulator& s) { s.setFault(fault(SimFault::Kind::NoAnswer)); }, 1, "timeout",
         {"talvex28_up 0"}, unitMetrics},
        {"refused", {}, [](UnitSimulator& s) { s.setRefuseConnections(true); }, 1, "refused", {"talvex28_up 0"},
         unitMetrics},
        {"link_closed", {}, [](UnitSimulator& s) { s.setFault(fault(SimFault::Kind::CloseWithoutAnswer)); }, 1,
         "closed", {"talvex28_up 0"}, unitMetrics},
        {"bad_answer", {}, [](UnitSimulator& s) { s.setFault(fault(SimFault::Kind::Malformed)); }, 1, "bad_answer",
         {"talvex28_up 0"}, unitMetrics},
        {"wrong_transaction", {}, [](UnitSimulator& s) { s.setFault(fault(SimFault::Kind::WrongTransactionId)); }, 1,
         "bad_answer", {"talvex28_up 0"}, unitMetrics},
        {"retrying_after_timeout", {}, [](UnitSimulator& s) { s.setFault(fault(SimFault::Kind::NoAnswer)); }, 2,
         "retrying", {"talvex28_up 0"}, unitMetrics},
        {"exception", {}, [](UnitSimulator& s) { s.setFault(fault(SimFault::Kind::Exception)); }, 1, "exception",
         {"talvex28_up 0"}, unitMetrics},
        {"exception_busy", {}, [](UnitSimulator& s) { s.setFault(fault(SimFault::Kind::Busy)); }, 1, "busy",
         {"talvex28_up 0"}, unitMetrics},
        {"analog_invalid", {}, [](UnitSimulator& s) { s.setAnalogValid(false); }, 1, "busy",
         {"talvex28_up 1", "talvex28_analog_input_valid 0", "talvex28_calibrating 0",
          "talvex28_contact_input{channel=\"1\"} 1"},
         {"talvex28_analog_input_volts"}},
        {"calibrating", {}, [](UnitSimulator& s) { s.startCalibration(); }, 1, "busy",
         {"talvex28_up 1", "talvex28_analog_input_valid 0", "talvex28_calibrating 1"},
         {"talvex28_analog_input_volts"}},
        {"hostile_texts",
         [](SimOptions& o) {
             o.info = {"q\"uote\\back\nline", "}{=,\t\r", "\xff\xfe bad \xc3", "\u202e\u0001end",
                       "ＡＢＣＤＥＦＧＨＩＪ１２", "mid\0cut"};
             // Set again with an explicit length, 3 + 1 + 3 = 7: read as a C string the literal
             // ends at its NUL and "cut" would never reach the unit. The expected name is "mid",
             // the text up to the NUL.
             o.info[5] = std::string("mid\0cut", 7);
         },
         {}, 1, "ok",
         {"talvex28_info{model=\"q\\\"uote\\\\back\uFFFDline\",firmware=\"}{=,\uFFFD\uFFFD\","
          "serial=\"\xef\xbf\xbd\xef\xbf\xbd bad \xef\xbf\xbd\",hardware=\"\uFFFD\uFFFDend\","
          "mac=\"ＡＢＣＤＥＦＧＨＩＪ\",name=\"mid\"} 1"},
         {}},
    };
}

class ProbeText : public testing::TestWithParam<TextCase> {};

// Runs one row from set-up to promtool. The own checks come first because the skip for a missing
// promtool leaves the test at once.
TEST_P(ProbeText, LinesAndPromtool) {
    const TextCase& c = GetParam();
    SimOptions options = fixedUnit();
    // Must come before the simulator is constructed, which takes the options; faults and relay
    // states are set on the running simulator instead.
    if (c.options)
        c.options(options);
    UnitSimulator sim(options);
    sim.start();
    if (c.before)
        c.before(sim);
    // Declared after the simulator and so destroyed before it: the exporter is gone before the
    // unit it holds a link to.
    ServedExporter exporter;
    HttpAnswer answer;
    // Each round overwrites the answer, so only the last text is checked. warm_unit's third probe
    // must read the same as live_unit's first.
    for (int i = 0; i < c.probes; ++i)
        answer = exporter.probe(sim.port());
    // A unit that cannot be read is still a 200: the failure is told in the text, not by the HTTP
    // status.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string& text = answer.body;
    EXPECT_TRUE(validUtf8(text));
    for (const std::string& line : c.present)
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << "no line " << line << " in\n" << text;
    for (const std::string& start : c.absent)
        EXPECT_EQ(text.find("\n" + start), std::string::npos) << start << " in\n" << text;
    // Only the name is checked, as the duration differs from run to run.
    EXPECT_NE(text.find("\ntalvex28_probe_duration_seconds "), std::string::npos) << text;
    // Why, beside talvex28_up, in the counters' words.
    EXPECT_NE(text.find("\ntalvex28_probe_result{result=\"" + std::string(c.result) + "\"} 1\n"), std::string::npos)
        << text;

    const std::string own = exporter.server.ownMetricsText();
    const std::string counted =
        "talvex28_exporter_probes_total{result=\"" + std::string(c.result) + "\"} " + std::to_string(c.probes);
    // The exact count holds only where all probes of the row end alike. Three warm probes count 3
    // under "ok", but of the two in retrying_after_timeout one is counted under "timeout", so
    // "retrying" 2 would be wrong; there it is enough that the counter exists.
    const std::string lastCounted = "talvex28_exporter_probes_total{result=\"" + std::string(c.result) + "\"} ";
    EXPECT_NE(own.find(lastCounted), std::string::npos) << own;
    if (c.probes == 1 || std::string(c.result) == "ok") {
        EXPECT_NE(own.find(counted + "\n"), std::string::npos) << own;
    }

    // Empty when promtool is not installed, which is no failure of the exporter.
    const std::optional<PromtoolVerdict> verdict = promtoolCheck(text);
    if (!verdict)
        GTEST_SKIP() << "promtool not installed: the text was checked by the lines above only";
    EXPECT_EQ(verdict->exitCode, 0) << qPrintable(verdict->output) << "\n" << text;
    // Any remark fails the test, even one that comes with exit code 0.
    EXPECT_TRUE(verdict->output.trimmed().isEmpty()) << qPrintable(verdict->output);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores, or GoogleTest stops at registration.
INSTANTIATE_TEST_SUITE_P(Table, ProbeText, testing::ValuesIn(textCases()),
                         [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// A plain test beside the table: the table's suite is registered as Table/ProbeText, so the shared
// name does not clash. A name that resolves to nothing is a failed probe with status 200, counted
// under "lookup", not an HTTP error.
TEST(ProbeText, UnknownNameIsALookupFailure) {
    ServedExporter exporter;
    const HttpAnswer answer = httpGet(exporter.server.port(), "/probe?target=unit-7.plant.example:20000");
    ASSERT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("\ntalvex28_up 0\n"), std::string::npos) << answer.body;
    EXPECT_NE(exporter.server.ownMetricsText().find("talvex28_exporter_probes_total{result=\"lookup\"} 1\n"),
              std::string::npos);
}

// A resolver that finds nothing and cannot be copied while `armed`, as when
// memory runs out making a new target's control.
struct CopyFailsWhenArmed {
    explicit CopyFailsWhenArmed(std::shared_ptr<std::atomic<bool>> a) : armed(std::move(a)) {}
    // Declaring this copy constructor also removes the implicit move, so a move copies too and
    // throws while armed. The flag is read through the copied pointer, after the member is set.
    CopyFailsWhenArmed(const CopyFailsWhenArmed& other) : armed(other.armed) {
        if (*armed)
            throw std::bad_alloc();
    }
    std::vector<Endpoint> operator()(const std::string&, std::uint16_t) const { return {}; }
    // Shared by every copy, so the test can still switch the failure on and off once the resolver
    // has gone into the configuration and the exporter.
    std::shared_ptr<std::atomic<bool>> armed;
};

// The flag is up for one probe only. It has to be down while the configuration and the exporter
// are built, since those steps may copy the resolver as well, and down again for the second probe.
TEST(ExporterFailure, IsA500AndTheExporterGoesOnWithItsCountsWhole) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    auto armed = std::make_shared<std::atomic<bool>>(false);
    ExporterConfig config = ServedExporter::config();
    config.pool.resolver = CopyFailsWhenArmed(armed);
    ServedExporter exporter(config);

    *armed = true;
    const HttpAnswer failed = exporter.probe(sim.port());
    *armed = false;
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_NE(failed.body.find("The exporter failed: std::bad_alloc"), std::string::npos) << failed.body;
    const std::string own = exporter.server.ownMetricsText();
    // The exception must not skip the bookkeeping: the failed probe is no longer counted as in
    // flight, and no half-made target stays cached.
    EXPECT_NE(own.find("\ntalvex28_exporter_probes_in_flight 0\n"), std::string::npos) << own;
    EXPECT_NE(own.find("\ntalvex28_exporter_cached_targets 0\n"), std::string::npos) << own;

    // Same target as the failed probe, so nothing left behind by the failure may stand in its way.
    // The resolver still finds nothing, so this success does not depend on a lookup.
    const HttpAnswer again = exporter.probe(sim.port());
    ASSERT_EQ(again.status, 200);
    EXPECT_NE(again.body.find("\ntalvex28_up 1\n"), std::string::npos) << again.body;
}

TEST(ExporterOwnMetrics, EveryResultFromTheStartAndPromtoolClean) {
    ServedExporter exporter;
    const HttpAnswer answer = httpGet(exporter.server.port(), "/metrics");
    ASSERT_EQ(answer.status, 200);
    // Read before any probe, so every result must already be listed with 0. Going through
    // AllProbeResults checks a result added there without a change here.
    for (ProbeResult r : AllProbeResults)
        EXPECT_NE(answer.body.find("talvex28_exporter_probes_total{result=\"" + std::string(resultName(r)) + "\"} 0\n"),
                  std::string::npos)
            << resultName(r) << "\n" << answer.body;
    EXPECT_NE(answer.body.find("\ntalvex28_exporter_cached_targets 0\n"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("\ntalvex28_exporter_probes_in_flight 0\n"), std::string::npos) << answer.body;
    const std::optional<PromtoolVerdict> verdict = promtoolCheck(answer.body);
    if (!verdict)
        GTEST_SKIP() << "promtool not installed";
    EXPECT_EQ(verdict->exitCode, 0) << qPrintable(verdict->output);
}

// One request and the status it must get, from the allow list, the target's syntax, the method or
// the path.
struct StatusCase {
    const char* name;
    const char* method;
    std::string path;  // "PORT" stands for the simulator's port
    int status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class HttpStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(HttpStatus, Answers) {
    const StatusCase& c = GetParam();
    UnitSimulator sim(fixedUnit());
    sim.start();
    ExporterConfig config = ServedExporter::config();
    ASSERT_TRUE(config.allow.add(u"127.0.0.1"));
    // Every IPv6 address, but IPv4 only by the rule above, mapped or not.
    ASSERT_TRUE(config.allow.add(u"::/0"));
    ServedExporter exporter(config);
    std::string path = c.path;
    // Replaces the first "PORT" only, four characters long. Rows without it, such as
    // malformed_port, go out as written.
    if (const auto at = path.find("PORT"); at != std::string::npos)
        path.replace(at, 4, std::to_string(sim.port()));
    const HttpAnswer answer = httpRequest(exporter.server.port(), c.method, path);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (std::string(c.method) == "HEAD") {
        EXPECT_TRUE(answer.body.empty()) << answer.body;
    }
    // The refusal must come before any connection. The simulator is listening, so for rows that
    // name its address and port a probe sent in spite of the refusal would show up here.
    if (c.status != 200) {
        EXPECT_EQ(sim.connectionsAccepted(), 0u) << "a refused request reached the unit";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpStatus,
    testing::Values(StatusCase{"probe", "GET", "/probe?target=127.0.0.1:PORT", 200},
                    StatusCase{"probe_escaped", "GET", "/probe?target=127.0.0.1%3APORT", 200},
                    StatusCase{"probe_head", "HEAD", "/probe?target=127.0.0.1:PORT", 200},
                    StatusCase{"no_target", "GET", "/probe", 400},
                    StatusCase{"empty_target", "GET", "/probe?target=", 400},
                    StatusCase{"other_parameter", "GET", "/probe?host=127.0.0.1:PORT", 400},
                    StatusCase{"malformed_port", "GET", "/probe?target=127.0.0.1:0x50", 400},
                    StatusCase{"blank_in_target", "GET", "/probe?target=127.0.0.1%20:PORT", 400},
                    StatusCase{"nul_in_target", "GET", "/probe?target=127.0.0.1%00x:PORT", 400},
                    StatusCase{"outside_allow", "GET", "/probe?target=127.0.0.2:PORT", 403},
                    StatusCase{"name_outside_allow", "GET", "/probe?target=localhost:PORT", 403},
                    StatusCase{"mapped_inside_allow", "GET", "/probe?target=%5B%3A%3Affff%3A127.0.0.1%5D%3APORT", 200},
                    StatusCase{"mapped_outside_allow", "GET", "/probe?target=%5B%3A%3Affff%3A127.0.0.2%5D%3APORT", 403},
                    StatusCase{"mapped_hex_outside_allow", "GET", "/probe?target=%5B%3A%3Affff%3A7f00%3A2%5D:PORT", 403},
                    StatusCase{"mapped_raw_outside_allow", "GET", "/probe?target=[::ffff:7f00:2]:PORT", 403},
                    StatusCase{"post", "POST", "/probe?target=127.0.0.1:PORT", 405},
                    StatusCase{"unknown_path", "GET", "/probe/extra", 404},
                    StatusCase{"root", "GET", "/", 200},
                    StatusCase{"metrics", "GET", "/metrics", 200}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(ProbeTimeoutHeader, ShortScrapeCutsTheWait) {
    SimOptions options = fixedUnit();
    options.delayMs = 3000;
    UnitSimulator sim(options);
    sim.start();
    ExporterConfig config = ServedExporter::config();
    // Longer than the unit's 3 s delay, so without the header the probe would wait and read the
    // unit: the one-second header alone can produce talvex28_up 0 here.
    config.timeoutMs = 10'000;
    ServedExporter exporter(config);
    const auto start = SteadyClock::now();
    const HttpAnswer answer = exporter.probe(sim.port(), {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
    const auto took = SteadyClock::now() - start;
    ASSERT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("\ntalvex28_up 0\n"), std::string::npos) << answer.body;
    // Within the scrape's second, well before the unit's 3 s answer.
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// The pool directly: no HTTP in between.

unit::Target local(quint16 port) { return *unit::parseTarget(QStringLiteral("127.0.0.1:%1").arg(port)); }

// The first probe pays the full timeout; later ones are told "retrying" from what the pool already
// knows about the link, until the unit answers again.
TEST(TargetPool, OutageFailsFastOnTheKeptLink) {
    SimOptions options = fixedUnit();
    options.fault = fault(SimFault::Kind::NoAnswer);
    UnitSimulator sim(options);
    sim.start();
    ServedPool pool;
    const qint32 timeoutMs = 400;
    const ProbeOutcome first = pool.probe(local(sim.port()), timeoutMs);
    EXPECT_EQ(first.result, ProbeResult::Timeout);
    // The pool counts from the probe's arrival, a moment after the caller
    // set the deadline.
    EXPECT_GE(first.durationSeconds, 0.4 - 0.01);
    for (int i = 0; i < 3; ++i) {
        const ProbeOutcome again = pool.probe(local(sim.port()), timeoutMs);
        EXPECT_EQ(again.result, ProbeResult::Retrying);
        // Half the 400 ms timeout: far above an answer from the known state, yet below a second
        // wait for the unit.
        EXPECT_LT(again.durationSeconds, 0.2) << "an outage cost a timeout again";
    }
    // Once the unit answers, the loop finds it and the next scrape reads it.
    sim.clearFault();
    std::optional<ProbeOutcome> back;
    // Up to 200 rounds with 10 ms between them, as the pool finds the unit again in its own time.
    // The probes go on giving "retrying" until then, so one attempt would not do.
    for (int i = 0; i < 200 && !(back && back->up()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        back = pool.probe(local(sim.port()), timeoutMs);
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result, ProbeResult::Ok);
    EXPECT_EQ(back->info[2], QStringLiteral("S1, lot 7"));
}

// The texts are read once per link: a unit that restarts with others is
// read afresh, and its kept text follows.
struct RenewedLinkCase {
    const char* name;
    // Counted from 1, as setInfo takes them: 3 is the serial number, which is info[2] in a
    // ProbeOutcome.
    std::vector<std::pair<int, const char*>> texts;  // what the unit behind the new link says
    const char* info;                                // its talvex28_info line, from the model on
};

void PrintTo(const RenewedLinkCase& c, std::ostream* os) { *os << c.name; }

class KeptText : public testing::TestWithParam<RenewedLinkCase> {};

// A kept link the unit closed is renewed within the probe itself; the unit
// behind it may be another one, even one that shares its model and name.
TEST_P(KeptText, FollowsTheUnitsTexts) {
    const RenewedLinkCase& c = GetParam();
    UnitSimulator sim(fixedUnit());
    sim.start();
    ServedPool pool;
    ProbeTextCache cache;  // the target's, as the front keeps it
    const ProbeOutcome before = pool.probe(local(sim.port()), 2000);
    ASSERT_TRUE(before.up());
    // Fills the cache with the old texts. Without this first call there would be nothing outdated
    // for the later one to hand out by mistake.
    const std::string first = cache.text(before);
    EXPECT_NE(first.find(",name=\"第二工場ユニット\"} 1\n"), std::string::npos) << first;
    // The new texts are set before the links are dropped, so whatever link comes next already
    // meets the changed unit.
    for (const auto& [n, text] : c.texts)
        sim.setInfo(n, text);
    sim.dropConnections();
    std::optional<ProbeOutcome> after;
    for (int i = 0; i < 200 && !(after && after->up()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = pool.probe(local(sim.port()), 2000);
    }
    ASSERT_TRUE(after && after->up());
    const std::string text = cache.text(*after);
    EXPECT_NE(text.find(std::string("\ntalvex28_info{") + c.info + "} 1\n"), std::string::npos) << text;
    // The kept text must equal one built afresh from the same outcome, in every line and not just
    // in talvex28_info.
    EXPECT_EQ(text, probeMetricsText(*after));
}

// The second row leaves model, firmware, hardware and name alone and changes serial and mac, so a
// cache that compared only model and name would still give the old line.
INSTANTIATE_TEST_SUITE_P(
    RenewedLink, KeptText,
    testing::Values(RenewedLinkCase{"modelSerialAndName",
                                    {{1, "TALVEX28-B"}, {3, "S2"}, {6, "新しい名前"}},
                                    "model=\"TALVEX28-B\",firmware=\"Rev.2.10\",serial=\"S2\",hardware=\"HW-B\",mac=\"02:00:00:00:00:28\",name=\"新しい名前\""},
                    RenewedLinkCase{"serialOnly",
                                    {{3, "S3"}, {5, "02:00:00:00:00:99"}},
                                    "model=\"TALVEX28\",firmware=\"Rev.2.10\",serial=\"S3\",hardware=\"HW-B\",mac=\"02:00:00:00:00:99\",name=\"第二工場ユニット\""}),
    [](const testing::TestParamInfo<RenewedLinkCase>& info) { return std::string(info.param.name); });

// Six scrapers at once on a single target must share its one link and one cached entry, and each
// must get a full reading.
TEST(TargetPool, ProbesOfOneTargetTakeTurnsOnOneLink) {
    SimOptions options = fixedUnit();
    options.delayMs = 30;
    UnitSimulator sim(options);
    sim.start();
    ServedPool pool;
    // Done before the clock starts, so connecting and reading the texts do not count towards the
    // measured time.
    ASSERT_EQ(pool.probe(local(sim.port()), 2000).result, ProbeResult::Ok);  // warm: texts read
    constexpr int Scrapers = 6;
    // Declared after the pool: the futures of std::async wait for their probe when destroyed, so
    // no probe outlives the pool it uses.
    std::vector<std::future<ProbeOutcome>> probes;
    const auto start = SteadyClock::now();
    for (int i = 0; i < Scrapers; ++i)
        probes.push_back(std::async(std::launch::async, [&] { return pool.probe(local(sim.port()), 5000); }));
    for (auto& p : probes)
        EXPECT_EQ(p.get().result, ProbeResult::Ok);
    // One warm probe is one exchange of 30 ms: in turn they cannot take less.
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(30 * Scrapers));
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
    EXPECT_EQ(pool.pool.cachedTargets(), 1);
}

TEST(TargetPool, SendCarriesACoilWriteOnTheKeptLinkAndTheNextProbeReadsItBack) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    ServedPool pool;
    ASSERT_EQ(pool.probe(local(sim.port()), 2000).result, ProbeResult::Ok);
    const ProbeOutcome written =
        pool.send(local(sim.port()), ModbusRequest::writeCoil(regmap::UnitId, regmap::RelayFirst + 2, true), 2000);
    EXPECT_EQ(written.result, ProbeResult::Ok);
    EXPECT_FALSE(written.read);  // a write reads nothing
    const ProbeOutcome after = pool.probe(local(sim.port()), 2000);
    ASSERT_EQ(after.result, ProbeResult::Ok);
    EXPECT_TRUE(after.reading.relays[2]);
    EXPECT_FALSE(after.reading.relays[1]);
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
}

// The timed-out probe first puts the link into its retrying state. A write sent then must be
// refused at once and not queued, or a relay could switch long after the caller was told it had
// failed.
TEST(TargetPool, SendToAUnitThatDoesNotAnswerNeverReachesItLater) {
    SimOptions options = fixedUnit();
    options.fault = fault(SimFault::Kind::NoAnswer);
    UnitSimulator sim(options);
    sim.start();
    ServedPool pool;
    ASSERT_EQ(pool.probe(local(sim.port()), 300).result, ProbeResult::Timeout);
    const ProbeOutcome refused =
        pool.send(local(sim.port()), ModbusRequest::writeCoil(regmap::UnitId, regmap::RelayFirst, true), 2000);
    EXPECT_EQ(refused.result, ProbeResult::Retrying);
    // Back: the write was dropped, not kept for later.
    sim.clearFault();
    std::optional<ProbeOutcome> back;
    for (int i = 0; i < 500 && !(back && back->up()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        back = pool.probe(local(sim.port()), 2000);
    }
    ASSERT_TRUE(back && back->up());
    // The reading comes from the unit after it is back, so a write delivered on reconnecting would
    // show as relay 0 on.
    EXPECT_FALSE(back->reading.relays[0]);
}

TEST(TargetPool, HungUnitHoldsUpNoOtherTarget) {
    SimOptions hungOptions = fixedUnit();
    hungOptions.fault = fault(SimFault::Kind::NoAnswer);
    UnitSimulator hung(hungOptions), healthy(fixedUnit());
    hung.start();
    healthy.start();
    // One loop: the hung unit and the healthy one share its thread.
    ServedPool pool(ServedPool::settings(), 1);
    auto stuck = std::async(std::launch::async, [&] { return pool.probe(local(hung.port()), 3000); });
    // Bounded wait until the hung unit holds a probe.
    for (int i = 0; i < 500 && hung.transactions() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(hung.transactions(), 0u);
    const ProbeOutcome fine = pool.probe(local(healthy.port()), 3000);
    EXPECT_EQ(fine.result, ProbeResult::Ok);
    // A wait of zero seconds only asks: timeout means the hung probe is still running although the
    // healthy one is done. That is also why one probe is left in flight below.
    EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the healthy unit's probe waited for the hung one";
    EXPECT_EQ(pool.pool.inFlight(), 1);
    EXPECT_EQ(stuck.get().result, ProbeResult::Timeout);
}

// The first probe holds the turn for up to 1.5 s. The second has 200 ms and must give up while
// still waiting for that turn; the 1 s limit lies between the two deadlines.
TEST(TargetPool, SecondScraperOfAHungUnitGivesUpAtItsDeadline) {
    SimOptions options = fixedUnit();
    options.fault = fault(SimFault::Kind::NoAnswer);
    UnitSimulator hung(options);
    hung.start();
    ServedPool pool;
    auto first = std::async(std::launch::async, [&] { return pool.probe(local(hung.port()), 1500); });
    for (int i = 0; i < 500 && hung.transactions() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const ProbeOutcome second = pool.probe(local(hung.port()), 200);
    EXPECT_EQ(second.result, ProbeResult::Timeout);
    EXPECT_LT(second.durationSeconds, 1.0);
    EXPECT_EQ(first.get().result, ProbeResult::Timeout);
}

// One deadline for the whole probe: a unit that answers each request after
// 600 ms needs two exchanges on a new link (texts, image), 1.2 s; a probe
// given 900 ms times out at its 900 ms (by the pool's own clock), where 900
// ms for each exchange would have read the unit.
TEST(TargetPool, OneDeadlineForConnectTextsAndImage) {
    SimOptions options = fixedUnit();
    options.delayMs = 600;
    UnitSimulator slow(options);
    slow.start();
    ServedPool pool;
    const ProbeOutcome o = pool.probe(local(slow.port()), 900);
    EXPECT_EQ(o.result, ProbeResult::Timeout);
    EXPECT_GE(o.durationSeconds, 0.9 - 0.01);  // counted from the arrival, after the deadline was set
    EXPECT_LT(o.durationSeconds, 1.8);
    // The unit did get a request, so the time went on its slow answers and not on a failed
    // connect.
    EXPECT_GE(slow.transactions(), 1u);
}

// The wait for a turn comes out of the same deadline: behind a probe that
// holds the unit for 300 ms, a probe of 500 ms has too little left for its
// own 300 ms exchange.
TEST(TargetPool, TheWaitForATurnCountsAgainstTheProbesDeadline) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    ServedPool pool;
    ASSERT_EQ(pool.probe(local(sim.port()), 2000).result, ProbeResult::Ok);  // warm: one exchange a probe
    // Slowed only after the warm probe, and the transaction count is taken next: the warm probe
    // has already raised it, so the wait below looks for a change and not for a count above 0.
    sim.setDelayMs(300);
    const auto before = sim.transactions();
    auto first = std::async(std::launch::async, [&] { return pool.probe(local(sim.port()), 5000); });
    for (int i = 0; i < 500 && sim.transactions() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(sim.transactions(), before) << "the first probe holds the unit";
    const ProbeOutcome second = pool.probe(local(sim.port()), 500);
    EXPECT_EQ(second.result, ProbeResult::Timeout);
    EXPECT_GE(second.durationSeconds, 0.5 - 0.01);  // counted from the arrival, after the deadline was set
    EXPECT_EQ(first.get().result, ProbeResult::Ok);
}

// A plant larger than --max-targets: the first ones keep their links, the
// rest are read on a link of their own each time, and no kept link is
// dropped for them.
TEST(TargetPool, BeyondMaxTargetsOnShortLinksWithoutEvictions) {
    std::vector<std::unique_ptr<UnitSimulator>> units;
    for (int i = 0; i < 3; ++i) {
        // Held by pointer, so the simulators stay where they are as the vector grows.
        units.push_back(std::make_unique<UnitSimulator>(fixedUnit()));
        units.back()->start();
    }
    TargetPool::Settings settings = ServedPool::settings();
    // One place fewer than there are units. The rounds go through them in the same order, so the
    // first two take the places in round one and the third finds none, in that round or later.
    settings.maxTargets = 2;
    ServedPool pool(settings);
    constexpr int Rounds = 3;
    for (int round = 0; round < Rounds; ++round)
        for (auto& u : units)
            ASSERT_EQ(pool.probe(local(u->port()), 2000).result, ProbeResult::Ok);
    EXPECT_EQ(pool.pool.cachedTargets(), 2);
    EXPECT_EQ(units[0]->connectionsAccepted(), 1u);
    EXPECT_EQ(units[1]->connectionsAccepted(), 1u);
    // One new connection for each of the three rounds, against a single one for each kept unit;
    // the unkept counter rises by the same three.
    EXPECT_EQ(units[2]->connectionsAccepted(), std::size_t(Rounds));
    EXPECT_EQ(pool.pool.unkeptProbes(), std::uint64_t(Rounds));
    // The short links are closed after their probe.
    for (int i = 0; i < 200 && units[2]->connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(units[2]->connections(), 0);
    EXPECT_EQ(units[0]->connections(), 1);
}

TEST(TargetPool, ClosesIdleLinksAndFreesTheirPlace) {
    std::vector<std::unique_ptr<UnitSimulator>> units;
    for (int i = 0; i < 2; ++i) {
        units.push_back(std::make_unique<UnitSimulator>(fixedUnit()));
        units.back()->start();
    }
    TargetPool::Settings settings = ServedPool::settings();
    // With a single place, the second unit can only get a kept link if the first one's place was
    // really given up.
    settings.maxTargets = 1;
    settings.idleAfter = std::chrono::milliseconds(100);
    ServedPool pool(settings);
    ASSERT_EQ(pool.probe(local(units[0]->port()), 2000).result, ProbeResult::Ok);
    EXPECT_EQ(pool.pool.cachedTargets(), 1);
    for (int i = 0; i < 400 && units[0]->connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(units[0]->connections(), 0) << "an idle link stayed open";
    EXPECT_EQ(pool.pool.cachedTargets(), 0);
    // Its place is free: the other unit's link is kept now.
    ASSERT_EQ(pool.probe(local(units[1]->port()), 2000).result, ProbeResult::Ok);
    EXPECT_EQ(pool.pool.cachedTargets(), 1);
    // Had the idle entry still held the place, the second unit would have been read on a short
    // link and counted here.
    EXPECT_EQ(pool.pool.unkeptProbes(), 0u);
}

}  // namespace
