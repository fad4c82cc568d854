#include "sim/PlantServer.h"

#include "modbus/RegisterMap.h"
#include "sim/ConnectionPolicy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace talvex {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string hostPart(const sockaddr* sa) {
    const std::string text = peerName(sa);
    return text.substr(0, text.rfind(':'));
}

void setPort(sockaddr_storage& sa, std::uint16_t port) {
    if (sa.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(sa).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6&>(sa).sin6_port = htons(port);
}

std::uint16_t portOf(const sockaddr_storage& sa) {
    return sa.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
}

// A listening socket on `addr`, or -1 with errno set.
int openListener(const sockaddr_storage& addr, socklen_t len) {
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// How many blocks of ports start() tries when asked for any free one, the
// first few from the kernel's pick, the others below the ephemeral range
// and above the ports of system services.
constexpr int FreeBlockAttempts = 64;
constexpr int KernelPicks = 4;
constexpr int LowestPort = 1024;

// The lowest of the kernel's ephemeral ports (Linux's default when unreadable).
int ephemeralLow() {
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1)
            low = 32768;
        std::fclose(f);
    }
    return low;
}

// The longest an event loop sleeps without looking at its idle connections.
constexpr milliseconds SweepInterval(200);
// Connections an event loop accepts from one listener before it looks at
// the others, so that one busy unit cannot starve them.
constexpr int AcceptBurst = 32;

// Whether the client of a connection just taken has closed it already with
// nothing sent: one that gave up while it waited in the backlog.
bool goneBeforeTaken(int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace

SimOptions plantUnitOptions(const SimOptions& base, int unit) {
    SimOptions o = base;
    for (int ch = 0; ch < 8; ++ch)
        if (!o.analog[std::size_t(ch)])
            o.analog[std::size_t(ch)] = ((unit - 1) % 2400 + 1) * 1000 + ch + 1;
    const SimOptions defaults;
    char text[32];
    if (o.info[2] == defaults.info[2]) {
        std::snprintf(text, sizeof text, "SIM%05d", unit);
        o.info[2] = text;
    }
    if (o.info[4] == defaults.info[4]) {
        std::snprintf(text, sizeof text, "02:00:00:%02X:%02X:%02X", (unit >> 16) & 0xFF, (unit >> 8) & 0xFF,
                      unit & 0xFF);
        o.info[4] = text;
    }
    // The slot holds 32 bytes: the given name gives way, never the number,
    // or every unit of a long name would read alike.
    const std::string suffix = ' ' + std::to_string(unit);
    std::string& name = o.info[5];
    const std::size_t room = std::size_t(regmap::InfoTextRegisters) * 2 - suffix.size();
    if (name.size() > room) {
        std::size_t n = room;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;  // not inside a UTF-8 sequence
        name.resize(n);
    }
    name += suffix;
    return o;
}

struct PlantServer::Impl {
    struct Unit {
        int number = 0;  // 1-based
        RegisterModel model;
        FaultInjector faults;
        int delayMs = 0;
        int listenFd = -1;
        std::uint16_t port = 0;
        int open = 0;  // connections now; its loop's thread only
        std::atomic<std::uint64_t> transactions{0};
    };

    struct Conn {
        std::uint64_t id = 0;
        int fd = -1;
        Unit* unit = nullptr;
        std::string peer;
        RequestBuffer in;
        std::vector<std::uint8_t> out;  // what is still to send
        std::size_t sent = 0;
        bool closeAfterSend = false;
        bool resetAfterSend = false;  // the close a reset, not a FIN
        int paceMs = 0;               // > 0: the answer a byte at a time, that many ms apart
        bool pacing = false;          // its next byte waits for its timer
        bool waiting = false;  // an answer waits for its timer
        SimReply reply;        // the waiting answer
        SteadyClock::time_point since;  // of the last complete request, or of the answer being sent
        std::uint32_t events = 0;
    };

    // An epoll datum: a unit's listener, or a connection by its id.
    static constexpr std::uint64_t ListenerTag = std::uint64_t(1) << 63;
    static constexpr std::uint64_t WakeTag = ListenerTag - 1;

    struct Loop {
        Impl* plant = nullptr;
        int epollFd = -1;
        int wakeFd = -1;  // an eventfd; stop() writes it
        std::unique_ptr<ConnectionPolicy> policy;  // the limits and the log as one unit has them
        // Listeners left alone until `restEnd` for want of descriptors.
        std::vector<Unit*> resting;
        SteadyClock::time_point restEnd;
        std::vector<Unit*> units;
        std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
        std::multimap<SteadyClock::time_point, std::uint64_t> timers;  // answers due, by connection
        std::uint64_t nextId = 1;
        std::thread thread;

        void run();
        void accept(Unit* u);
        void onReadable(Conn* c);
        void process(Conn* c);
        bool deliver(Conn* c, SimReply reply);
        bool flush(Conn* c);
        void closeConn(Conn* c, bool reset = false);
        void watchListener(Unit* u, std::uint32_t events);
        void want(Conn* c, std::uint32_t events);
        void sweep(SteadyClock::time_point now);
        void fireTimers(SteadyClock::time_point now);
    };

    PlantOptions opt;
    std::vector<std::unique_ptr<Unit>> units;
    std::vector<std::string> unitNames;  // "unit 3" for the log
    std::vector<std::unique_ptr<Loop>> loops;
    std::string addressText;
    bool running = false;
    std::atomic<int> openCount{0};
    std::atomic<std::uint64_t> refused{0};

    void openPorts();
    void closePorts();
};

void PlantServer::Impl::Loop::want(Conn* c, std::uint32_t events) {
    if (events == c->events)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c->id;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &ev);
    c->events = events;
}

