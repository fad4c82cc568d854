// talvex28-exporter against what it stands on, all on loopback:
//  - a warm probe (the kept link's image read on an event loop plus its
//    metrics text) against the bare warm acquisition through a control of
//    our own posted to an event loop and waited for (the hand-offs every
//    caller of the pool pays), and for information against the same on
//    the caller's thread;
//  - the metrics text alone, as the target's kept form makes it, against
//    prometheus-cpp serializing it whole;
//  - a warm /probe over HTTP (keep-alive), for the transport's share;
//  - probes per second over HTTP with 1, 16 and 64 targets probed in
//    parallel (one simulator per target port, one scraper per target),
//    against as many controls acquiring in parallel with no exporter;
//  - a probe of a unit in an outage (after its one timeout);
//  - memory per cached target (heap and resident set, 256 live targets,
//    simulators in a child process so that only the exporter is counted).
// Medians of interleaved repetitions with their spread, against targets.
#include "bench/BenchSupport.h"
#include "unit/Reading.h"
#include "device/ModbusUnitControl.h"
#include "exporter/ExporterServer.h"
#include "exporter/ProbeMetrics.h"
#include "exporter/TargetPool.h"
#include "sim/UnitSimulator.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace talvex;
using namespace talvex::exporter;

namespace {

constexpr int MaxParallel = 64;

std::unique_ptr<UnitSimulator> loopbackUnit() {
    SimOptions o;
    o.port = 0;
    return std::make_unique<UnitSimulator>(o);
}

std::vector<std::unique_ptr<UnitSimulator>>& units() {
    static std::vector<std::unique_ptr<UnitSimulator>> sims = [] {
        std::vector<std::unique_ptr<UnitSimulator>> v;
        for (int i = 0; i < MaxParallel; ++i)
            v.push_back(loopbackUnit());
        return v;
    }();
    return sims;
}

UnitSimulator& silent() {
    static UnitSimulator sim =
        bench::loopbackSimulator([](SimOptions& o) { o.fault = {.kind = SimFault::Kind::NoAnswer}; });
    return sim;
}

unit::Target local(quint16 port) { return *unit::parseTarget(QStringLiteral("127.0.0.1:%1").arg(port)); }

// A pool on one event loop of its own, probed and waited for.
struct PoolOnLoop {
    explicit PoolOnLoop(TargetPool::Settings s = {}) : pool(loops, std::move(s)) { loops.start(); }
    ~PoolOnLoop() {
        pool.close();
        loops.stop();
    }
    ProbeOutcome probe(const Target& target, int timeoutMs) {
        auto done = std::make_shared<std::promise<ProbeOutcome>>();
        std::future<ProbeOutcome> ready = done->get_future();
        pool.probe(target, TargetPool::Clock::now() + std::chrono::milliseconds(timeoutMs),
                   [done](ProbeOutcome o, std::exception_ptr) { done->set_value(std::move(o)); });
        return ready.get();
    }
    EventLoops loops{1};
    TargetPool pool;
};

ExporterConfig serverConfig() {
    ExporterConfig c;
    c.port = 0;
    c.timeoutMs = 200;
    c.logSink = [](const std::string&) {};
    return c;
}

ExporterServer& server() {
    static ExporterServer s(serverConfig());
    return s;
}

// One keep-alive HTTP/1.1 connection, as a scraper holds it.
class Scraper {
public:
    explicit Scraper(quint16 port) : fd_(bench::connectTcpLoopback(port)), ok_(fd_ >= 0) {}
    ~Scraper() {
        if (fd_ >= 0)
            close(fd_);
    }
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    // The body of GET path, or empty on any failure.
    std::string get(const std::string& path) {
        if (!ok_)
            return {};
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return fail();
        std::string in;
        std::size_t headerEnd;
        while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(in))
                return fail();
        const std::size_t at = in.find("Content-Length: ");
        if (at == std::string::npos || in.compare(0, 12, "HTTP/1.1 200") != 0)
            return fail();
        const std::size_t length = std::stoul(in.substr(at + 16));
        while (in.size() < headerEnd + 4 + length)
            if (!readMore(in))
                return fail();
        return in.substr(headerEnd + 4, length);
    }

private:
    bool readMore(std::string& in) {
        char buf[8192];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, std::size_t(n));
        return true;
    }
    std::string fail() {
        ok_ = false;
        return {};
    }
    int fd_;
    bool ok_ = false;
};

