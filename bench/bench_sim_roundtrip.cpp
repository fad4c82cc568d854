// The simulator's own cost per request, against the least a server can do
// with the same frames, measured in the same run: a minimal loopback server
// that reads a fixed-size request (12 bytes, a read of the process image)
// and writes a fixed-size answer (47 bytes) with its transaction id, one
// thread per connection like the simulator. Both are driven by the same raw
// client, so the ratio shows only what the simulator adds. Prints the round
// trip against the minimal server's, the two taken in alternation (target
// <= 1.2), the throughput with 1, 8 and 64 clients at once for both, the
// three groups taking turns (target for the simulator: 64 clients at least
// 0.9 of 8), and the system calls the server makes per request on its
// client thread (bench/SyscallCount.h).
#include "bench/BenchSupport.h"
#include "bench/SyscallCount.h"
#include "modbus/RegisterMap.h"
#include "modbus/Answer.h"
#include "modbus/Mbap.h"
#include "modbus/Request.h"
#include "sim/UnitSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace talvex;

namespace {

constexpr std::size_t RequestLength = 12;
constexpr std::size_t AnswerLength = 9 + 2 * regmap::ImageCount;  // 47

ModbusRequest imageRead() {
    return ModbusRequest::readInputRegisters(regmap::UnitId, regmap::ImageFirst, regmap::ImageCount);
}

bool readExact(int fd, std::uint8_t* buf, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
        const ssize_t rc = recv(fd, buf + got, n - got, 0);
        if (rc <= 0)
            return false;
        got += std::size_t(rc);
    }
    return true;
}

bool sendAll(int fd, const std::uint8_t* buf, std::size_t n) {
    for (std::size_t sent = 0; sent < n;) {
        const ssize_t rc = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
        if (rc <= 0)
            return false;
        sent += std::size_t(rc);
    }
    return true;
}

// The system calls of the servers' client threads, added up as each ends.
struct ServerCalls {
    std::mutex m;
    std::map<std::string, long> byName;

    // A ThreadStarter whose threads count their calls into this.
    ThreadStarter starter() {
        return [this](std::function<void()> body) {
            return std::thread([this, body = std::move(body)] {
                bench::SyscallCount count;
                body();
                std::lock_guard lock(m);
                for (const auto& [fn, n] : count.byName())
                    byName[fn] += n;
            });
        };
    }
    void reset() {
        std::lock_guard lock(m);
        byName.clear();
    }
};

ServerCalls simCalls, minimalCalls;

// The least a Modbus/TCP server can do for one read of the image: read 12
// bytes, answer 47 with the request's transaction id.
class MinimalServer {
public:
    MinimalServer() {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listenFd_, SOMAXCONN) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::fprintf(stderr, "the minimal server cannot listen\n");
            std::exit(1);
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~MinimalServer() {
        shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        close(listenFd_);
        std::list<Connection> left;
        {
            std::lock_guard lock(m_);
            for (auto& c : clients_)
                if (!c.done)
                    shutdown(c.fd, SHUT_RDWR);
            left.swap(clients_);
        }
        for (auto& c : left)
            c.thread.join();
    }
    std::uint16_t port() const { return port_; }
    // Waits (bounded) until every connection's thread is done.
    void settle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (open_ > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        bool done = false;  // under m_
    };

    void acceptLoop() {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(m_);
            for (auto it = clients_.begin(); it != clients_.end();)
                if (it->done) {
                    it->thread.join();
                    it = clients_.erase(it);
                } else {
                    ++it;
                }
            ++open_;
            Connection& c = clients_.emplace_back();
            c.fd = fd;
            c.thread = minimalCalls.starter()([this, &c] { serve(c); });
        }
    }
    void serve(Connection& c) {
        // Built once; each request only puts its transaction id in.
        const std::vector<std::uint8_t> first = requestFrame(imageRead(), 0);
        AnswerWriter writer(first);
        writer.put8(modbus::ReadInputRegisters).put8(2 * regmap::ImageCount);
        for (int i = 0; i < regmap::ImageCount; ++i)
            writer.put16(0);
        std::vector<std::uint8_t> answer = writer.frame();
        modbus::Header header = *modbus::header(answer);
        std::uint8_t req[RequestLength];
        while (readExact(c.fd, req, RequestLength)) {
            header.transactionId = modbus::header(std::span<const std::uint8_t>(req))->transactionId;
            modbus::putHeader(answer, header);
            if (!sendAll(c.fd, answer.data(), answer.size()))
                break;
        }
        std::lock_guard lock(m_);
        close(c.fd);
        c.done = true;
        --open_;
    }

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex m_;
    std::list<Connection> clients_;
    std::atomic<int> open_{0};
};

