#include "sim/SimServer.h"

#include "core/HostPort.h"
#include "modbus/Mbap.h"
#include "sim/RegisterModel.h"
#include "core/SummarisedLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace talvex {

namespace {

std::string describe(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return hostPort(host, port);
}

std::string hex2(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// How long a blocking recv (SO_RCVTIMEO) or send (SO_SNDTIMEO) on `fd`
// waits before it fails with EAGAIN.
void setSocketTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    const auto ms = std::max<std::int64_t>(1, timeout.count());
    const timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) { setSocketTimeout(fd, SO_RCVTIMEO, timeout); }

bool sendAll(int fd, const std::uint8_t* buf, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t rc = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        sent += std::size_t(rc);
    }
    return true;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// While descriptors are short, how long the accept loop rests before it
// looks at the listening socket again.
constexpr int DescriptorBackoffMs = 100;

}  // namespace

struct SimServer::Impl {
    explicit Impl(ServerOptions o)
        : opt(std::move(o)), summary([this](const std::string& line) { log(line); }, opt.logClock ? *opt.logClock : systemClock()) {}

    ServerOptions opt;
    Handler handler;

    std::atomic<std::uint64_t> transactions{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<int> openCount{0};

    sockaddr_storage bindAddr{};
    socklen_t bindLen = 0;
    std::uint16_t boundPort = 0;
    std::string boundText;
    int listenFd = -1;
    // Kept open so that, with every other descriptor in use, one can be
    // given up to take a pending connection and close it.
    int spareFd = -1;
    bool starved = false;        // out of descriptors
    // Refusals and the descriptor shortage, summarised per cause: under a
    // reconnecting flood they would otherwise fill the log. Accept thread only.
    SummarisedLog summary;
    int stopPipe[2] = {-1, -1};  // written once at stop; never drained
    int ctlPipe[2] = {-1, -1};   // wakes the accept thread for a refuse change
    std::thread acceptThread;
    bool running = false;

    std::mutex ctlM;
    std::condition_variable ctlCv;
    bool refuseWanted = false;
    std::uint64_t ctlRequested = 0, ctlApplied = 0;

    struct Client {
        std::thread thread;
        int fd = -1;
        std::string peer;
        bool done = false;  // under clientsM
    };
    std::mutex clientsM;
    std::list<std::unique_ptr<Client>> clients;

    void log(const std::string& line) const {
        if (opt.log)
            opt.log(line);
    }

    // Sleeps ms unless the server stops meanwhile.
    bool pause(int ms) const {
        if (ms <= 0)
            return true;
        pollfd p{stopPipe[0], POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return true;
            if (poll(&p, 1, int(left)) > 0)
                return false;
        }
    }

    // Carries out one complete request; false when the connection is to close.
    bool answer(Client* c, const std::uint8_t* req, std::size_t len) {
        ++transactions;
        SimReply out;
        try {
            out = handler(std::span<const std::uint8_t>(req, len));
        } catch (const std::exception& e) {  // past this thread lies std::terminate
            log(c->peer + " cannot answer (" + e.what() + "), closing");
            return false;
        }
        if (opt.verbose) {
            const std::span<const std::uint8_t> frame(req, len);
            const auto pdu = modbus::pdu(frame);
            std::string line = c->peer + " tid " + std::to_string(modbus::header(frame)->transactionId) + " fc " +
                               hex2(pdu[0]);
            if (pdu.size() >= 5)
                line += " addr " + std::to_string(modbus::get16(pdu, 1)) + " n/value " +
                        std::to_string(modbus::get16(pdu, 3));
            log(line + " -> " + out.note);
        }
        if (!pause(out.waitMs))
            return false;
        if (out.send && !sendAll(c->fd, out.bytes.data(), out.bytes.size())) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                log(c->peer + " took no answer for " + std::to_string(opt.idleTimeoutMs) + " ms, closing");
            return false;
        }
        return !out.closeAfter;
    }

