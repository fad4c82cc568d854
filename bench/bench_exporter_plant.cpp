// talvex28-exporter holding a whole plant, the programs themselves on
// loopback: talvex28-unitsim --units N serves the plant, the exporter runs as
// its own process (its CPU, threads and memory read from /proc), and the
// scrapers are keep-alive HTTP connections on one event loop here, one per
// target as Prometheus holds them. Each phase prints its figures and its
// verdict; the program exits 1 when any target is missed.
//
//  floor     CPU per warm /probe over HTTP against minimal servers that send
//            the same bytes after one Modbus round trip to the unit the
//            target names: targets probed over the connection that first
//            probed them, shared over a few kept connections as Prometheus
//            spreads a job, and over connections opened afresh
//            (interleaved rounds, the median ratio with its spread): at
//            most 2 x the epoll floor in each; the blocking floor, a thread
//            per connection, for information.
//  idle      1000 idle connections held: /metrics and a probe each answered
//            within 0.2 s.
//  slow      the first probe of a unit answering each request after 1.2 s,
//            scrape timeout 2 s: answered within 1.9 s.
//  silent    300 units, 200 of them silent, scrape timeout 4 s: every scrape
//            answered, healthy p99 under 0.25 s, silent units up 0 within 4 s.
//  nofile    the exporter started with a soft limit of 128 open files: 300
//            live units probed twice at once, all up.
//  kept      --max-targets 150, 200 units scraped round after round: at most
//            50 new connections a round after the first.
//  plant     2000 units, 500 hung, each scraped once per 15 s: healthy p99,
//            the exporter's threads, resident memory and CPU per probe.
//  Threads at most the cores + 8 in every phase.
//
// --quick shortens the plant phase to 500 units (125 hung) and two rounds;
// --soak=MINUTES adds a run of 2 x --max-targets units scraped every second
// for that long, its resident memory sampled each minute.

#include "bench/BenchSupport.h"
#include "bench/ChildProcess.h"
#include "modbus/RegisterMap.h"
#include "exporter/Asio.h"
#include "exporter/ExporterServer.h"
#include "modbus/Answer.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace talvex;
using talvex::exporter::ErrorCode;
using talvex::exporter::tcp;
namespace asio = talvex::exporter::asio;
namespace http = talvex::exporter::http;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

const int Cores = int(std::max(1u, std::thread::hardware_concurrency()));
const int MaxThreads = Cores + 8;
bool allMet = true;

void judge(bool met) { allMet = allMet && met; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

using Child = talvex::bench::ChildProcess;
using talvex::bench::statusField;

// CPU seconds of a process so far, all its threads: the scheduler's
// nanoseconds on a CPU (/proc/PID/task/TID/schedstat), not the 10 ms ticks
// of /proc/PID/stat, which a few thousand probes barely fill.
double cpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double ns = 0;
    if (DIR* d = opendir(tasks.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
            double onCpu = 0;
            if (stat >> onCpu)
                ns += onCpu;
        }
        closedir(d);
    }
    return ns / 1e9;
}

struct Plant {
    std::unique_ptr<Child> child;
    int firstPort = 0;
};

// talvex28-unitsim --units N on a free block of ports.
Plant startPlant(int units, const std::vector<std::string>& more, const std::string& errFile) {
    std::vector<std::string> args = {TALVEX28_UNITSIM_PATH, "--listen=127.0.0.1", "--port=0",
                                     "--units=" + std::to_string(units), "--idle-timeout=0"};
    args.insert(args.end(), more.begin(), more.end());
    Plant p;
    p.child = std::make_unique<Child>(args, errFile);
    const std::string line = p.child->firstLine();
    const std::size_t colon = line.rfind(':');
    if (colon != std::string::npos)
        p.firstPort = std::atoi(line.c_str() + colon + 1);
    return p;
}

struct Exporter {
    std::unique_ptr<Child> child;
    int port = 0;
};