std::string probePath(quint16 port) { return "/probe?target=127.0.0.1:" + std::to_string(port); }

void BM_BareAcquisition(benchmark::State& state) {
    ModbusUnitControl control;
    bench::connectLoopback(control, units()[0]->port(), 5000);
    unit::acquire(control);
    for (auto _ : state)
        benchmark::DoNotOptimize(unit::acquire(control));
}

// The same posted to an event loop of its own and waited for on a future,
// as PoolOnLoop waits for a probe: the two hand-offs any caller of the pool
// pays, as the pool reads a unit on its loop, never on the caller's thread
// (and the front's connection is on a loop of its own). The warm probe's
// baseline: against the bare acquisition on the caller's thread it would
// be judged for those hand-offs, which no code of the pool's can save.
void BM_HandedAcquisition(benchmark::State& state) {
    ModbusUnitControl control;
    bench::connectLoopback(control, units()[0]->port(), 5000);
    unit::acquire(control);
    EventLoops loop(1);
    loop.start();
    bool ready = false;
    const std::function<void()> acquire = [&] { ready = unit::acquire(control).analogReady; };
    for (auto _ : state) {
        loop.runOn(loop.at(0), acquire);
        if (!ready) {
            state.SkipWithError("the acquisition failed");
            break;
        }
    }
    loop.stop();
}

void BM_WarmProbe(benchmark::State& state) {
    static PoolOnLoop pool;
    const Target target = local(units()[0]->port());
    ProbeTextCache cache;  // the target's, as the front keeps it
    pool.probe(target, 5000);
    for (auto _ : state) {
        const ProbeOutcome o = pool.probe(target, 5000);
        if (o.result != ProbeResult::Ok) {
            state.SkipWithError("the probe failed");
            break;
        }
        benchmark::DoNotOptimize(cache.text(o));
    }
}

// A live unit's outcome, as a warm probe finds it.
ProbeOutcome liveOutcome() {
    static PoolOnLoop pool;
    ProbeOutcome o = pool.probe(local(units()[0]->port()), 5000);
    if (!o.up())
        return {};
    return o;
}

void BM_MetricsTextKept(benchmark::State& state) {
    ProbeOutcome o = liveOutcome();
    ProbeTextCache cache;
    for (auto _ : state) {
        o.durationSeconds += 1e-9;
        benchmark::DoNotOptimize(cache.text(o));
    }
}

void BM_MetricsTextWhole(benchmark::State& state) {
    ProbeOutcome o = liveOutcome();
    for (auto _ : state) {
        o.durationSeconds += 1e-9;
        benchmark::DoNotOptimize(probeMetricsText(o));
    }
}

void BM_WarmHttpProbe(benchmark::State& state) {
    Scraper scraper(server().port());
    const std::string path = probePath(units()[0]->port());
    scraper.get(path);
    for (auto _ : state)
        if (scraper.get(path).find("\ntalvex28_up 1\n") == std::string::npos) {
            state.SkipWithError("the probe failed");
            break;
        }
}

constexpr int ProbesPerScraper = 50;

// `n` threads at once, each `ProbesPerScraper` times; false on a failure.
bool inParallel(int n, const std::function<bool(int)>& one) {
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ProbesPerScraper; ++i)
                if (!one(t))
                    ok = false;
        });
    for (auto& th : threads)
        th.join();
    return ok;
}