    // One blocking recv and one send a request in the common case; stop()
    // and dropConnections() end a waiting recv by shutting the socket down.
    // The idle time counts from the last complete request, so that bytes
    // trickling in without ever completing one do not hold a slot.
    void serve(Client* c) {
        using std::chrono::milliseconds;
        const bool idleLimit = opt.idleTimeoutMs > 0;
        const milliseconds idle(opt.idleTimeoutMs);
        // A client that sends requests but never reads their answers would
        // otherwise hold its slot in a send that never ends.
        if (idleLimit) {
            setReceiveTimeout(c->fd, idle);
            setSocketTimeout(c->fd, SO_SNDTIMEO, idle);
        }
        bool timeoutShortened = false;
        auto lastComplete = std::chrono::steady_clock::now();
        std::uint8_t buf[modbus::MaxFrameLength];
        std::size_t have = 0;
        for (;;) {
            // 0 until a whole header has come.
            const std::optional<std::size_t> length = modbus::requestLength(std::span<const std::uint8_t>(buf, have));
            if (!length) {
                log(c->peer + " malformed request header, closing");
                break;
            }
            if (*length != 0 && have >= *length) {
                if (!answer(c, buf, *length))
                    break;
                have -= *length;
                std::memmove(buf, buf + *length, have);
                lastComplete = std::chrono::steady_clock::now();
                continue;
            }
            if (idleLimit && have > 0) {
                const auto left = std::chrono::ceil<milliseconds>(lastComplete + idle - std::chrono::steady_clock::now());
                if (left <= milliseconds::zero()) {
                    log(c->peer + " idle for " + std::to_string(opt.idleTimeoutMs) +
                        " ms with an incomplete request (" + std::to_string(have) + " bytes), closing");
                    break;
                }
                setReceiveTimeout(c->fd, left);
                timeoutShortened = true;
            } else if (timeoutShortened) {
                setReceiveTimeout(c->fd, idle);
                timeoutShortened = false;
            }
            const ssize_t rc = recv(c->fd, buf + have, sizeof buf - have, 0);
            if (rc > 0) {
                have += std::size_t(rc);
                continue;
            }
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (have > 0)
                    continue;  // the deadline above decides
                log(c->peer + " idle for " + std::to_string(opt.idleTimeoutMs) + " ms, closing");
            }
            break;
        }
        std::lock_guard lock(clientsM);
        shutdown(c->fd, SHUT_RDWR);
        close(c->fd);
        c->fd = -1;
        c->done = true;
        --openCount;
        log("closed " + c->peer);
    }

    int openListener(std::string* error) {
        const int fd = socket(bindAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = std::strerror(errno);
            return -1;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&bindAddr), bindLen) != 0 || listen(fd, SOMAXCONN) != 0) {
            *error = std::strerror(errno);
            close(fd);
            return -1;
        }
        return fd;
    }

    void reapLocked() {
        for (auto it = clients.begin(); it != clients.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Counted and put to the log (which may hold it back for its summary)
    // before the close, so that whoever sees the close finds both.
    void refuse(int fd, const std::string& peer, const std::string& why) {
        ++refused;
        summary.note(why, "refused " + peer + ": " + why);
        close(fd);
    }

    // accept failed for want of descriptors: give up the spare to take the
    // pending connection and close it, so that the client learns at once
    // and the listening socket stops being readable. Without a spare, rest
    // a while instead of polling a socket that stays readable.
    void acceptWithoutDescriptors() {
        if (!starved)
            summary.note("starved", "out of file descriptors: refusing connections until some are free");
        starved = true;
        bool taken = false;
        if (spareFd >= 0) {
            close(spareFd);
            spareFd = -1;
            sockaddr_storage peer{};
            socklen_t peerLen = sizeof peer;
            const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
            if (fd >= 0) {
                refuse(fd, describe(reinterpret_cast<sockaddr*>(&peer)), "out of file descriptors");
                taken = true;
            }
            spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        if (!taken || spareFd < 0)
            pause(DescriptorBackoffMs);
    }

    void takeConnection() {
        sockaddr_storage peerAddr{};
        socklen_t peerLen = sizeof peerAddr;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peerAddr), &peerLen, SOCK_CLOEXEC);
        if (fd < 0) {
            if (outOfDescriptors(errno))
                acceptWithoutDescriptors();
            return;  // EINTR, ECONNABORTED and the like: the next poll tells
        }
        if (starved) {
            starved = false;
            summary.note("available", "file descriptors available again");
        }
        if (spareFd < 0)
            spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const std::string peer = describe(reinterpret_cast<sockaddr*>(&peerAddr));
        std::lock_guard lock(clientsM);
        reapLocked();
        if (openCount >= opt.maxClients) {
            refuse(fd, peer, "already " + std::to_string(opt.maxClients) + " clients");
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->peer = peer;
        Client* raw = c.get();
        // Counted before the thread starts: it answers without clientsM, so a
        // client may see its first answer before this thread runs on.
        ++accepted;
        try {
            c->thread = opt.startThread ? opt.startThread([this, raw] { serve(raw); })
                                        : std::thread([this, raw] { serve(raw); });
        } catch (const std::exception& e) {  // std::system_error from std::thread, or no memory
            --accepted;
            refuse(fd, peer, std::string("cannot start a thread: ") + e.what());
            return;
        }
        ++openCount;
        log("connection from " + peer);
        clients.push_back(std::move(c));
    }

    void applyRefuse() {
        char buf[16];
        (void)!read(ctlPipe[0], buf, sizeof buf);
        std::lock_guard lock(ctlM);
        if (refuseWanted && listenFd >= 0) {
            close(listenFd);
            listenFd = -1;
            log("refusing connections");
        } else if (!refuseWanted && listenFd < 0) {
            std::string error;
            listenFd = openListener(&error);
            log(listenFd >= 0 ? "accepting connections again" : "cannot listen again: " + error);
        }
        ctlApplied = ctlRequested;
        ctlCv.notify_all();
    }

    void acceptLoop() {
        for (;;) {
            pollfd fds[3] = {{stopPipe[0], POLLIN, 0}, {ctlPipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
            const auto due = summary.flushDue();
            const int timeoutMs = due ? int(std::chrono::ceil<std::chrono::milliseconds>(*due).count()) : -1;
            const int rc = poll(fds, listenFd >= 0 ? 3 : 2, timeoutMs);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 || (fds[0].revents & POLLIN))
                break;
            if (rc == 0)
                continue;  // a summary fell due
            if (fds[1].revents & POLLIN)
                applyRefuse();
            else if (listenFd >= 0 && (fds[2].revents & POLLIN))
                takeConnection();
        }
        summary.flushAll();
    }
};

SimServer::SimServer(ServerOptions options, Handler handler) : d(std::make_unique<Impl>(std::move(options))) {
    d->handler = std::move(handler);
    d->refuseWanted = d->opt.refuseConnections;
}

SimServer::~SimServer() { stop(); }

void SimServer::start() {
    if (d->running)
        return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(d->opt.port);
    const int gai = getaddrinfo(d->opt.listenAddress.c_str(), service.c_str(), &hints, &res);
    if (gai != 0 || !res)
        throw std::runtime_error("cannot resolve " + d->opt.listenAddress + ": " + gai_strerror(gai));
    std::memcpy(&d->bindAddr, res->ai_addr, res->ai_addrlen);
    d->bindLen = res->ai_addrlen;
    freeaddrinfo(res);

    std::string error;
    d->listenFd = d->openListener(&error);
    if (d->listenFd < 0)
        throw std::runtime_error("cannot listen on " + d->opt.listenAddress + ":" + service + ": " + error);
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    getsockname(d->listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    // Later re-listens (after refusing) take the same port.
    std::memcpy(&d->bindAddr, &bound, boundLen);
    d->bindLen = boundLen;
    d->boundText = describe(reinterpret_cast<sockaddr*>(&bound));
    d->boundPort = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    d->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (pipe2(d->stopPipe, O_CLOEXEC) != 0 || pipe2(d->ctlPipe, O_CLOEXEC) != 0) {
        stop();
        throw std::runtime_error("cannot create a pipe");
    }
    if (d->refuseWanted) {
        close(d->listenFd);
        d->listenFd = -1;
    }
    d->running = true;
    d->acceptThread = std::thread([this] { d->acceptLoop(); });
}

void SimServer::stop() {
    if (d->running) {
        d->running = false;
        (void)!write(d->stopPipe[1], "x", 1);
        d->acceptThread.join();
        {
            std::lock_guard lock(d->clientsM);
            for (auto& c : d->clients)
                if (!c->done)
                    shutdown(c->fd, SHUT_RDWR);
        }
        // The client threads take clientsM when they end; join them outside it.
        std::list<std::unique_ptr<Impl::Client>> clients;
        {
            std::lock_guard lock(d->clientsM);
            clients.swap(d->clients);
        }
        for (auto& c : clients)
            c->thread.join();
    }
    for (int* fd : {&d->listenFd, &d->spareFd, &d->stopPipe[0], &d->stopPipe[1], &d->ctlPipe[0], &d->ctlPipe[1]})
        if (*fd >= 0)
            close(std::exchange(*fd, -1));
}

std::uint16_t SimServer::port() const { return d->boundPort; }
std::string SimServer::address() const { return d->boundText; }

void SimServer::setRefuseConnections(bool refuse) {
    std::unique_lock lock(d->ctlM);
    d->refuseWanted = refuse;
    if (!d->running)
        return;
    const std::uint64_t ticket = ++d->ctlRequested;
    (void)!write(d->ctlPipe[1], "r", 1);
    d->ctlCv.wait_for(lock, std::chrono::seconds(5), [&] { return d->ctlApplied >= ticket; });
}

void SimServer::dropConnections() {
    std::lock_guard lock(d->clientsM);
    for (auto& c : d->clients)
        if (!c->done)
            shutdown(c->fd, SHUT_RDWR);
}

std::uint64_t SimServer::transactions() const { return d->transactions; }
int SimServer::connections() const { return d->openCount; }
std::uint64_t SimServer::connectionsAccepted() const { return d->accepted; }
std::uint64_t SimServer::connectionsRefused() const { return d->refused; }

void SimServer::resetCounters() {
    d->transactions = 0;
    d->accepted = 0;
    d->refused = 0;
}

}  // namespace talvex