Exporter startExporter(const std::vector<std::string>& more, const std::string& wrapper = {}) {
    std::vector<std::string> args;
    if (!wrapper.empty()) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;)
            args.push_back(w);
    }
    // TALVEX28_BENCH_EXPORTER: another build's exporter, to compare with.
    const char* other = std::getenv("TALVEX28_BENCH_EXPORTER");
    args.insert(args.end(), {other && *other ? other : TALVEX28_EXPORTER_PATH, "--listen", "127.0.0.1:0", "--log-level",
                             "warning"});
    args.insert(args.end(), more.begin(), more.end());
    Exporter e;
    e.child = std::make_unique<Child>(args, "/dev/null");
    const std::string line = e.child->firstLine();
    const std::size_t colon = line.rfind(':');
    if (colon != std::string::npos)
        e.port = std::atoi(line.c_str() + colon + 1);
    return e;
}

std::string probePath(int port) { return "/probe?target=127.0.0.1:" + std::to_string(port); }

// Keep-alive scrapers on one event loop: scraper i asks for its path at
// start + offset_i + k x period, k = 0 .. rounds - 1, with the scrape
// timeout header Prometheus sends.
struct Scrape {
    int scraper = 0;
    int round = 0;
    double seconds = 0;  // request sent to answer read
    int status = 0;      // 0: no answer
    bool up = false;
};

class Scrapers {
public:
    Scrapers(int port, std::vector<std::string> paths, double scrapeTimeout)
        : port_(port), scrapeTimeout_(scrapeTimeout) {
        for (std::string& p : paths)
            one_.push_back(std::make_unique<One>(io_, std::move(p)));
    }

    // Runs the rounds; `sample` is called every 0.25 s meanwhile.
    std::vector<Scrape> run(int rounds, double period, const std::function<void()>& sample) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < one_.size(); ++i) {
            const double offset = period * double(i) / double(one_.size());
            for (int r = 0; r < rounds; ++r)
                schedule(int(i), r, start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(offset + r * period)));
        }
        asio::steady_timer sampler(io_);
        std::function<void()> tick = [&] {
            if (sample)
                sample();
            sampler.expires_after(std::chrono::milliseconds(250));
            sampler.async_wait([&](const ErrorCode& ec) {
                if (!ec && pending_ > 0)
                    tick();
            });
        };
        tick();
        io_.run();
        io_.restart();
        return std::move(done_);
    }

private:
    struct One {
        One(asio::io_context& io, std::string p) : socket(io), path(std::move(p)), timer(io) {}
        tcp::socket socket;
        std::string path;
        asio::steady_timer timer;
        beast::flat_buffer buffer;
        std::optional<http::response_parser<http::string_body>> parser;
        std::string request;
        bool connected = false;
        std::vector<std::pair<int, Clock::time_point>> queue;  // rounds due, in order
        bool busy = false;
    };

    void schedule(int i, int round, Clock::time_point at) {
        ++pending_;
        auto timer = std::make_shared<asio::steady_timer>(io_, at);
        timer->async_wait([this, i, round, timer](const ErrorCode&) { due(i, round); });
    }

    void due(int i, int round) {
        One& o = *one_[std::size_t(i)];
        o.queue.emplace_back(round, Clock::now());
        if (!o.busy)
            next(i);
    }

    void next(int i) {
        One& o = *one_[std::size_t(i)];
        if (o.queue.empty()) {
            o.busy = false;
            return;
        }
        o.busy = true;
        if (!o.connected) {
            o.socket = tcp::socket(io_);
            o.socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::uint16_t(port_)),
                                   [this, i](const ErrorCode& ec) {
                                       One& c = *one_[std::size_t(i)];
                                       if (ec)
                                           return finish(i, 0, false);
                                       c.connected = true;
                                       ErrorCode ignored;
                                       c.socket.set_option(tcp::no_delay(true), ignored);
                                       send(i);
                                   });
            return;
        }
        send(i);
    }

    void send(int i) {
        One& o = *one_[std::size_t(i)];
        char timeout[32];
        std::snprintf(timeout, sizeof timeout, "%g", scrapeTimeout_);
        o.request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Prometheus/2.42.0\r\n"
                    "Accept: text/plain;version=0.0.4\r\nX-Prometheus-Scrape-Timeout-Seconds: " +
                    std::string(timeout) + "\r\n\r\n";
        o.parser.emplace();
        o.parser->body_limit(1 << 20);
        asio::async_write(o.socket, asio::buffer(o.request), [this, i](const ErrorCode& ec, std::size_t) {
            One& c = *one_[std::size_t(i)];
            if (ec)
                return finish(i, 0, false);
            http::async_read(c.socket, c.buffer, *c.parser, [this, i](const ErrorCode& e, std::size_t) {
                One& d = *one_[std::size_t(i)];
                if (e)
                    return finish(i, 0, false);
                const auto& res = d.parser->get();
                finish(i, int(res.result_int()), res.body().find("\ntalvex28_up 1\n") != std::string::npos);
            });
        });
    }

    void finish(int i, int status, bool up) {
        One& o = *one_[std::size_t(i)];
        if (status == 0) {
            ErrorCode ignored;
            o.socket.close(ignored);
            o.connected = false;
        }
        const auto [round, since] = o.queue.front();
        o.queue.erase(o.queue.begin());
        done_.push_back({i, round, seconds(Clock::now() - since), status, up});
        --pending_;
        next(i);
    }

    asio::io_context io_{1};
    int port_;
    double scrapeTimeout_;
    std::vector<std::unique_ptr<One>> one_;
    std::vector<Scrape> done_;
    int pending_ = 0;
};

