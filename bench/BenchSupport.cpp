/*
 * Prepares, runs and evaluates benchmarks that compare a run with a baseline. The command line is
 * completed first, then the reporter collects per-repetition times and counters while the
 * simulators are up, and after that the ratio functions read the reporter's maps for the summary.
 * Samples stay in repetition order because ratios pair them by index. A worker thread with a lock
 * and a condition variable provides the baseline cost of handing work over.
 */
#include "bench/BenchSupport.h"

#include "device/ModbusUnitControl.h"
#include "modbus/RegisterMap.h"

#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvex::bench {

void useOffscreenUnlessSet() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

UnitSimulator loopbackSimulator(const std::function<void(SimOptions&)>& adjust) {
    SimOptions o;
    o.port = 0;
    if (adjust)
        adjust(o);
    return UnitSimulator(o);
}

void connectLoopback(ModbusUnitControl& control, std::uint16_t port, qint32 timeOutMs) {
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(port);
    control.setTimeOut(timeOutMs);
}

int connectTcpLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void initialize(int argc, char** argv) {
    // Static, so the strings and the pointers into them stay valid after this function returns.
    static std::vector<std::string> storage;
    static std::vector<char*> args;
    storage.assign(argv, argv + argc);
    auto given = [&](const char* flag) {
        // A prefix match, so "--benchmark_repetitions=3" counts as given and the default is not
        // inserted; begin() + 1 skips the program name and needs an argc of at least 1.
        return std::any_of(storage.begin() + 1, storage.end(),
                           [&](const std::string& a) { return a.rfind(flag, 0) == 0; });
    };
    if (!given("--benchmark_repetitions"))
        storage.insert(storage.begin() + 1, "--benchmark_repetitions=10");
    if (!given("--benchmark_enable_random_interleaving"))
        storage.insert(storage.begin() + 1, "--benchmark_enable_random_interleaving=true");
    // The pointers are taken only after the inserts, which can move the strings and leave earlier
    // pointers dangling.
    args.clear();
    for (std::string& a : storage)
        args.push_back(a.data());
    args.push_back(nullptr);
    int count = int(storage.size());
    benchmark::Initialize(&count, args.data());
}

benchmark::ConsoleReporter::OutputOptions plainWhenPiped() {
    return isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                  : benchmark::ConsoleReporter::OO_Tabular;
}

namespace {

// Needs at least one value. Sorts its own copy: for 1, 2, 3, 4 the middle pair gives 2.5, for 1,
// 2, 3 the middle element gives 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Linear interpolation between closest ranks.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    // With ten values and q 0.25 the position is 2.25, a quarter of the way from v[2] to v[3].
    const double pos = q * double(v.size() - 1);
    const std::size_t lo = std::size_t(pos);
    // Clamped so that q 1, or a single value, does not index past the end.
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

}  // namespace

Collecting::Collecting(std::string counter, OutputOptions options)
    : ConsoleReporter(options), counter_(std::move(counter)) {}

void Collecting::ReportRuns(const std::vector<Run>& runs) {
    std::vector<Run> shown;
    for (const Run& r : runs) {
        // Errors are shown, and so is a benchmark run just once, since it gets no aggregates to
        // stand for it.
        if (r.error_occurred || r.run_type == Run::RT_Aggregate || r.repetitions <= 1)
            shown.push_back(r);
        if (r.error_occurred || r.run_type != Run::RT_Iteration)
            continue;
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty())
            name += '/' + r.run_name.args;
        // The adjusted time is per iteration in the benchmark's own unit, so it is scaled to
        // nanoseconds: 2.5 us is stored as 2500.
        samples[name].push_back(r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond   ? 1e3
                                                           : r.time_unit == benchmark::kMillisecond ? 1e6
                                                           : r.time_unit == benchmark::kSecond      ? 1e9
                                                                                                    : 1.0));
        ns[name] = median(samples[name]);
        if (auto it = r.counters.find(counter_); it != r.counters.end())
            transactions[name] = std::max(transactions.count(name) ? transactions[name] : 0.0, it->second.value);
        for (const auto& [counter, value] : r.counters) {
            auto& kept = counters[name];
            kept[counter] = std::max(kept.count(counter) ? kept[counter] : 0.0, value.value);
        }
    }
    ConsoleReporter::ReportRuns(shown);
}

std::optional<Ratio> ratio(const Collecting& reporter, const std::string& run, const std::string& base) {
    if (!reporter.has(run) || !reporter.has(base))
        return std::nullopt;
    const auto& a = reporter.samples.at(run);
    const auto& b = reporter.samples.at(base);
    std::vector<double> ratios;
    // Runs of 20 and 30 against baselines of 10 and 10 give 2 and 3, with median 2.5; repetitions
    // without a partner are left out.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        ratios.push_back(a[i] / b[i]);
    Ratio r = spreadOf(std::move(ratios));
    r.runNs = reporter.ns.at(run);
    r.baseNs = reporter.ns.at(base);
    return r;
}

Ratio spreadOf(std::vector<double> values) {
    Ratio r;
    r.n = values.size();
    // median and quantile sort copies, so values keeps its order and the range needs its own
    // search.
    r.median = median(values);
    r.q1 = quantile(values, 0.25);
    r.q3 = quantile(values, 0.75);
    r.min = *std::min_element(values.begin(), values.end());
    r.max = *std::max_element(values.begin(), values.end());
    return r;
}

std::string describe(const Ratio& r) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "ratio %.3f (median of %zu paired repetitions; quartiles %.3f-%.3f, range %.3f-%.3f)",
                  r.median, r.n, r.q1, r.q3, r.min, r.max);
    return buf;
}

void runAgainst(std::initializer_list<UnitSimulator*> simulators, Collecting& reporter) {
    for (UnitSimulator* sim : simulators)
        sim->start();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (UnitSimulator* sim : simulators)
        sim->stop();
}

HandOver::HandOver(std::function<void()> work) : work_(std::move(work)) {
    thread_ = std::thread([this] {
        std::unique_lock lock(m_);
        for (;;) {
            // The wait releases the lock; the predicate ignores spurious wake-ups and catches a
            // request made before the thread got here.
            cv_.wait(lock, [this] { return asked_ || quit_; });
            if (quit_)
                return;
            asked_ = false;
            lock.unlock();
            work_();
            lock.lock();
            done_ = true;
            cv_.notify_all();
        }
    });
}

HandOver::~HandOver() {
    {
        // Setting the flag under the lock keeps it from slipping between the worker's predicate
        // check and its sleep, which would leave join waiting.
        const std::lock_guard lock(m_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void HandOver::run() {
    std::unique_lock lock(m_);
    asked_ = true;
    // Cleared before waiting, or the end of the previous run would satisfy this wait at once. One
    // caller at a time: the flags hold a single request.
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
}

bool printAgainstBaseline(const Collecting& reporter, const char* label, const std::string& run,
                          const char* baseLabel, const std::string& base, double target) {
    const auto r = ratio(reporter, run, base);
    if (!r) {
        std::printf("%s: not measured\n", label);
        return false;
    }
    if (target <= 0) {
        std::printf("%s: %.1f us, %s: %.1f us (medians), %s\n", label, r->runNs / 1e3, baseLabel, r->baseNs / 1e3,
                    describe(*r).c_str());
        return true;
    }
    std::printf("%s: %.1f us, %s: %.1f us (medians), %s (target <= %.2f: %s)\n", label, r->runNs / 1e3, baseLabel,
                r->baseNs / 1e3, describe(*r).c_str(), target, verdict(r->median <= target));
    return r->median <= target;
}

}  // namespace talvex::bench