MinimalServer& minimal() {
    static MinimalServer server;
    return server;
}

UnitSimulator& simulator() {
    static UnitSimulator sim = bench::loopbackSimulator([](SimOptions& o) {
        o.maxClients = 128;
        o.startThread = simCalls.starter();
    });
    return sim;
}

std::uint16_t portOf(int server) { return server == 0 ? minimal().port() : simulator().port(); }

// One raw client connection, with the same frames for both servers.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(bench::connectTcpLoopback(port)) {}
    ~Client() {
        if (fd_ >= 0)
            close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return fd_ >= 0; }
    // One read of the process image; false unless its answer comes whole
    // under its transaction id.
    bool roundTrip() {
        ++tid_;
        modbus::putHeader(request_, {tid_, 0, std::uint16_t(RequestLength - 6), regmap::UnitId});
        std::uint8_t answer[AnswerLength];
        return sendAll(fd_, request_.data(), request_.size()) && readExact(fd_, answer, sizeof answer) &&
               modbus::header(std::span<const std::uint8_t>(answer))->transactionId == tid_;
    }

private:
    int fd_;
    std::uint16_t tid_ = 0;
    std::vector<std::uint8_t> request_ = requestFrame(imageRead(), 0);
};

// Each repetition's median round trip to each server.
struct PairedRun {
    double minimalNs, simulatorNs;
};
std::vector<PairedRun> pairedRuns;

// Round trips to the minimal server and the simulator in strict
// alternation, each timed on its own, so that both meet the same moments
// of a busy machine; the medians of a repetition make one pair. A fixed
// iteration count, so that no trial run adds a pair.
void BM_RoundTripPair(benchmark::State& state) {
    Client toMinimal(minimal().port()), toSimulator(simulator().port());
    if (!toMinimal.ok() || !toSimulator.ok()) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<double> minimalNs, simulatorNs;
    minimalNs.reserve(std::size_t(state.max_iterations));
    simulatorNs.reserve(std::size_t(state.max_iterations));
    using SteadyClock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = SteadyClock::now();
        const bool a = toMinimal.roundTrip();
        const auto t1 = SteadyClock::now();
        const bool b = toSimulator.roundTrip();
        const auto t2 = SteadyClock::now();
        if (!a || !b) {
            state.SkipWithError("no answer");
            return;
        }
        minimalNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        simulatorNs.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    }
    pairedRuns.push_back({bench::spreadOf(minimalNs).median, bench::spreadOf(simulatorNs).median});
    state.counters["minimal_us"] = pairedRuns.back().minimalNs / 1e3;
    state.counters["simulator_us"] = pairedRuns.back().simulatorNs / 1e3;
}

// Clients making round trips at once, each on its own connection and
// thread, RequestsPerRound between them in each round.
constexpr int RequestsPerRound = 512;
constexpr std::array ClientCounts = {1, 8, 64};

class ClientGroup {
public:
    ClientGroup(std::uint16_t port, int clients) : sync_(clients + 1) {
        const int each = RequestsPerRound / clients;
        for (int i = 0; i < clients; ++i)
            threads_.emplace_back([this, port, each] {
                Client c(port);
                if (!c.ok())
                    failed_ = true;
                for (;;) {
                    sync_.arrive_and_wait();  // a round starts, or the group ends
                    if (!running_)
                        return;
                    for (int k = 0; k < each && !failed_; ++k)
                        if (!c.roundTrip())
                            failed_ = true;
                    sync_.arrive_and_wait();
                }
            });
    }
    ~ClientGroup() {
        running_ = false;
        sync_.arrive_and_wait();
        for (auto& t : threads_)
            t.join();
    }
    // One round; requests per second, 0 when a client failed.
    double round() {
        const auto t0 = std::chrono::steady_clock::now();
        sync_.arrive_and_wait();
        sync_.arrive_and_wait();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        return failed_ ? 0 : RequestsPerRound / took.count();
    }

private:
    std::barrier<> sync_;
    std::atomic<bool> running_{true}, failed_{false};
    std::vector<std::thread> threads_;
};

// Each repetition's median requests per second with 1, 8 and 64 clients,
// by server (0 the minimal one, 1 the simulator).
std::map<int, std::vector<std::array<double, ClientCounts.size()>>> throughputRuns;