struct Watch {
    pid_t pid;
    long maxThreads = 0, lastRssKiB = 0;
    void operator()() {
        maxThreads = std::max(maxThreads, statusField(pid, "Threads"));
        lastRssKiB = statusField(pid, "VmRSS");
    }
};

bool threadsWithin(const char* phase, long threads) {
    const bool met = threads > 0 && threads <= MaxThreads;
    std::printf("  %s: the exporter's threads at most %ld (target <= cores + 8 = %d: %s)\n", phase, threads,
                MaxThreads, bench::verdict(met));
    judge(met);
    return met;
}

// One blocking keep-alive client, for the sequential phases.
class Client {
public:
    explicit Client(int port) : fd_(bench::connectTcpLoopback(std::uint16_t(port))) {}
    ~Client() {
        if (fd_ >= 0)
            close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The whole answer (head and body), empty on a failure.
    std::string get(const std::string& path, const std::string& more = {}) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
        if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return {};
        std::string in;
        std::size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
            if (!more_(in))
                return {};
        const std::size_t at = in.find("Content-Length: ");
        if (at == std::string::npos || at > headEnd)
            return {};
        const std::size_t length = std::stoul(in.substr(at + 16));
        while (in.size() < headEnd + 4 + length)
            if (!more_(in))
                return {};
        return in;
    }

private:
    bool more_(std::string& in) {
        char buf[16384];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, std::size_t(n));
        return true;
    }
    int fd_;
};

// The floors: the least a server can do for a warm probe, in a process of
// its own. For each request it makes one Modbus round trip (the image) on a
// link it keeps to the unit the target names, blocking, and writes `answer`
// (a probe's whole HTTP answer) in one send. `Blocking` reads each
// connection on a thread of its own (recv blocks: no readiness call at
// all); `Epoll` carries every connection on one thread waiting in
// epoll_wait, as a server that holds thousands of them must. The exporter
// pays the epoll floor's readiness wait and more: it never blocks on a unit.
enum class FloorKind { Blocking, Epoll };

const char* floorName(FloorKind k) { return k == FloorKind::Blocking ? "blocking" : "epoll"; }

struct FloorLinks {
    struct Link {
        int fd = -1;
        std::uint16_t tid = 0;
        std::mutex busy;
    };
    std::mutex m;
    std::map<int, std::unique_ptr<Link>> byPort;

    Link& of(int port) {
        const std::lock_guard lock(m);
        std::unique_ptr<Link>& l = byPort[port];
        if (!l) {
            l = std::make_unique<Link>();
            l->fd = bench::connectTcpLoopback(std::uint16_t(port));
        }
        return *l;
    }

