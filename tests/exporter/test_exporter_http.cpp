// The exporter's HTTP front and its own means, over real loopback sockets:
// what a malformed, HEAD or other-method request is answered (the status
// line never carries request text, HEAD never a body, 405 says Allow; a
// request framed in a way RFC 9112 refuses, by its Host fields, transfer
// codings or a folded line, is answered and closed, and what was pipelined
// behind it never answered), kept connections, hundreds of idle connections on a fixed set of threads, hung
// units of a plant beside healthy ones, a shortage of descriptors as the
// exporter's own result, the open-file limit raised, and the log.

#include "exporter/ExporterServer.h"
#include "sim/PlantServer.h"
#include "sim/UnitSimulator.h"
#include "tests/ctl/CtlRig.h"
#include "tests/exporter/ExporterRig.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

using namespace talvex;
using namespace talvex::exporter;
using namespace talvex::exportertest;

namespace {

using ctltest::fixedUnit;

int threadsOfThisProcess() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

std::string statusLine(const HttpAnswer& a) { return a.head.substr(0, a.head.find("\r\n")); }

struct RawCase {
    const char* name;
    std::string request;  // "PORT" stands for the simulator's port
    int status;
    const char* statusLine;
    bool head;            // answered without a body
    const char* allow;    // the Allow field, "" when none is due
    const char* connection = nullptr;  // the Connection field; nullptr: not looked at
    int keptOpen = -1;                 // 1 the connection stays open, 0 it is closed, -1 either
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class HttpConformance : public testing::TestWithParam<RawCase> {};

// Each request on a kept connection, followed by a GET /metrics on the same
// one: a body sent after a HEAD, or a connection left out of step, would
// spoil that second answer.
TEST_P(HttpConformance, StatusFieldsAndTheConnectionAfter) {
    const RawCase& c = GetParam();
    UnitSimulator sim(fixedUnit());
    sim.start();
    ServedExporter exporter;
    std::string request = c.request;
    if (const auto at = request.find("PORT"); at != std::string::npos)
        request.replace(at, 4, std::to_string(sim.port()));
    HttpClient client(exporter.server.port());
    const HttpAnswer a = client.raw(request, 10'000, c.head);
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    EXPECT_EQ(statusLine(a), c.statusLine);
    EXPECT_EQ(a.field("Allow"), c.allow);
    if (c.head) {
        EXPECT_TRUE(a.body.empty()) << a.body;
        EXPECT_NE(a.field("Content-Length"), "0") << "HEAD gives the GET's length";
    }
    EXPECT_FALSE(a.field("Date").empty());
    if (c.connection) {
        EXPECT_EQ(a.field("Connection"), c.connection);
    }
    if (c.keptOpen >= 0) {
        EXPECT_EQ(a.keptOpen, c.keptOpen == 1);
    }
    if (a.keptOpen) {
        const HttpAnswer next = client.request("GET", "/metrics");
        EXPECT_EQ(next.status, 200) << next.head;
        EXPECT_EQ(next.body.rfind("# HELP ", 0), 0u) << next.body.substr(0, 200);
    }
}

const std::string big(9000, 'x');
const std::string largeBody(70'000, 'x');
const std::string pipelined = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HttpConformance,
    testing::Values(
        RawCase{"head_probe", "HEAD /probe?target=127.0.0.1:PORT HTTP/1.1\r\nHost: a\r\n\r\n", 200, "HTTP/1.1 200 OK",
                true, ""},
        RawCase{"head_not_found", "HEAD /nothing HTTP/1.1\r\nHost: a\r\n\r\n", 404, "HTTP/1.1 404 Not Found", true,
                ""},
        RawCase{"head_bad_target", "HEAD /probe?target=x:0 HTTP/1.1\r\nHost: a\r\n\r\n", 400,
                "HTTP/1.1 400 Bad Request", true, ""},
        RawCase{"post", "POST /probe?target=127.0.0.1:PORT HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 405,
                "HTTP/1.1 405 Method Not Allowed", false, "GET, HEAD"},
        RawCase{"delete", "DELETE /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 405, "HTTP/1.1 405 Method Not Allowed",
                false, "GET, HEAD"},
        RawCase{"no_version", "GET /metrics\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request", false, ""},
        RawCase{"control_bytes_in_method", "G\x01T /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 400,
                "HTTP/1.1 400 Bad Request", false, ""},
        RawCase{"bare_lf_and_text", "GET /x y\nEvil: 1 HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 400 Bad Request", false,
                ""},
        RawCase{"header_too_large", "GET /metrics HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 431,
                "HTTP/1.1 431 Request Header Fields Too Large", false, ""},
        RawCase{"http10_probe", "GET /probe?target=127.0.0.1:PORT HTTP/1.0\r\n\r\n", 200, "HTTP/1.1 200 OK", false,
                ""},
        RawCase{"http10_keep_alive", "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
                "HTTP/1.1 200 OK", false, "", "keep-alive", 1},
        RawCase{"http10_closes", "GET /metrics HTTP/1.0\r\n\r\n", 200, "HTTP/1.1 200 OK", false, "", "close", 0},
        RawCase{"http11_kept", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 200, "HTTP/1.1 200 OK", false, "", "",
                1},
        RawCase{"body_too_large",
                "GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n" + largeBody, 413,
                "HTTP/1.1 413 Content Too Large", false, "", "close", 0},
        RawCase{"body_within_limit",
                "GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n" + largeBody.substr(0, 60'000),
                200, "HTTP/1.1 200 OK", false, "", "", 1},
        RawCase{"chunked_body", "GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                200, "HTTP/1.1 200 OK", false, "", "", 1},
        RawCase{"gzip_coding", "GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n" + pipelined, 501,
                "HTTP/1.1 501 Not Implemented", false, "", "close", 0},
        RawCase{"gzip_then_chunked",
                "GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + pipelined,
                501, "HTTP/1.1 501 Not Implemented", false, "", "close", 0},
        RawCase{"chunked_in_two_fields",
                "GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                "0\r\n\r\n" + pipelined,
                400, "HTTP/1.1 400 Bad Request", false, "", "close", 0},
        RawCase{"http10_transfer_encoding",
                "GET /metrics HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
                "HTTP/1.1 400 Bad Request", false, "", "close", 0},
        RawCase{"chunked_and_length",
                "GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                "0\r\n\r\n" + pipelined,
                400, "HTTP/1.1 400 Bad Request", false, "", "close", 0},
        RawCase{"no_host", "GET /metrics HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 400 Bad Request", false, "", "close", 0},
        RawCase{"two_hosts", "GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
                "HTTP/1.1 400 Bad Request", false, "", "close", 0},
        RawCase{"http10_two_hosts", "GET /metrics HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400,
                "HTTP/1.1 400 Bad Request", false, "", "close", 0},
        RawCase{"http10_empty_host", "GET /metrics HTTP/1.0\r\nHost:\r\n\r\n", 200, "HTTP/1.1 200 OK", false, "",
                "close", 0},
        RawCase{"obs_fold", "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Folded: one\r\n two\r\n\r\n", 400,
                "HTTP/1.1 400 Bad Request", false, "", "close", 0},
        RawCase{"obs_fold_tab", "GET /metrics HTTP/1.1\r\nX-Folded: one\r\n\ttwo\r\nHost: a\r\n\r\n", 400,
                "HTTP/1.1 400 Bad Request", false, "", "close", 0}),
    [](const testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST(HttpFront, ProbesOfOneScraperShareItsKeptConnection) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    ServedExporter exporter;
    HttpClient client(exporter.server.port());
    for (int i = 0; i < 5; ++i) {
        const HttpAnswer a = client.request("GET", probePath(sim.port()));
        ASSERT_EQ(a.status, 200);
        EXPECT_TRUE(a.keptOpen);
        EXPECT_NE(a.body.find("\ntalvex28_up 1\n"), std::string::npos) << a.body;
    }
    EXPECT_EQ(exporter.server.connections(), 1);
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
    const HttpAnswer closing = client.request("GET", "/metrics", {{"Connection", "close"}});
    EXPECT_EQ(closing.status, 200);
    EXPECT_FALSE(closing.keptOpen);
    EXPECT_EQ(closing.field("Connection"), "close");
}

// Prometheus spreads a job's targets over a few connections and opens new
// ones now and then: every target probed over every connection (on both
// loops) keeps its one link, and each answer, written from the target's
// loop, leaves its connection in step for the next request or closed as
// asked.
struct SharedCase {
    const char* name;
    const char* method;
    bool close;  // a connection of its own per probe, "Connection: close"
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedConnections : public testing::TestWithParam<SharedCase> {};

TEST_P(SharedConnections, EveryTargetOverEveryConnectionOnItsOneLink) {
    const SharedCase& c = GetParam();
    constexpr int Targets = 4, Connections = 3;
    std::vector<std::unique_ptr<UnitSimulator>> units;
    for (int t = 0; t < Targets; ++t) {
        units.push_back(std::make_unique<UnitSimulator>(fixedUnit()));
        units.back()->start();
    }
    ServedExporter exporter;
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int k = 0; k < Connections && !c.close; ++k)
        clients.push_back(std::make_unique<HttpClient>(exporter.server.port()));
    const bool head = std::string(c.method) == "HEAD";
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k < Connections; ++k)
            for (int t = 0; t < Targets; ++t) {
                const std::string path = probePath(units[std::size_t(t)]->port());
                const HttpAnswer a = c.close ? httpRequest(exporter.server.port(), c.method, path)
                                             : clients[std::size_t(k)]->request(c.method, path);
                ASSERT_EQ(a.status, 200) << "connection " << k << ", target " << t;
                EXPECT_EQ(a.keptOpen, !c.close);
                EXPECT_NE(a.field("Content-Length"), "0");
                if (head)
                    EXPECT_EQ(a.body, "");
                else
                    EXPECT_NE(a.body.find("\ntalvex28_up 1\n"), std::string::npos) << a.body;
            }
    for (auto& client : clients) {
        const HttpAnswer next = client->request("GET", "/metrics");
        EXPECT_EQ(next.status, 200);
        EXPECT_NE(next.body.find("talvex28_exporter_probes_total{result=\"ok\"} 24"), std::string::npos)
            << next.body;
    }
    for (int t = 0; t < Targets; ++t)
        EXPECT_EQ(units[std::size_t(t)]->connectionsAccepted(), 1u) << "target " << t;
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SharedConnections,
    testing::Values(SharedCase{"kept", "GET", false}, SharedCase{"kept_head", "HEAD", false},
                    SharedCase{"reopened", "GET", true}, SharedCase{"reopened_head", "HEAD", true}),
    [](const testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.name); });

// Idle keep-alive connections cost a descriptor each, no thread: the
// exporter answers beside them on its two loops.
TEST(HttpFront, HundredsOfIdleConnectionsHoldNoThread) {
    raiseOpenFileLimit();
    UnitSimulator sim(fixedUnit());
    sim.start();
    ServedExporter exporter;
    const int threadsBefore = threadsOfThisProcess();
    constexpr int Idle = 400;
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < Idle; ++i) {
        idle.push_back(std::make_unique<HttpClient>(exporter.server.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // A request on the last one: the front has accepted them all by then.
    ASSERT_EQ(idle.back()->request("GET", "/metrics").status, 200);
    EXPECT_EQ(exporter.server.connections(), Idle);
    EXPECT_EQ(threadsOfThisProcess(), threadsBefore);
    EXPECT_EQ(httpGet(exporter.server.port(), "/metrics").status, 200);
    const HttpAnswer probe = exporter.probe(sim.port());
    EXPECT_EQ(probe.status, 200);
    EXPECT_NE(probe.body.find("\ntalvex28_up 1\n"), std::string::npos);
    EXPECT_EQ(exporter.server.threads(), 2);
}

// Twenty hung units of a plant hold probes on the exporter's one thread; a
// healthy unit's probe is answered meanwhile, and each hung one by its
// deadline, timeout.
TEST(HttpFront, HungUnitsOfAPlantHoldUpNoHealthyOne) {
    PlantOptions plantOptions;
    plantOptions.unit = fixedUnit();
    plantOptions.unit.port = 0;
    plantOptions.units = 21;
    for (int k = 2; k <= 21; ++k)
        plantOptions.hungUnits.push_back(k);
    PlantServer plant(plantOptions);
    plant.start();
    ExporterConfig config = ServedExporter::config();
    config.threads = 1;
    config.timeoutMs = 6000;
    ServedExporter exporter(config);
    std::vector<std::unique_ptr<HttpClient>> scrapers;
    for (int k = 2; k <= 21; ++k) {
        scrapers.push_back(std::make_unique<HttpClient>(exporter.server.port()));
        ASSERT_TRUE(scrapers.back()->connected());
    }
    // Sent, not waited for: each holds a probe of its hung unit.
    std::vector<std::thread> waiting;
    std::vector<HttpAnswer> hung(scrapers.size());
    for (std::size_t i = 0; i < scrapers.size(); ++i)
        waiting.emplace_back([&, i] { hung[i] = scrapers[i]->request("GET", probePath(plant.port(int(i) + 2))); });
    for (int i = 0; i < 2500 && exporter.server.ownMetricsText().find("probes_in_flight 20\n") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(exporter.server.ownMetricsText().find("\ntalvex28_exporter_probes_in_flight 20\n"), std::string::npos);
    const HttpAnswer healthy = exporter.probe(plant.port(1));
    ASSERT_EQ(healthy.status, 200);
    EXPECT_NE(healthy.body.find("\ntalvex28_up 1\n"), std::string::npos) << healthy.body;
    EXPECT_NE(exporter.server.ownMetricsText().find("\ntalvex28_exporter_probes_in_flight 20\n"), std::string::npos)
        << "a hung unit's probe ended before its deadline";
    for (auto& t : waiting)
        t.join();
    for (const HttpAnswer& a : hung) {
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.body.find("\ntalvex28_probe_result{result=\"timeout\"} 1\n"), std::string::npos) << a.body;
    }
}

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& l) {
        std::lock_guard lock(mutex);
        lines.push_back(l);
    }
    int count(const std::string& part) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const std::string& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
};

// No descriptor left for a unit's link: the probe's result is the
// exporter's own, resources, and it is logged; refused is the unit's word.
TEST(ExporterMeans, NoDescriptorIsResourcesNeverRefused) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    auto log = std::make_shared<Captured>();
    ExporterConfig config = ServedExporter::config();
    config.logSink = [log](const std::string& l) { log->add(l); };
    ServedExporter exporter(config);
    HttpClient client(exporter.server.port());
    ASSERT_EQ(client.request("GET", "/metrics").status, 200);  // accepted before the limit falls
    // A first probe of another unit takes the path a new target takes while
    // descriptors are plenty: UBSan's vptr check opens a pipe the first time
    // it meets a type, and reports a false "invalid vptr" without one.
    UnitSimulator other(fixedUnit());
    other.start();
    ASSERT_NE(client.request("GET", probePath(other.port())).body.find("\ntalvex28_up 1\n"), std::string::npos);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A new descriptor takes the lowest free number, which must be below
    // the limit: at that number, none can be made.
    int lowestFree = 0;
    while (fcntl(lowestFree, F_GETFD) != -1)
        ++lowestFree;
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const HttpAnswer a = client.request("GET", probePath(sim.port()));
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\ntalvex28_up 0\n"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\ntalvex28_probe_result{result=\"resources\"} 1\n"), std::string::npos) << a.body;
    EXPECT_EQ(log->count("warning: no link to 127.0.0.1:" + std::to_string(sim.port())), 1);
    // With descriptors again, the unit is read.
    const HttpAnswer again = client.request("GET", probePath(sim.port()));
    EXPECT_NE(again.body.find("\ntalvex28_up 1\n"), std::string::npos) << again.body;
}

TEST(ExporterMeans, OpenFileLimitRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 256)
        GTEST_SKIP() << "hard limit below 256";
    rlimit low = saved;
    low.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const unsigned long now = raiseOpenFileLimit();
    rlimit after{};
    getrlimit(RLIMIT_NOFILE, &after);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(after.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now, (unsigned long)saved.rlim_max);
}