void PlantServer::Impl::Loop::closeConn(Conn* c, bool reset) {
    policy->closed(c->peer, plant->unitNames[std::size_t(c->unit->number - 1)]);
    epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    if (reset) {
        // With a zero linger time close sends a reset, not a FIN.
        const linger abort{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(c->fd);
    --c->unit->open;
    --plant->openCount;
    conns.erase(c->id);  // c is gone
}

void PlantServer::Impl::Loop::watchListener(Unit* u, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = ListenerTag | std::uint64_t(u->listenFd);
    epoll_ctl(epollFd, EPOLL_CTL_MOD, u->listenFd, &ev);
}

void PlantServer::Impl::Loop::accept(Unit* u) {
    const std::string& unitName = plant->unitNames[std::size_t(u->number - 1)];
    for (int i = 0; i < AcceptBurst; ++i) {
        std::string peer;
        bool rest = false;
        const int fd = policy->accept(u->listenFd, SOCK_NONBLOCK | SOCK_CLOEXEC, &peer, &rest, unitName);
        if (fd < 0) {
            if (rest) {
                // A listener that stays readable would wake the loop at once, again and again.
                watchListener(u, 0);
                if (resting.empty())
                    restEnd = SteadyClock::now() + ConnectionPolicy::restTime();
                resting.push_back(u);
            }
            return;
        }
        if (!policy->admit(fd, peer, u->open, unitName))
            continue;
        if (goneBeforeTaken(fd)) {
            // After a stall (a stopped process, a busy machine) the backlog
            // may hold many of these. Registered, each would hold its
            // descriptor until its end was read, after a whole burst taken,
            // and run the descriptors out for the clients still waiting.
            policy->accepted(peer, unitName);
            policy->closed(peer, unitName);
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->id = nextId++;
        c->fd = fd;
        c->unit = u;
        c->peer = peer;
        c->since = SteadyClock::now();
        c->events = EPOLLIN;
        epoll_event ev{};
        ev.events = c->events;
        ev.data.u64 = c->id;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            policy->refuse(fd, peer, std::strerror(errno), unitName);
            continue;
        }
        ++u->open;
        ++plant->openCount;
        policy->accepted(peer, unitName);
        conns.emplace(c->id, std::move(c));
    }
}

// Carries out the requests in the buffer, one at a time: the next waits
// until the answer before it is sent.
void PlantServer::Impl::Loop::process(Conn* c) {
    while (!c->waiting && c->out.empty()) {
        Unit* u = c->unit;
        const std::string& unitName = plant->unitNames[std::size_t(u->number - 1)];
        const RequestBuffer::Front front = c->in.front();
        if (front == RequestBuffer::Front::Malformed) {
            policy->malformedHeader(c->peer, unitName);
            closeConn(c);
            return;
        }
        if (front == RequestBuffer::Front::Incomplete)
            break;
        ++u->transactions;
        SimReply reply;
        try {
            reply = handleRequest(u->model, u->faults, c->in.request());
        } catch (const std::exception& e) {  // an event loop is no place for an exception to end
            policy->cannotAnswer(c->peer, e.what(), unitName);
            closeConn(c);
            return;
        }
        reply.waitMs += u->delayMs;
        policy->request(c->peer, c->in.request(), reply.note, unitName);
        c->in.pop();
        c->since = SteadyClock::now();
        if (reply.waitMs > 0) {
            c->waiting = true;
            c->reply = std::move(reply);
            timers.emplace(c->since + milliseconds(c->reply.waitMs), c->id);
            // Nothing to read meanwhile; a peer that has only shut its side still
            // gets the answer, one that is gone fails its send (or hangs up).
            want(c, 0);
            return;
        }
        if (!deliver(c, std::move(reply)))
            return;
    }
    // Reads on while no request is complete; holds off while an answer waits or is being sent.
    if (!c->waiting && c->out.empty())
        want(c, EPOLLIN);
}

// Sends (or, for a reply that sends nothing, drops) one answer; false when
// the connection is gone.
bool PlantServer::Impl::Loop::deliver(Conn* c, SimReply reply) {
    if (!reply.send) {
        if (!reply.closeAfter)
            return true;
        closeConn(c, reply.reset);
        return false;
    }
    c->out = std::move(reply.bytes);
    c->sent = 0;
    c->closeAfterSend = reply.closeAfter;
    c->resetAfterSend = reply.reset;
    c->paceMs = reply.byteByByteMs;
    c->since = SteadyClock::now();
    return flush(c);
}

// Sends what it can of the answer; false when the connection is gone.
bool PlantServer::Impl::Loop::flush(Conn* c) {
    while (c->sent < c->out.size()) {
        const std::size_t n = c->paceMs > 0 ? 1 : c->out.size() - c->sent;
        const ssize_t rc = send(c->fd, c->out.data() + c->sent, n, MSG_NOSIGNAL);
        if (rc > 0) {
            c->sent += std::size_t(rc);
            if (c->paceMs > 0 && c->sent < c->out.size()) {
                // The next byte on a timer; the idle time counts from this one.
                c->since = SteadyClock::now();
                c->pacing = true;
                timers.emplace(c->since + milliseconds(c->paceMs), c->id);
                want(c, 0);
                return true;
            }
            continue;
        }
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            want(c, EPOLLOUT);
            return true;
        }
        closeConn(c);
        return false;
    }
    c->out.clear();
    c->sent = 0;
    c->paceMs = 0;
    if (c->closeAfterSend) {
        closeConn(c, c->resetAfterSend);
        return false;
    }
    return true;
}

void PlantServer::Impl::Loop::onReadable(Conn* c) {
    const auto space = c->in.space();
    if (space.empty()) {
        process(c);
        return;
    }
    const ssize_t rc = recv(c->fd, space.data(), space.size(), 0);
    if (rc > 0) {
        c->in.received(std::size_t(rc));
        process(c);
        return;
    }
    if (rc < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    closeConn(c);
}

void PlantServer::Impl::Loop::fireTimers(SteadyClock::time_point now) {
    while (!timers.empty() && timers.begin()->first <= now) {
        const std::uint64_t id = timers.begin()->second;
        timers.erase(timers.begin());
        const auto it = conns.find(id);
        if (it == conns.end())
            continue;
        Conn* c = it->second.get();
        if (c->pacing) {
            c->pacing = false;
            if (flush(c))
                process(c);
            continue;
        }
        if (!c->waiting)
            continue;
        c->waiting = false;
        if (deliver(c, std::move(c->reply)))
            process(c);
    }
}

// Closes the connections that have had no complete request, or whose
// answer has not been taken, for the idle timeout.
void PlantServer::Impl::Loop::sweep(SteadyClock::time_point now) {
    if (!policy->idleLimit())
        return;
    std::vector<Conn*> late;
    for (auto& [id, c] : conns)
        if (!c->waiting && !c->pacing && policy->idleLeft(c->since, now) <= milliseconds::zero())
            late.push_back(c.get());
    for (Conn* c : late) {
        const Idle why = !c->out.empty() ? Idle::AnswerNotTaken
                         : c->in.size() > 0 ? Idle::IncompleteRequest
                                            : Idle::Silent;
        policy->idleClose(c->peer, why, c->in.size(), plant->unitNames[std::size_t(c->unit->number - 1)]);
        closeConn(c);
    }
}

void PlantServer::Impl::Loop::run() {
    std::unordered_map<int, Unit*> byFd;
    for (Unit* u : units)
        byFd.emplace(u->listenFd, u);
    auto nextSweep = SteadyClock::now() + SweepInterval;
    epoll_event events[64];
    for (;;) {
        auto now = SteadyClock::now();
        auto until = nextSweep;
        if (!timers.empty())
            until = std::min(until, timers.begin()->first);
        if (!resting.empty())
            until = std::min(until, restEnd);
        if (const auto due = policy->summary().flushDue())
            until = std::min(until, now + std::chrono::duration_cast<SteadyClock::duration>(*due));
        const int timeoutMs = int(std::max<std::int64_t>(0, std::chrono::ceil<milliseconds>(until - now).count()));
        const int n = epoll_wait(epollFd, events, 64, timeoutMs);
        if (n < 0 && errno != EINTR)
            break;
        bool stopping = false;
        for (int i = 0; i < std::max(n, 0); ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == WakeTag) {
                stopping = true;
            } else if (tag & ListenerTag) {
                accept(byFd.at(int(tag & ~ListenerTag)));
            } else {
                const auto it = conns.find(tag);
                if (it == conns.end())
                    continue;  // closed by an earlier event of this round
                Conn* c = it->second.get();
                const std::uint32_t ev = events[i].events;
                if (ev & EPOLLOUT) {
                    if (flush(c))
                        process(c);  // the requests that came meanwhile
                } else if (ev & EPOLLIN) {
                    onReadable(c);
                } else if (ev & (EPOLLHUP | EPOLLERR)) {
                    closeConn(c);  // reset while its answer waits
                }
            }
        }
        if (stopping)
            break;
        now = SteadyClock::now();
        if (!resting.empty() && now >= restEnd) {
            for (Unit* u : resting)
                watchListener(u, EPOLLIN);
            resting.clear();
        }
        fireTimers(now);
        if (now >= nextSweep) {
            sweep(now);
            nextSweep = now + SweepInterval;
        }
    }
    while (!conns.empty())
        closeConn(conns.begin()->second.get());
    policy->summary().flushAll();
}

void PlantServer::Impl::openPorts() {
    const SimOptions& o = opt.unit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int gai = getaddrinfo(o.listenAddress.c_str(), "0", &hints, &res);
    if (gai != 0 || !res)
        throw std::runtime_error("cannot resolve " + o.listenAddress + ": " + gai_strerror(gai));
    sockaddr_storage addr{};
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    const socklen_t len = res->ai_addrlen;
    freeaddrinfo(res);
    const std::string host = hostPart(reinterpret_cast<sockaddr*>(&addr));
    const int n = int(units.size());

    // Opens the ports from `first` on; on a failure closes what it opened and
    // returns the failing unit's index, with errno set.
    auto openFrom = [&](std::uint16_t first) -> int {
        for (int k = 0; k < n; ++k) {
            Unit& u = *units[std::size_t(k)];
            setPort(addr, std::uint16_t(first + k));
            u.listenFd = openListener(addr, len);
            if (u.listenFd < 0) {
                const int error = errno;
                closePorts();
                errno = error;
                return k;
            }
            u.port = std::uint16_t(first + k);
        }
        return -1;
    };

    if (o.port != 0) {
        if (int(o.port) + n - 1 > 65535)
            throw std::runtime_error(std::to_string(n) + " units from port " + std::to_string(o.port) +
                                     " go beyond port 65535");
        const int failed = openFrom(o.port);
        if (failed >= 0) {
            const int error = errno;
            throw std::runtime_error("cannot listen on " + host + ':' + std::to_string(int(o.port) + failed) +
                                     " (unit " + std::to_string(failed + 1) + " of " + std::to_string(n) +
                                     "): " + std::strerror(error));
        }
        return;
    }
    // Any free block. The kernel's pick for the first port comes from its
    // ephemeral range, which the local ends of connections (TIME_WAIT ones
    // too) stud so densely that a long block rarely follows; a block below
    // that range, where only listeners live, is tried at random after a few.
    const int ephemeral = ephemeralLow();
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < FreeBlockAttempts; ++attempt) {
        int first = 0;
        if (attempt < KernelPicks || ephemeral - LowestPort < n) {
            setPort(addr, 0);
            const int fd = openListener(addr, len);
            if (fd < 0) {
                const int error = errno;
                throw std::runtime_error("cannot listen on " + host + ":0: " + std::strerror(error));
            }
            sockaddr_storage bound{};
            socklen_t boundLen = sizeof bound;
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
            first = portOf(bound);
            close(fd);
        } else {
            first = std::uniform_int_distribution<int>(LowestPort, ephemeral - n)(random);
        }
        if (first + n - 1 > 65535)
            continue;
        const int failed = openFrom(std::uint16_t(first));
        if (failed < 0)
            return;
        if (errno != EADDRINUSE)
            throw std::runtime_error("cannot listen on " + host + ':' + std::to_string(first + failed) + " (unit " +
                                     std::to_string(failed + 1) + " of " + std::to_string(n) +
                                     "): " + std::strerror(errno));
    }
    throw std::runtime_error("found no " + std::to_string(n) + " free consecutive ports on " + host + " in " +
                             std::to_string(FreeBlockAttempts) + " tries");
}