    // The image read once on the unit's link; false when the link failed.
    bool roundTrip(int port) {
        static const ModbusRequest image =
            ModbusRequest::readInputRegisters(regmap::UnitId, regmap::ImageFirst, regmap::ImageCount);
        Link& l = of(port);
        const std::lock_guard lock(l.busy);
        const std::vector<std::uint8_t> frame = requestFrame(image, ++l.tid);
        if (::send(l.fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            return false;
        std::uint8_t got[512];
        std::size_t have = 0, want = 0;
        while (want == 0 || have < want) {
            const ssize_t n = recv(l.fd, got + have, sizeof got - have, 0);
            if (n <= 0)
                return false;
            have += std::size_t(n);
            want = answerSize(image, std::span<const std::uint8_t>(got, have));
        }
        return true;
    }
};

// The unit port a request's target names ("target=127.0.0.1:PORT"), 0 if none.
int targetPort(const std::string& head) {
    const std::size_t at = head.find("target=127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(head.c_str() + at + 17);
}

// Answers every whole request in `in`; false when a unit's link failed.
bool floorAnswer(FloorLinks& links, int c, std::string& in, const std::string& answer) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        const int port = targetPort(in.substr(0, end));
        in.erase(0, end + 4);
        if (port == 0 || !links.roundTrip(port))
            return false;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    return true;
}

[[noreturn]] void serveBlocking(int listener, const std::string& answer) {
    FloorLinks links;
    // Workers outlive their connections: an ended thread's CPU time leaves
    // /proc/PID/task with it.
    std::mutex m;
    std::condition_variable wake;
    std::deque<int> accepted;
    int idle = 0;
    const auto work = [&] {
        for (;;) {
            std::unique_lock lock(m);
            ++idle;
            wake.wait(lock, [&] { return !accepted.empty(); });
            --idle;
            const int c = accepted.front();
            accepted.pop_front();
            lock.unlock();
            std::string in;
            char buf[4096];
            for (;;) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.append(buf, std::size_t(n));
                if (!floorAnswer(links, c, in, answer))
                    _exit(1);
            }
            close(c);
        }
    };
    for (;;) {
        const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            _exit(1);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::lock_guard lock(m);
        accepted.push_back(c);
        if (idle < int(accepted.size()))
            std::thread(work).detach();
        wake.notify_one();
    }
}

[[noreturn]] void serveEpoll(int listener, const std::string& answer) {
    FloorLinks links;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::map<int, std::string> pending;
    epoll_event ready[64];
    char buf[4096];
    for (;;) {
        const int n = epoll_wait(ep, ready, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event cev{};
                cev.events = EPOLLIN;
                cev.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                pending.erase(fd);
                continue;
            }
            std::string& in = pending[fd];
            in.append(buf, std::size_t(got));
            if (!floorAnswer(links, fd, in, answer))
                _exit(1);
        }
    }
}

pid_t startFloorServer(FloorKind kind, const std::string& answer, int& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return -1;
    port = ntohs(a.sin_port);
    const pid_t pid = fork();
    if (pid != 0) {
        close(listener);
        return pid;
    }
    if (kind == FloorKind::Blocking)
        serveBlocking(listener, answer);
    serveEpoll(listener, answer);
}

// How a scraper spreads warm probes over its connections: request k goes
// over connection k % connections to unit units[k % units]. Connections are
// kept, or opened afresh every `reopenEvery` requests.
struct Arrangement {
    const char* name;
    const char* what;
    std::vector<int> unitPorts;
    int connections;
    int reopenEvery;  // 0: kept
};

// One server's side of an arrangement: its connections, kept between batches.
class Scraping {
public:
    Scraping(const Arrangement& a, int port) : a_(a), port_(port) { reopen(); }

    // `requests` warm probes; false on a failed one.
    bool batch(int requests) {
        for (int i = 0; i < requests; ++i, ++k_) {
            if (a_.reopenEvery > 0 && k_ > 0 && k_ % a_.reopenEvery == 0)
                reopen();
            Client& c = *clients_[std::size_t(k_ % a_.connections)];
            const int unit = a_.unitPorts[std::size_t(k_ % a_.unitPorts.size())];
            if (c.get(probePath(unit)).find("\ntalvex28_up 1\n") == std::string::npos)
                return false;
        }
        return true;
    }

private:
    void reopen() {
        clients_.clear();
        for (int i = 0; i < a_.connections; ++i)
            clients_.push_back(std::make_unique<Client>(port_));
    }
    const Arrangement& a_;
    int port_;
    std::vector<std::unique_ptr<Client>> clients_;
    long k_ = 0;
};