void BM_ParallelHttpProbes(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<std::unique_ptr<Scraper>> scrapers;
    std::vector<std::string> paths;
    for (int t = 0; t < n; ++t) {
        scrapers.push_back(std::make_unique<Scraper>(server().port()));
        paths.push_back(probePath(units()[std::size_t(t)]->port()));
        scrapers.back()->get(paths.back());
    }
    for (auto _ : state)
        if (!inParallel(n, [&](int t) {
                return scrapers[std::size_t(t)]->get(paths[std::size_t(t)]).find("\ntalvex28_up 1\n") !=
                       std::string::npos;
            })) {
            state.SkipWithError("a probe failed");
            break;
        }
    state.counters["probes_per_s"] =
        benchmark::Counter(double(n * ProbesPerScraper), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ParallelAcquisitions(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<std::unique_ptr<ModbusUnitControl>> controls;
    for (int t = 0; t < n; ++t) {
        controls.push_back(std::make_unique<ModbusUnitControl>());
        bench::connectLoopback(*controls.back(), units()[std::size_t(t)]->port(), 5000);
        unit::acquire(*controls.back());
    }
    for (auto _ : state)
        inParallel(n, [&](int t) { return unit::acquire(*controls[std::size_t(t)]).analogReady; });
    state.counters["probes_per_s"] =
        benchmark::Counter(double(n * ProbesPerScraper), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OutageHttpProbe(benchmark::State& state) {
    Scraper scraper(server().port());
    const std::string path = probePath(silent().port());
    scraper.get(path);  // the one timeout; from now on the unit is in an outage
    for (auto _ : state)
        if (scraper.get(path).find("\ntalvex28_up 0\n") == std::string::npos) {
            state.SkipWithError("the probe did not fail");
            break;
        }
}

BENCHMARK(BM_BareAcquisition)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_HandedAcquisition)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_WarmProbe)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_MetricsTextKept)->UseRealTime()->MinTime(0.1);
BENCHMARK(BM_MetricsTextWhole)->UseRealTime()->MinTime(0.1);
BENCHMARK(BM_WarmHttpProbe)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_OutageHttpProbe)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_ParallelHttpProbes)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelAcquisitions)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Iterations(4)->Unit(benchmark::kMillisecond);

// Memory: simulators in a child, the pool here. Heap in use (mallinfo2) and
// resident set before and after `targets` warm probes, per target.
struct Memory {
    double heapBytes = 0, rssBytes = 0;
};

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::vector<quint16> childSimulators(int count, pid_t& child) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return {};
    child = fork();
    if (child == 0) {
        close(pipeFd[0]);
        std::vector<std::unique_ptr<UnitSimulator>> sims;
        for (int i = 0; i < count; ++i) {
            sims.push_back(loopbackUnit());
            sims.back()->start();
            const quint16 port = sims.back()->port();
            if (write(pipeFd[1], &port, sizeof port) != ssize_t(sizeof port))
                _exit(1);
        }
        close(pipeFd[1]);
        // Until the parent ends it by its PID.
        pause();
        _exit(0);
    }
    close(pipeFd[1]);
    std::vector<quint16> ports;
    quint16 port;
    while (int(ports.size()) < count && read(pipeFd[0], &port, sizeof port) == ssize_t(sizeof port))
        ports.push_back(port);
    close(pipeFd[0]);
    return ports;
}

