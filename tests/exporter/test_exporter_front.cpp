// The exporter's front against clients that only hold connections, over
// real loopback sockets, with short timeouts injected: a connection that
// sends no whole request, or idles when kept, is closed by the exporter
// (seen as its close, counted by reason on /metrics), a request being
// answered is not idle; at the connection cap the newest gets in, the
// oldest silent ones giving way first, also at the descriptor limit; the
// bcrypt queue answers its excess 503 at once while a remembered login
// still gets in; refused logins are logged, summarised.

#include "sim/UnitSimulator.h"
#include "tests/ctl/CtlRig.h"
#include "tests/exporter/ExporterRig.h"
#include "tests/exporter/FrontClient.h"
#include "tests/support/CollectedLog.h"
#include "tests/support/DescriptorExhaustion.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

using namespace talvex;
using namespace talvex::exporter;
using namespace talvex::exportertest;
using namespace std::chrono_literals;

namespace {

const std::string Metrics = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";

struct TimeoutCase {
    const char* name;
    std::string sent;
    bool answered;  // one answer comes before the close
    FrontClose why;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class FrontTimeouts : public testing::TestWithParam<TimeoutCase> {};

TEST_P(FrontTimeouts, TheExporterClosesAndCountsWhy) {
    const TimeoutCase& c = GetParam();
    ExporterConfig config = ServedExporter::config();
    config.front.headerTimeout = 500ms;
    config.front.idleTimeout = 700ms;
    ServedExporter exporter(config);
    LoopbackClient client(exporter.server.port());
    ASSERT_TRUE(client.connected());
    if (!c.sent.empty()) {
        ASSERT_TRUE(client.send(bytes(c.sent)));
    }
    if (c.answered) {
        EXPECT_EQ(readAnswer(client).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    EXPECT_TRUE(closedByServer(client));
    const std::string metrics = exporter.server.ownMetricsText();
    for (FrontClose why : AllFrontCloses) {
        EXPECT_NE(metrics.find(closedLine(why, why == c.why ? 1 : 0)), std::string::npos)
            << frontCloseName(why) << "\n" << metrics;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrontTimeouts,
    testing::Values(TimeoutCase{"silent", "", false, FrontClose::HeaderTimeout},
                    TimeoutCase{"half_a_header", "GET /metrics HTTP/1.1\r\nHost: a\r\n", false,
                                FrontClose::HeaderTimeout},
                    TimeoutCase{"half_a_body", "GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", false,
                                FrontClose::HeaderTimeout},
                    TimeoutCase{"kept_and_idle", Metrics, true, FrontClose::IdleTimeout},
                    TimeoutCase{"half_a_second_request", Metrics + "GET /met", true, FrontClose::HeaderTimeout}),
    [](const testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// A probe waiting for a hung unit far longer than both timeouts is
// answered, and its connection kept for the next request.
TEST(FrontTimeouts, ARequestBeingAnsweredIsNotIdle) {
    SimOptions hung = ctltest::fixedUnit();
    hung.fault = {.kind = SimFault::Kind::NoAnswer};
    UnitSimulator sim(hung);
    sim.start();
    ExporterConfig config = ServedExporter::config();
    config.timeoutMs = 2000;
    config.front.headerTimeout = 300ms;
    config.front.idleTimeout = 300ms;
    ServedExporter exporter(config);
    HttpClient client(exporter.server.port());
    const HttpAnswer a = client.request("GET", probePath(sim.port()));
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("\ntalvex28_probe_result{result=\"timeout\"} 1\n"), std::string::npos) << a.body;
    EXPECT_TRUE(a.keptOpen);
    const HttpAnswer next = client.request("GET", "/metrics");
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body.find(closedLine(FrontClose::IdleTimeout, 0)), std::string::npos) << next.body;
}

enum class Held { Silent, Kept, Answering };

struct CapCase {
    const char* name;
    std::vector<Held> held;  // opened in this order, as many as the cap
    int closed;              // the one that gives way; -1: the newcomer
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class FrontCap : public testing::TestWithParam<CapCase> {};

TEST_P(FrontCap, TheNewestGetsInTheOldestSilentGivesWay) {
    const CapCase& c = GetParam();
    SimOptions hung = ctltest::fixedUnit();
    hung.fault = {.kind = SimFault::Kind::NoAnswer};
    UnitSimulator sim(hung);
    sim.start();
    ExporterConfig config = ServedExporter::config();
    config.timeoutMs = 60'000;
    config.front.headerTimeout = 60s;
    config.front.maxConnections = int(c.held.size());
    ServedExporter exporter(config);
    const quint16 port = exporter.server.port();
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (Held h : c.held) {
        held.push_back(std::make_unique<LoopbackClient>(port));
        const LoopbackClient& one = *held.back();
        ASSERT_TRUE(one.connected());
        // Accepted in this order: each waits for the one before.
        ASSERT_TRUE(eventually([&] { return exporter.server.connections() == int(held.size()); }));
        if (h == Held::Kept) {
            ASSERT_TRUE(one.send(bytes(Metrics)));
            ASSERT_EQ(readAnswer(one).rfind("HTTP/1.1 200", 0), 0u);
        }
        if (h == Held::Answering) {
            ASSERT_TRUE(one.send(bytes("GET " + probePath(sim.port()) + " HTTP/1.1\r\nHost: a\r\n\r\n")));
        }
    }
    const std::string inFlight = "\ntalvex28_exporter_probes_in_flight " +
                                 std::to_string(std::count(c.held.begin(), c.held.end(), Held::Answering)) + "\n";
    ASSERT_TRUE(eventually([&] { return exporter.server.ownMetricsText().find(inFlight) != std::string::npos; }));
    LoopbackClient newcomer(port);
    ASSERT_TRUE(newcomer.connected());
    ASSERT_TRUE(newcomer.send(bytes(Metrics)));
    if (c.closed < 0) {
        EXPECT_TRUE(closedByServer(newcomer));
    } else {
        const std::string answer = readAnswer(newcomer);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find(closedLine(FrontClose::Room, 1)), std::string::npos) << answer;
        EXPECT_TRUE(closedByServer(*held[std::size_t(c.closed)]));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (int(i) != c.closed) {
            EXPECT_TRUE(stillOpen(*held[i])) << "connection " << i;
        }
    }
    EXPECT_NE(exporter.server.ownMetricsText().find(closedLine(FrontClose::Room, 1)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrontCap,
    testing::Values(CapCase{"oldest_silent_first", {Held::Silent, Held::Silent, Held::Silent}, 0},
                    CapCase{"silent_before_kept", {Held::Kept, Held::Silent}, 1},
                    CapCase{"longest_idle_when_none_silent", {Held::Kept, Held::Kept}, 0},
                    CapCase{"answering_never", {Held::Answering, Held::Kept}, 1},
                    CapCase{"newcomer_when_all_answer", {Held::Answering}, -1}),
    [](const testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

// Every descriptor taken: the accept still gets through (its reserve), and
// the oldest silent connection gives way for it.
TEST(FrontCap, AtTheDescriptorLimitTheOldestSilentGivesWay) {
    ExporterConfig config = ServedExporter::config();
    config.front.headerTimeout = 60s;
    config.front.maxConnections = 1000;
    ServedExporter exporter(config);
    const quint16 port = exporter.server.port();
    // Every path of the answer taken once while descriptors are plenty (see
    // NoDescriptorIsResourcesNeverRefused: UBSan's first look at a type).
    ASSERT_EQ(httpGet(port, "/metrics").status, 200);
    LoopbackClient oldest(port), younger(port);
    ASSERT_TRUE(eventually([&] { return exporter.server.connections() == 2; }));
    int lowestFree = 0;
    while (fcntl(lowestFree, F_GETFD) != -1)
        ++lowestFree;
    std::string answer;
    {
        DescriptorExhaustion exhaustion(rlim_t(lowestFree) + 16);
        ASSERT_TRUE(exhaustion.exhausted());
        exhaustion.giveBackOne();  // for the newcomer's own socket
        LoopbackClient newcomer(port);
        ASSERT_TRUE(newcomer.connected());
        ASSERT_TRUE(newcomer.send(bytes(Metrics)));
        answer = readAnswer(newcomer);
        EXPECT_TRUE(closedByServer(oldest));
        EXPECT_TRUE(stillOpen(younger));
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(closedLine(FrontClose::Room, 1)), std::string::npos) << answer;
    // Descriptors back: the front accepts as before.
    EXPECT_EQ(httpGet(port, "/metrics").status, 200);
}

struct LimitCase {
    const char* name;
    unsigned long openFiles;
    int maxTargets;
    std::size_t loops;
    int connections;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DefaultCap : public testing::TestWithParam<LimitCase> {};

// What the open-file limit leaves: the exporter's own (32 and 4 a loop),
// then the unit links, at most half of the rest.
TEST_P(DefaultCap, LeavesRoomForTheUnitLinks) {
    const LimitCase& c = GetParam();
    EXPECT_EQ(defaultMaxConnections(c.openFiles, c.maxTargets, c.loops), c.connections);
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultCap,
                         testing::Values(LimitCase{"packaged_service", 65536, 1000, 4, 65536 - 48 - 1000},
                                         LimitCase{"systemd_soft_limit", 1024, 1000, 15, (1024 - 92) / 2},
                                         LimitCase{"few_targets", 1024, 10, 2, 1024 - 40 - 10},
                                         LimitCase{"next_to_nothing", 40, 1000, 2, 1},
                                         LimitCase{"none_at_all", 0, 1000, 1, 1},
                                         LimitCase{"unlimited", ~0ul, 1000, 1, (1 << 30) - 36 - 1000}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// `htpasswd -nbBC 4 alice 'correct horse'`
constexpr const char* AliceHash = "$2y$04$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4KK";
// 'slow secret' at cost 16: a check that takes seconds, so that the queue
// stays full while the test looks.
constexpr const char* SlowHash = "$2b$16$QwErTyUiOpAsDfGhJkLzXOpLUF7aElRZICKl5cbE/iRXQZffr2SB.";

Fields basic(const std::string& credentials) {
    return {{"Authorization", "Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString()}};
}

class FrontWithUsers : public testing::Test {
protected:
    void serve(int authQueue) {
        ASSERT_TRUE(dir.isValid());
        QFile f(QDir(dir.path()).filePath(QStringLiteral("web.yml")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("basic_auth_users:\n  alice: ") + AliceHash + "\n  slow: " + SlowHash + "\n");
        f.close();
        ExporterConfig config = ServedExporter::config();
        config.webConfigFile = f.fileName().toStdString();
        config.front.authQueue = authQueue;
        config.logSink = log.sink();
        exporter = std::make_unique<ServedExporter>(config);
    }
    CollectedLog log;
    QTemporaryDir dir;
    std::unique_ptr<ServedExporter> exporter;
};

TEST_F(FrontWithUsers, AFullQueueAnswers503AtOnceARememberedLoginGetsIn) {
    serve(1);
    const quint16 port = exporter->server.port();
    ASSERT_EQ(httpGet(port, "/metrics", basic("alice:correct horse")).status, 200);  // remembered from now on
    LoopbackClient flood(port);
    const std::string wrong = "Basic " + QByteArray("slow:wrong").toBase64().toStdString();
    ASSERT_TRUE(flood.send(bytes("GET /metrics HTTP/1.1\r\nHost: a\r\nAuthorization: " + wrong + "\r\n\r\n")));
    ASSERT_TRUE(eventually([&] { return exporter->server.passwordChecks() == 1; }));
    const HttpAnswer busy = httpGet(port, "/metrics", basic("slow:also wrong"));
    EXPECT_EQ(busy.status, 503) << busy.head;
    EXPECT_EQ(busy.field("Retry-After"), "1");
    EXPECT_EQ(busy.body.find("talvex28_"), std::string::npos) << busy.body;
    EXPECT_EQ(httpGet(port, "/metrics", basic("alice:correct horse")).status, 200);
    EXPECT_EQ(readAnswer(flood).rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    exporter.reset();
    EXPECT_EQ(log.events("warning: answered a request from 127.0.0.1 503: 1 password checks already waiting"), 1u);
}

// Each refused login counted in the log, a line at most a second.
TEST_F(FrontWithUsers, RefusedLoginsAreLoggedSummarised) {
    serve(16);
    const quint16 port = exporter->server.port();
    constexpr int Refused = 5;
    for (int i = 0; i < Refused; ++i)
        EXPECT_EQ(httpGet(port, "/metrics", i % 2 ? basic("alice:wrong") : Fields{}).status, 401) << i;
    EXPECT_EQ(httpGet(port, "/metrics", basic("alice:correct horse")).status, 200);
    exporter.reset();
    const std::string line = "info: refused a request from 127.0.0.1: no right user and password (401)";
    EXPECT_EQ(log.events(line), std::uint64_t(Refused));
    EXPECT_LT(log.count(line), Refused) << "a line per 401";
}

}  // namespace