void floorPhase(const Plant& plant) {
    std::printf("floor: CPU per warm /probe against minimal servers sending the same bytes after one Modbus "
                "round trip\n");
    const auto ports = [&](int first, int count) {
        std::vector<int> v;
        for (int i = 0; i < count; ++i)
            v.push_back(plant.firstPort + first + i);
        return v;
    };
    // Disjoint units, so that where one arrangement's targets live never
    // depends on another's. 8 targets over 3 connections: every target is
    // probed over every connection, as Prometheus spreads a job's targets.
    const std::vector<Arrangement> arrangements = {
        {"first", "one target over the one connection that first probed it", ports(1, 1), 1, 0},
        {"shared", "8 targets over 3 kept connections, each target over all three", ports(2, 8), 3, 0},
        {"reopened", "4 targets, one connection each, opened afresh every 100 probes", ports(10, 4), 4, 100},
    };
    Exporter e = startExporter({});
    const std::string sample = Client(e.port).get(probePath(plant.firstPort));
    if (sample.find("\ntalvex28_up 1\n") == std::string::npos) {
        std::printf("  not measured: the probe failed\n");
        judge(false);
        return;
    }
    const std::vector<FloorKind> kinds = {FloorKind::Blocking, FloorKind::Epoll};
    std::vector<pid_t> floors;
    std::vector<int> floorPorts;
    for (FloorKind k : kinds) {
        int p = 0;
        floors.push_back(startFloorServer(k, sample, p));
        floorPorts.push_back(p);
    }
    // Server 0 the exporter, then the floors.
    std::vector<pid_t> pids = {e.child->pid()};
    pids.insert(pids.end(), floors.begin(), floors.end());
    std::vector<int> serverPorts = {e.port};
    serverPorts.insert(serverPorts.end(), floorPorts.begin(), floorPorts.end());
    std::vector<std::vector<std::unique_ptr<Scraping>>> scraping(arrangements.size());
    bool ok = true;
    for (std::size_t a = 0; a < arrangements.size() && ok; ++a)
        for (std::size_t s = 0; s < serverPorts.size() && ok; ++s) {
            scraping[a].push_back(std::make_unique<Scraping>(arrangements[a], serverPorts[s]));
            // Every target's link opened, and with `first` its target's home.
            ok = scraping[a].back()->batch(int(arrangements[a].unitPorts.size() * arrangements[a].connections));
        }
    // Each round takes the arrangements in a random order, and each
    // arrangement its three servers back to back in a random order, so that
    // a ratio's two batches share the machine's moment.
    constexpr int Rounds = 15, Requests = 800;
    // us per probe: [arrangement][server][round]
    std::vector<std::vector<std::vector<double>>> us(arrangements.size(),
                                                     std::vector<std::vector<double>>(serverPorts.size()));
    std::mt19937 shuffle(20270103);
    std::vector<std::size_t> arrangementOrder(arrangements.size()), serverOrder(serverPorts.size());
    std::iota(arrangementOrder.begin(), arrangementOrder.end(), 0);
    std::iota(serverOrder.begin(), serverOrder.end(), 0);
    for (int r = 0; r < Rounds && ok; ++r) {
        std::shuffle(arrangementOrder.begin(), arrangementOrder.end(), shuffle);
        for (std::size_t a : arrangementOrder) {
            std::shuffle(serverOrder.begin(), serverOrder.end(), shuffle);
            for (std::size_t s : serverOrder) {
                const double c0 = cpuSeconds(pids[s]);
                ok = ok && scraping[a][s]->batch(Requests);
                us[a][s].push_back((cpuSeconds(pids[s]) - c0) / Requests * 1e6);
            }
        }
    }
    scraping.clear();
    for (pid_t f : floors) {
        kill(f, SIGTERM);
        waitpid(f, nullptr, 0);
    }
    if (!ok) {
        std::printf("  not measured: a request failed\n");
        judge(false);
        return;
    }
    for (std::size_t a = 0; a < arrangements.size(); ++a) {
        std::printf("  %s: %s\n", arrangements[a].name, arrangements[a].what);
        for (std::size_t f = 0; f < kinds.size(); ++f) {
            std::vector<double> ratios;
            for (int r = 0; r < Rounds; ++r)
                ratios.push_back(us[a][f + 1][std::size_t(r)] > 0 ? us[a][0][std::size_t(r)] / us[a][f + 1][std::size_t(r)] : 99);
            const bench::Ratio ratio = bench::spreadOf(ratios);
            // The verdict is against the epoll floor; the blocking one for information.
            const bool judged = kinds[f] == FloorKind::Epoll;
            const bool met = ratio.median <= 2.0;
            std::printf("    exporter %.1f us CPU per warm probe, %s floor %.1f us (medians of %d rounds of %d);"
                        "%s%s%s%s\n",
                        bench::spreadOf(us[a][0]).median, floorName(kinds[f]), bench::spreadOf(us[a][f + 1]).median,
                        Rounds, Requests, bench::describe(ratio).c_str(), judged ? " (target <= 2: " : "",
                        judged ? bench::verdict(met) : "", judged ? ")" : "");
            if (judged)
                judge(met);
        }
    }
}

