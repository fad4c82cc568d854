// The simulator's own cost per request, against the least a server can do
// with the same frames, measured in the same run: a minimal loopback server
// that reads a fixed-size request (12 bytes, a read of the process image)
// and writes a fixed-size answer (47 bytes) with its transaction id, one
// thread per connection like the simulator. Both are driven by the same raw
// client, so the ratio shows only what the simulator adds. Prints the round
// trip against the minimal server's (target <= 1.2), the throughput with
// 1, 8 and 64 clients at once for both (target for the simulator: 64
// clients at least 0.9 of 8), and the system calls the server makes per
// request on its client thread (bench/SyscallCount.h).
#include "bench/BenchSupport.h"
#include "bench/SyscallCount.h"
#include "device/RegisterMap.h"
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
        std::array<std::uint8_t, AnswerLength> answer{0, 0, 0, 0, 0, AnswerLength - 6, regmap::UnitId, 4,
                                                       2 * regmap::ImageCount};
        std::uint8_t req[RequestLength];
        while (readExact(c.fd, req, RequestLength)) {
            answer[0] = req[0];
            answer[1] = req[1];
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
        const std::uint8_t req[RequestLength] = {std::uint8_t(tid_ >> 8), std::uint8_t(tid_), 0, 0, 0, 6,
                                                 regmap::UnitId, 4, 0, 0, 0, regmap::ImageCount};
        std::uint8_t answer[AnswerLength];
        return sendAll(fd_, req, sizeof req) && readExact(fd_, answer, sizeof answer) &&
               answer[0] == req[0] && answer[1] == req[1];
    }

private:
    int fd_;
    std::uint16_t tid_ = 0;
};

// Arg: 0 the minimal server, 1 the simulator.
void BM_RoundTrip(benchmark::State& state) {
    Client c(portOf(int(state.range(0))));
    if (!c.ok()) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state)
        if (!c.roundTrip()) {
            state.SkipWithError("no answer");
            break;
        }
}

// Args: server, clients. Each iteration, every client makes its share of
// 512 round trips on its own connection and thread, all at once; the
// time per iteration is that of 512 requests.
constexpr int RequestsPerIteration = 512;

void BM_Throughput(benchmark::State& state) {
    const std::uint16_t port = portOf(int(state.range(0)));
    const int clients = int(state.range(1));
    const int each = RequestsPerIteration / clients;
    std::atomic<bool> running{true}, failed{false};
    std::barrier sync(clients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            Client c(port);
            if (!c.ok())
                failed = true;
            for (;;) {
                sync.arrive_and_wait();  // start of an iteration, or the end
                if (!running)
                    return;
                for (int k = 0; k < each && !failed; ++k)
                    if (!c.roundTrip())
                        failed = true;
                sync.arrive_and_wait();
            }
        });
    for (auto _ : state) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    }
    running = false;
    sync.arrive_and_wait();
    for (auto& t : threads)
        t.join();
    if (failed)
        state.SkipWithError("a client failed");
    state.SetItemsProcessed(state.iterations() * each * clients);
}

BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Throughput)
    ->ArgsProduct({{0, 1}, {1, 8, 64}})
    ->UseRealTime()
    ->MinTime(0.3)
    ->Unit(benchmark::kMillisecond);

struct Spread {
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
    std::size_t n = 0;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        const double pos = q * double(v.size() - 1);
        const std::size_t lo = std::size_t(pos), hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
    };
    return {at(0.5), at(0.25), at(0.75), v.front(), v.back(), v.size()};
}

// Requests per second of each repetition of BM_Throughput/<server>/<clients>.
std::vector<double> perSecond(const bench::Collecting& r, int server, int clients) {
    const auto it = r.samples.find("BM_Throughput/" + std::to_string(server) + "/" + std::to_string(clients));
    std::vector<double> out;
    if (it != r.samples.end())
        for (const double ns : it->second)
            out.push_back(RequestsPerIteration / (ns / 1e9));
    return out;
}

// The server's calls per request over n round trips on one fresh connection.
void printServerCalls(const char* label, int server, ServerCalls& calls, int n) {
    calls.reset();
    {
        Client c(portOf(server));
        for (int i = 0; i < n; ++i)
            if (!c.ok() || !c.roundTrip()) {
                std::printf("%s: system calls not measured (no answer)\n", label);
                return;
            }
    }
    if (server == 0)
        minimal().settle();
    else
        for (int i = 0; i < 2000 && simulator().connections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    bench::printAgainstBaseline(reporter, "round trip: simulator", "BM_RoundTrip/1", "minimal server",
                                "BM_RoundTrip/0", 1.2);
    const auto roundTrip = bench::ratio(reporter, "BM_RoundTrip/1", "BM_RoundTrip/0");
    bool met = roundTrip && roundTrip->median <= 1.2;
    for (const int server : {0, 1}) {
        const char* name = server ? "simulator" : "minimal server";
        for (const int clients : {1, 8, 64}) {
            const auto v = perSecond(reporter, server, clients);
            if (v.empty()) {
                std::printf("throughput, %s, %d clients: not measured\n", name, clients);
                continue;
            }
            const Spread s = spread(v);
            std::printf("throughput, %s, %2d clients: %.0f requests/s (median of %zu repetitions; quartiles "
                        "%.0f-%.0f, range %.0f-%.0f)\n",
                        name, clients, s.median, s.n, s.q1, s.q3, s.min, s.max);
        }
        const auto at8 = perSecond(reporter, server, 8), at64 = perSecond(reporter, server, 64);
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(at8.size(), at64.size()); ++i)
            ratios.push_back(at64[i] / at8[i]);
        if (ratios.empty()) {
            met = met && server == 0;
            continue;
        }
        const Spread s = spread(ratios);
        const bool ok = s.median >= 0.9;
        if (server == 1)
            met = met && ok;
        std::printf("throughput, %s, 64 clients against 8: ratio %.3f (median of %zu paired repetitions; quartiles "
                    "%.3f-%.3f, range %.3f-%.3f)%s\n",
                    name, s.median, s.n, s.q1, s.q3, s.min, s.max,
                    server == 1 ? (ok ? " (target >= 0.90: met)" : " (target >= 0.90: missed)") : "");
    }
    printServerCalls("minimal server", 0, minimalCalls, 10'000);
    printServerCalls("simulator", 1, simCalls, 10'000);
    simulator().stop();
    benchmark::Shutdown();
    return met ? 0 : 1;
}