// Arg: the server. Each iteration is a round of every group in turn, so
// that the groups meet the same moments of a busy machine and the ratio of
// 64 clients to 8 pairs like with like. A fixed iteration count, so that
// no trial run adds to the figures.
void BM_Throughput(benchmark::State& state) {
    const int server = int(state.range(0));
    std::vector<std::unique_ptr<ClientGroup>> groups;
    for (const int n : ClientCounts)
        groups.push_back(std::make_unique<ClientGroup>(portOf(server), n));
    std::array<std::vector<double>, ClientCounts.size()> perSecond;
    for (auto _ : state)
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const double rate = groups[g]->round();
            if (rate == 0) {
                state.SkipWithError("a client failed");
                return;
            }
            perSecond[g].push_back(rate);
        }
    auto& run = throughputRuns[server].emplace_back();
    for (std::size_t g = 0; g < run.size(); ++g) {
        run[g] = bench::spreadOf(perSecond[g]).median;
        state.counters["clients_" + std::to_string(ClientCounts[g])] = run[g];
    }
}

BENCHMARK(BM_RoundTripPair)->UseRealTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Waits (bounded) until the server's connection threads are done, so that
// they have added up their calls.
void settle(int server) {
    if (server == 0)
        minimal().settle();
    else
        for (int i = 0; i < 2000 && simulator().connections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The server's calls per request over n round trips on one fresh connection.
void printServerCalls(const char* label, int server, ServerCalls& calls, int n) {
    settle(server);  // the benchmarks' connections, which would add theirs
    calls.reset();
    {
        Client c(portOf(server));
        for (int i = 0; i < n; ++i)
            if (!c.ok() || !c.roundTrip()) {
                std::printf("%s: system calls not measured (no answer)\n", label);
                return;
            }
    }
    settle(server);
    std::lock_guard lock(calls.m);
    long total = 0;
    std::string parts;
    for (const auto& [fn, count] : calls.byName) {
        total += count;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%s %.3f", parts.empty() ? "" : ", ", fn.c_str(), double(count) / n);
        parts += buf;
    }
    std::printf("%s: %.3f system calls per request on its client thread over %d requests, the connection's "
                "start and end included (%s)\n",
                label, double(total) / n, n, parts.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bench::initialize(argc, argv);
    bench::Collecting reporter("");
    minimal();
    simulator().start();
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    bool met = !pairedRuns.empty();
    if (met) {
        std::vector<double> ratios, minimalNs, simulatorNs;
        for (const PairedRun& r : pairedRuns) {
            ratios.push_back(r.simulatorNs / r.minimalNs);
            minimalNs.push_back(r.minimalNs);
            simulatorNs.push_back(r.simulatorNs);
        }
        const bench::Ratio r = bench::spreadOf(ratios);
        met = r.median <= 1.2;
        std::printf("round trip: simulator %.1f us, minimal server %.1f us (medians of the repetitions' medians), "
                    "%s (target <= 1.20: %s)\n",
                    bench::spreadOf(simulatorNs).median / 1e3, bench::spreadOf(minimalNs).median / 1e3,
                    bench::describe(r).c_str(), bench::verdict(met));
    } else {
        std::printf("round trip: not measured\n");
    }
    for (const int server : {0, 1}) {
        const char* name = server ? "simulator" : "minimal server";
        const auto& runs = throughputRuns[server];
        if (runs.empty()) {
            std::printf("throughput, %s: not measured\n", name);
            met = false;
            continue;
        }
        for (std::size_t g = 0; g < ClientCounts.size(); ++g) {
            std::vector<double> v;
            for (const auto& run : runs)
                v.push_back(run[g]);
            const bench::Ratio s = bench::spreadOf(v);
            std::printf("throughput, %s, %2d clients: %.0f requests/s (median of %zu repetitions; quartiles "
                        "%.0f-%.0f, range %.0f-%.0f)\n",
                        name, ClientCounts[g], s.median, s.n, s.q1, s.q3, s.min, s.max);
        }
        std::vector<double> ratios;
        for (const auto& run : runs)
            ratios.push_back(run[2] / run[1]);
        const bench::Ratio r = bench::spreadOf(ratios);
        const bool ok = r.median >= 0.9;
        if (server == 1)
            met = met && ok;
        std::printf("throughput, %s, 64 clients against 8: %s%s\n", name, bench::describe(r).c_str(),
                    server == 1 ? (ok ? " (target >= 0.90: met)" : " (target >= 0.90: missed)") : "");
    }
    printServerCalls("minimal server", 0, minimalCalls, 10'000);
    printServerCalls("simulator", 1, simCalls, 10'000);
    simulator().stop();
    benchmark::Shutdown();
    return met ? 0 : 1;
}