void idlePhase(const Plant& plant) {
    std::printf("idle: 1000 idle keep-alive connections held\n");
    Exporter e = startExporter({});
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i)
        idle.push_back(bench::connectTcpLoopback(std::uint16_t(e.port)));
    const bool allOpen = std::all_of(idle.begin(), idle.end(), [](int fd) { return fd >= 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> metrics, probes;
    bool ok = allOpen;
    for (int i = 0; i < 10 && ok; ++i) {
        auto t0 = Clock::now();
        ok = Client(e.port).get("/metrics").find("200 OK") != std::string::npos;
        metrics.push_back(seconds(Clock::now() - t0));
        t0 = Clock::now();
        ok = ok && Client(e.port).get(probePath(plant.firstPort)).find("\ntalvex28_up 1\n") != std::string::npos;
        probes.push_back(seconds(Clock::now() - t0));
    }
    const long threads = statusField(e.child->pid(), "Threads");
    const long connections = long(idle.size());
    for (int fd : idle)
        if (fd >= 0)
            close(fd);
    const double worst = std::max(percentile(metrics, 1), percentile(probes, 1));
    const bool met = ok && worst < 0.2;
    std::printf("  %ld held; /metrics slowest %.4f s, probe slowest %.4f s of 10 each (target < 0.2 s: %s)\n",
                connections, percentile(metrics, 1), percentile(probes, 1), bench::verdict(met));
    judge(met);
    threadsWithin("idle", threads);
}

void slowPhase() {
    std::printf("slow: first probe of a unit answering each request after 1.2 s, scrape timeout 2 s\n");
    Plant slow = startPlant(1, {"--delay-ms=1200"}, "/dev/null");
    Exporter e = startExporter({});
    const auto t0 = Clock::now();
    const std::string answer = Client(e.port).get(probePath(slow.firstPort), "X-Prometheus-Scrape-Timeout-Seconds: 2\r\n");
    const double took = seconds(Clock::now() - t0);
    const bool timeout = answer.find("talvex28_probe_result{result=\"timeout\"} 1") != std::string::npos;
    const bool met = !answer.empty() && took < 1.9;
    std::printf("  answered in %.3f s with %s (target < 1.9 s: %s)\n", took,
                timeout ? "talvex28_up 0, result timeout" : "another result", bench::verdict(met));
    judge(met);
}

void silentPhase() {
    std::printf("silent: 300 units, 200 silent, one keep-alive connection per target, scrape timeout 4 s\n");
    Plant p = startPlant(300, {"--hang-units=101-300"}, "/dev/null");
    Exporter e = startExporter({});
    std::vector<std::string> paths;
    for (int k = 0; k < 300; ++k)
        paths.push_back(probePath(p.firstPort + k));
    Scrapers s(e.port, paths, 4);
    Watch w{e.child->pid()};
    const std::vector<Scrape> done = s.run(3, 5.0, [&] { w(); });
    std::vector<double> healthy;
    double silentWorst = 0;
    int unanswered = 0, silentUp = 0, healthyDown = 0;
    for (const Scrape& x : done) {
        unanswered += x.status != 200;
        if (x.scraper < 100) {
            healthy.push_back(x.seconds);
            healthyDown += !x.up;
        } else {
            silentWorst = std::max(silentWorst, x.seconds);
            silentUp += x.up;
        }
    }
    const double p99 = percentile(healthy, 0.99);
    const bool met = unanswered == 0 && healthyDown == 0 && silentUp == 0 && p99 < 0.25 && silentWorst < 4.0;
    std::printf("  %zu scrapes, %d unanswered; healthy p99 %.4f s, %d not up; silent slowest %.3f s, %d up "
                "(targets: all answered, p99 < 0.25 s, silent up 0 within 4 s: %s)\n",
                done.size(), unanswered, p99, healthyDown, silentWorst, silentUp, bench::verdict(met));
    judge(met);
    threadsWithin("silent", w.maxThreads);
}

void nofilePhase() {
    std::printf("nofile: the exporter started with a soft limit of 128 open files\n");
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    Plant p = startPlant(300, {}, "/dev/null");
    Exporter e = startExporter({}, "prlimit --nofile=128:" + std::to_string(limit.rlim_max));
    if (e.port == 0) {
        std::printf("  not measured: prlimit (util-linux) did not start the exporter\n");
        judge(false);
        return;
    }
    std::vector<std::string> paths;
    for (int k = 0; k < 300; ++k)
        paths.push_back(probePath(p.firstPort + k));
    Scrapers s(e.port, paths, 10);
    Watch w{e.child->pid()};
    const std::vector<Scrape> done = s.run(2, 0.5, [&] { w(); });
    const long up = std::count_if(done.begin(), done.end(), [](const Scrape& x) { return x.up; });
    const bool met = up == 600;
    std::printf("  %ld of 600 probes up (target all: %s)\n", up, bench::verdict(met));
    judge(met);
    threadsWithin("nofile", w.maxThreads);
}

int connectionsLogged(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.find("connection from") != std::string::npos;
    return n;
}

void keptPhase() {
    std::printf("kept: --max-targets 150, 200 units scraped round after round\n");
    const std::string log = "/tmp/bench_exporter_plant_kept." + std::to_string(getpid()) + ".log";
    Plant p = startPlant(200, {"--verbose"}, log);
    Exporter e = startExporter({"--max-targets", "150"});
    std::vector<std::string> paths;
    for (int k = 0; k < 200; ++k)
        paths.push_back(probePath(p.firstPort + k));
    Scrapers s(e.port, paths, 10);
    std::vector<int> perRound;
    int before = 0;
    Watch w{e.child->pid()};
    for (int round = 0; round < 5; ++round) {
        const std::vector<Scrape> done = s.run(1, 1.0, [&] { w(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the log written
        const int now = connectionsLogged(log);
        perRound.push_back(now - before);
        before = now;
        if (std::any_of(done.begin(), done.end(), [](const Scrape& x) { return !x.up; }))
            std::printf("  round %d: a unit was not up\n", round + 1);
    }
    std::remove(log.c_str());
    const int worst = *std::max_element(perRound.begin() + 1, perRound.end());
    const bool met = worst <= 50;
    std::string rounds;
    for (int n : perRound)
        rounds += (rounds.empty() ? "" : ", ") + std::to_string(n);
    std::printf("  new connections per round: %s (target <= 50 after the first: %s)\n", rounds.c_str(),
                bench::verdict(met));
    judge(met);
    threadsWithin("kept", w.maxThreads);
}

void plantPhase(int units, int hung, int rounds) {
    std::printf("plant: %d units, %d hung, each scraped once per 15 s over keep-alive, %d rounds\n", units, hung,
                rounds);
    Plant p = startPlant(units, {"--hang-units=" + std::to_string(units - hung + 1) + "-" + std::to_string(units)},
                         "/dev/null");
    Exporter e = startExporter({"--max-targets", std::to_string(2 * units)});
    std::vector<std::string> paths;
    for (int k = 0; k < units; ++k)
        paths.push_back(probePath(p.firstPort + k));
    Scrapers s(e.port, paths, 10);
    Watch w{e.child->pid()};
    // The first round opens every connection and link; CPU is counted over
    // the rounds after it.
    std::vector<Scrape> done = s.run(1, 15.0, [&] { w(); });
    const double c0 = cpuSeconds(e.child->pid());
    const std::vector<Scrape> warm = s.run(rounds - 1, 15.0, [&] { w(); });
    const double cpu = cpuSeconds(e.child->pid()) - c0;
    done.insert(done.end(), warm.begin(), warm.end());
    std::vector<double> healthy;
    int unanswered = 0, healthyDown = 0, hungUp = 0;
    for (const Scrape& x : done) {
        unanswered += x.status != 200;
        if (x.scraper < units - hung) {
            healthy.push_back(x.seconds);
            healthyDown += !x.up;
        } else {
            hungUp += x.up;
        }
    }
    const bool met = unanswered == 0 && healthyDown == 0 && hungUp == 0;
    std::printf("  %zu scrapes, %d unanswered, %d healthy not up, %d hung up (%s); healthy p50 %.4f s, p99 %.4f s, "
                "max %.4f s\n",
                done.size(), unanswered, healthyDown, hungUp, bench::verdict(met), percentile(healthy, 0.5),
                percentile(healthy, 0.99), percentile(healthy, 1));
    std::printf("  CPU %.1f us per probe after the first round (%.2f s for %zu, hung ones included), resident "
                "%.1f MB at the end\n",
                cpu / double(warm.size()) * 1e6, cpu, warm.size(), double(w.lastRssKiB) / 1024);
    judge(met);
    threadsWithin("plant", w.maxThreads);
}

void soakPhase(int minutes) {
    constexpr int MaxTargets = 100;
    std::printf("soak: %d units (2 x --max-targets %d) scraped every second for %d minutes\n", 2 * MaxTargets,
                MaxTargets, minutes);
    Plant p = startPlant(2 * MaxTargets, {}, "/dev/null");
    Exporter e = startExporter({"--max-targets", std::to_string(MaxTargets)});
    std::vector<std::string> paths;
    for (int k = 0; k < 2 * MaxTargets; ++k)
        paths.push_back(probePath(p.firstPort + k));
    Scrapers s(e.port, paths, 10);
    std::vector<long> rss;
    int failed = 0;
    for (int m = 0; m < minutes; ++m) {
        for (const Scrape& x : s.run(60, 1.0, {}))
            failed += !x.up;
        rss.push_back(statusField(e.child->pid(), "VmRSS"));
        std::printf("  minute %d: resident %.1f MB\n", m + 1, double(rss.back()) / 1024);
        std::fflush(stdout);
    }
    if (rss.size() < 3)
        return;
    // Flat: the last minute within 5 % (and 1 MB) of the second.
    const double growth = double(rss.back() - rss[1]) / 1024;
    const bool met = failed == 0 && growth <= std::max(1.0, double(rss[1]) / 1024 * 0.05);
    std::printf("  resident %.1f MB after minute 2, %.1f MB at the end (%+.1f MB), %d probes not up (target flat: "
                "%s)\n",
                double(rss[1]) / 1024, double(rss.back()) / 1024, growth, failed, bench::verdict(met));
    judge(met);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int soak = 0;
    std::string only;  // --only=floor,idle: those phases alone
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a.rfind("--soak=", 0) == 0)
            soak = std::atoi(a.c_str() + 7);
        else if (a.rfind("--only=", 0) == 0)
            only = "," + a.substr(7) + ",";
    }
    const auto runs = [&](const char* phase) { return only.empty() || only.find("," + std::string(phase) + ",") != std::string::npos; };
    signal(SIGPIPE, SIG_IGN);
    exporter::raiseOpenFileLimit();
    std::printf("bench_exporter_plant: %d cores, threads allowed %d\n", Cores, MaxThreads);
    if (runs("floor") || runs("idle")) {
        Plant small = startPlant(14, {}, "/dev/null");
        if (small.firstPort == 0) {
            std::printf("the plant simulator did not start\n");
            return 1;
        }
        if (runs("floor"))
            floorPhase(small);
        if (runs("idle"))
            idlePhase(small);
    }
    if (runs("slow"))
        slowPhase();
    if (runs("silent"))
        silentPhase();
    if (runs("nofile"))
        nofilePhase();
    if (runs("kept"))
        keptPhase();
    if (runs("plant")) {
        if (quick)
            plantPhase(500, 125, 2);
        else
            plantPhase(2000, 500, 3);
    }
    if (soak > 0)
        soakPhase(soak);
    std::printf("%s\n", allMet ? "every target met" : "a target was missed");
    return allMet ? 0 : 1;
}