Memory memoryPerTarget(const std::vector<quint16>& ports) {
    malloc_trim(0);
    const std::size_t heapBefore = mallinfo2().uordblks;
    const long rssBefore = rssKiB();
    Memory m;
    {
        TargetPool::Settings s;
        s.maxTargets = int(ports.size());
        PoolOnLoop pool(s);
        for (quint16 p : ports)
            pool.probe(local(p), 5000);
        m.heapBytes = double(mallinfo2().uordblks - heapBefore) / double(ports.size());
        m.rssBytes = double(rssKiB() - rssBefore) * 1024.0 / double(ports.size());
    }
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the child that hosts the memory run's simulators.
    constexpr int MemoryTargets = 256;
    pid_t child = -1;
    const std::vector<quint16> memoryPorts = childSimulators(MemoryTargets, child);

    bench::initialize(argc, argv);
    std::vector<UnitSimulator*> sims{&silent()};
    for (auto& u : units())
        sims.push_back(u.get());
    server().start();
    bench::Collecting reporter("probes_per_s");
    for (UnitSimulator* s : sims)
        s->start();
    benchmark::RunSpecifiedBenchmarks(&reporter);

    bool met = true;
    std::printf("\n");
    met = bench::printAgainstBaseline(reporter, "warm probe (kept link + metrics text)", "BM_WarmProbe",
                                      "bare acquisition posted to a loop and back", "BM_HandedAcquisition", 1.5) &&
          met;
    bench::printAgainstBaseline(reporter, "warm probe, for information", "BM_WarmProbe",
                                "bare acquisition on the caller's thread", "BM_BareAcquisition", 0);
    if (auto r = bench::ratio(reporter, "BM_MetricsTextKept", "BM_MetricsTextWhole"))
        std::printf("metrics text from the kept form: %.1f us, serialized whole by prometheus-cpp: %.1f us "
                    "(medians), %s\n",
                    r->runNs / 1e3, r->baseNs / 1e3, bench::describe(*r).c_str());
    if (auto r = bench::ratio(reporter, "BM_WarmHttpProbe", "BM_BareAcquisition"))
        std::printf("warm /probe over HTTP (keep-alive): %.1f us (median), against the bare acquisition: %s\n",
                    r->runNs / 1e3, bench::describe(*r).c_str());
    if (reporter.has("BM_OutageHttpProbe")) {
        const double ms = reporter.ns["BM_OutageHttpProbe"] / 1e6;
        const auto& s = reporter.samples.at("BM_OutageHttpProbe");
        met = met && ms < 5;
        std::printf("/probe of a unit in an outage: %.3f ms (median of %zu repetitions, range %.3f-%.3f; "
                    "target < 5 ms: %s)\n",
                    ms, s.size(), *std::min_element(s.begin(), s.end()) / 1e6,
                    *std::max_element(s.begin(), s.end()) / 1e6, bench::verdict(ms < 5));
    }
    for (int n : {1, 16, 64}) {
        const std::string run = "BM_ParallelHttpProbes/" + std::to_string(n);
        const std::string base = "BM_ParallelAcquisitions/" + std::to_string(n);
        if (auto r = bench::ratio(reporter, run, base))
            std::printf("%2d targets in parallel: %.0f probes/s over HTTP, %.0f acquisitions/s without the "
                        "exporter; time per round: %s\n",
                        n, double(n * ProbesPerScraper) / (r->runNs / 1e9),
                        double(n * ProbesPerScraper) / (r->baseNs / 1e9), bench::describe(*r).c_str());
    }

    if (memoryPorts.size() == std::size_t(MemoryTargets)) {
        std::vector<double> heap, rss;
        for (int i = 0; i < 5; ++i) {
            const Memory m = memoryPerTarget(memoryPorts);
            heap.push_back(m.heapBytes);
            rss.push_back(m.rssBytes);
        }
        std::printf("memory per cached target (%d live targets, 5 runs): heap %.0f bytes (median; range %.0f-%.0f), "
                    "resident %.0f bytes (median; range %.0f-%.0f)\n",
                    MemoryTargets, median(heap), *std::min_element(heap.begin(), heap.end()),
                    *std::max_element(heap.begin(), heap.end()), median(rss),
                    *std::min_element(rss.begin(), rss.end()), *std::max_element(rss.begin(), rss.end()));
    } else {
        std::printf("memory per cached target: not measured (the simulators did not start)\n");
    }
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    server().stop();
    for (UnitSimulator* s : sims)
        s->stop();
    benchmark::Shutdown();
    return met ? 0 : 1;
}