// One start line with the address, TLS, basic auth and the allow rules,
// and no warning on the loopback; a unit going
// down once and coming back once, however many probes saw it.
TEST(ExporterLog, StartLineAndChangesOfAUnit) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    auto log = std::make_shared<Captured>();
    ExporterConfig config = ServedExporter::config();
    ASSERT_TRUE(config.allow.add(u"127.0.0.1"));
    ASSERT_TRUE(config.allow.add(u"10.0.0.0/8"));
    config.logSink = [log](const std::string& l) { log->add(l); };
    {
        ServedExporter exporter(config);
        const std::string where = "info: listening on 127.0.0.1:" + std::to_string(exporter.server.port()) +
                                  ", TLS off, basic auth off, allow 127.0.0.1 10.0.0.0/8";
        EXPECT_EQ(log->count(where), 1);
        EXPECT_EQ(log->count("warning:"), 0);
        sim.setRefuseConnections(true);
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(exporter.probe(sim.port()).body.find("\ntalvex28_up 0\n"), std::string::npos);
        sim.setRefuseConnections(false);
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(exporter.probe(sim.port()).body.find("\ntalvex28_up 1\n"), std::string::npos);
        EXPECT_EQ(httpGet(exporter.server.port(), "/probe?target=127.0.0.2:5").status, 403);
    }
    const std::string unit = "unit 127.0.0.1:" + std::to_string(sim.port());
    EXPECT_EQ(log->count(unit + " down: refused"), 1);
    EXPECT_EQ(log->count(unit + " answers"), 1);
    EXPECT_EQ(log->count("info: refused a probe of 127.0.0.2:5: not allowed"), 1);
}

}  // namespace