void PlantServer::Impl::closePorts() {
    for (auto& u : units)
        if (u->listenFd >= 0)
            close(std::exchange(u->listenFd, -1));
}

PlantServer::PlantServer(PlantOptions options) : d(std::make_unique<Impl>()) { d->opt = std::move(options); }

PlantServer::~PlantServer() { stop(); }

void PlantServer::start() {
    if (d->running)
        return;
    const int n = d->opt.units;
    if (n < 1 || n > 65535)
        throw std::runtime_error("the number of units must be from 1 to 65535, not " + std::to_string(n));
    auto checkList = [n](const std::vector<int>& list, const char* what) {
        for (int k : list)
            if (k < 1 || k > n)
                throw std::runtime_error(std::string(what) + ": there is no unit " + std::to_string(k) + " of " +
                                         std::to_string(n));
    };
    checkList(d->opt.hungUnits, "hung units");
    if (d->opt.faultUnits)
        checkList(*d->opt.faultUnits, "fault units");

    d->units.clear();
    d->unitNames.clear();
    for (int k = 1; k <= n; ++k) {
        d->unitNames.push_back("unit " + std::to_string(k));
        auto u = std::make_unique<Impl::Unit>();
        const SimOptions o = plantUnitOptions(d->opt.unit, k);
        u->number = k;
        for (int ch = 0; ch < 8; ++ch)
            u->model.setAnalogValue(ch, o.analog[std::size_t(ch)]);
        for (int ch = 0; ch < 4; ++ch)
            u->model.setContactInput(ch, o.contacts[std::size_t(ch)]);
        u->model.setCalibrationMs(o.calibrationMs);
        for (int t = 1; t <= 6; ++t)
            u->model.setInfo(t, o.info[std::size_t(t - 1)]);
        u->delayMs = o.delayMs;
        const auto& fu = d->opt.faultUnits;
        if (!fu || std::find(fu->begin(), fu->end(), k) != fu->end())
            u->faults.set(o.fault);
        u->model.restartClock();
        d->units.push_back(std::move(u));
    }
    for (int k : d->opt.hungUnits)
        d->units[std::size_t(k - 1)]->faults.set({.kind = SimFault::Kind::NoAnswer});

    d->openPorts();
    sockaddr_storage first{};
    socklen_t firstLen = sizeof first;
    getsockname(d->units.front()->listenFd, reinterpret_cast<sockaddr*>(&first), &firstLen);
    d->addressText = peerName(reinterpret_cast<sockaddr*>(&first)) + '-' + std::to_string(d->units.back()->port);

    int threads = d->opt.threads > 0 ? d->opt.threads
                                     : int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    threads = std::min(threads, n);
    d->loops.clear();
    try {
        for (int t = 0; t < threads; ++t) {
            auto loop = std::make_unique<Impl::Loop>();
            loop->plant = d.get();
            const SimOptions& u = d->opt.unit;
            loop->policy = std::make_unique<ConnectionPolicy>(ConnectionLimits{.maxClients = u.maxClients,
                                                                               .idleTimeoutMs = u.idleTimeoutMs,
                                                                               .verbose = u.verbose,
                                                                               .log = u.log,
                                                                               .logClock = u.logClock},
                                                              d->refused);
            loop->epollFd = epoll_create1(EPOLL_CLOEXEC);
            loop->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (loop->epollFd < 0 || loop->wakeFd < 0)
                throw std::runtime_error(std::string("cannot make an event loop: ") + std::strerror(errno));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = Impl::WakeTag;
            epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, loop->wakeFd, &ev);
            d->loops.push_back(std::move(loop));
        }
        for (int k = 0; k < n; ++k) {
            Impl::Unit* u = d->units[std::size_t(k)].get();
            Impl::Loop& loop = *d->loops[std::size_t(k % threads)];
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = Impl::ListenerTag | std::uint64_t(u->listenFd);
            if (epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, u->listenFd, &ev) != 0)
                throw std::runtime_error("cannot watch the port of unit " + std::to_string(k + 1) + ": " +
                                         std::strerror(errno));
            loop.units.push_back(u);
        }
    } catch (...) {
        d->running = true;  // for stop() to clean up
        stop();
        throw;
    }
    d->running = true;
    for (auto& loop : d->loops)
        loop->thread = std::thread([l = loop.get()] { l->run(); });
}

void PlantServer::stop() {
    if (!d->running)
        return;
    d->running = false;
    for (auto& loop : d->loops) {
        if (loop->thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(loop->wakeFd, &one, sizeof one);
            loop->thread.join();
        }
        for (int* fd : {&loop->epollFd, &loop->wakeFd})
            if (*fd >= 0)
                close(std::exchange(*fd, -1));
    }
    d->loops.clear();
    d->closePorts();
}

int PlantServer::units() const { return int(d->units.size()); }
std::uint16_t PlantServer::port(int unit) const { return d->units.at(std::size_t(unit - 1))->port; }
std::string PlantServer::address() const { return d->addressText; }
int PlantServer::threads() const { return int(d->loops.size()); }

RegisterModel& PlantServer::model(int unit) { return d->units.at(std::size_t(unit - 1))->model; }
void PlantServer::setFault(int unit, const SimFault& fault) { d->units.at(std::size_t(unit - 1))->faults.set(fault); }
void PlantServer::clearFault(int unit) { setFault(unit, {}); }

std::uint64_t PlantServer::transactions(int unit) const { return d->units.at(std::size_t(unit - 1))->transactions; }
int PlantServer::connections() const { return d->openCount; }
std::uint64_t PlantServer::connectionsRefused() const { return d->refused; }

}  // namespace talvex
