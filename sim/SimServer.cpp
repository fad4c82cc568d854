#include "sim/SimServer.h"

#include "sim/ConnectionPolicy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace talvex {

namespace {

// How long a blocking recv on `fd` waits before it fails with EAGAIN.
void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
    const auto ms = std::max<std::int64_t>(1, timeout.count());
    const timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The answers handed to a client's socket that the client has not taken
// yet, by when each was ready. The peer acknowledges bytes as they reach
// its receive buffer, so a client that reads slowly or not at all stops
// acknowledging once that buffer is full. The send buffer is no measure:
// on loopback the kernel lets it grow to megabytes, hundreds of thousands
// of answers, and a send that moves a few bytes starts SO_SNDTIMEO afresh.
// Answers ready within one grain share an entry, timed by the latest of
// them, so that the entries stay few and none counts as older than it is.
class UnreadAnswers {
public:
    explicit UnreadAnswers(std::chrono::milliseconds limit)
        : grain_(std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1), limit / 64)) {}

    // An answer of `bytes` ready at `ready`, to be handed over next.
    void add(std::size_t bytes, std::chrono::steady_clock::time_point ready) {
        queued_ += bytes;
        if (!entries_.empty() && ready - entries_.back().first < grain_) {
            entries_.back().end = queued_;
            entries_.back().last = ready;
        } else {
            entries_.push_back({queued_, ready, ready});
        }
    }
    void handed(std::size_t bytes) { handed_ += bytes; }
    // When the oldest answer not yet acknowledged by the peer was ready, as
    // far as it matters against `limit`: the kernel is asked only once the
    // oldest entry is that old, so that a client that keeps up costs no
    // system call per answer (and at most about 64 entries are kept). nullopt
    // when every one is acknowledged.
    std::optional<std::chrono::steady_clock::time_point> oldest(int fd, std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit) {
        if (entries_.empty())
            return std::nullopt;
        if (now - entries_.front().last < limit)
            return entries_.front().last;
        int unacknowledged = 0;  // SIOCOUTQ: sent or not, not yet acknowledged
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0)
            unacknowledged = 0;
        const std::uint64_t taken = handed_ - std::min<std::uint64_t>(handed_, std::uint64_t(unacknowledged));
        while (!entries_.empty() && entries_.front().end <= taken)
            entries_.pop_front();
        if (entries_.empty())
            return std::nullopt;
        return entries_.front().last;
    }

private:
    struct Entry {
        std::uint64_t end;  // the offset after its last byte
        std::chrono::steady_clock::time_point first, last;
    };
    std::chrono::steady_clock::duration grain_;
    std::uint64_t queued_ = 0, handed_ = 0;
    std::deque<Entry> entries_;
};

}  // namespace

struct SimServer::Impl {
    explicit Impl(ServerOptions o)
        : opt(std::move(o)),
          policy({.maxClients = opt.maxClients,
                  .idleTimeoutMs = opt.idleTimeoutMs,
                  .verbose = opt.verbose,
                  .log = opt.log,
                  .logClock = opt.logClock},
                 refused,
                 // A client thread that holds a line back wakes the accept
                 // thread to flush it in time.
                 [this] { (void)!write(wakePipe[1], "w", 1); }) {}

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
    // The limits, the refusals, the idle timeouts, the descriptor shortage
    // and the log of it all, as a plant has them. Its summary is flushed by
    // the accept thread.
    ConnectionPolicy policy;
    int stopPipe[2] = {-1, -1};  // written once at stop; never drained
    int ctlPipe[2] = {-1, -1};   // wakes the accept thread for a refuse change
    int wakePipe[2] = {-1, -1};  // wakes it for a summary a client thread held back; non-blocking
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
        bool reset = false;  // closes with a reset instead of a FIN
        std::optional<UnreadAnswers> unread;  // its own thread's; with an idle timeout only
    };
    std::mutex clientsM;
    std::list<std::unique_ptr<Client>> clients;

    void log(const std::string& line) const { policy.log(line); }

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
            policy.cannotAnswer(c->peer, e.what());
            return false;
        }
        policy.request(c->peer, std::span<const std::uint8_t>(req, len), out.note);
        if (!pause(out.waitMs))
            return false;
        if (out.send && out.byteByByteMs > 0) {
            for (std::size_t i = 0; i < out.bytes.size(); ++i)
                if ((i > 0 && !pause(out.byteByByteMs)) || !sendAnswer(c, {out.bytes[i]}))
                    return false;
        } else if (out.send && !sendAnswer(c, out.bytes)) {
            return false;
        }
        c->reset = out.closeAfter && out.reset;
        return !out.closeAfter;
    }

    // Hands `bytes` to the socket, waiting while its buffer is full, but
    // with an idle timeout never past the moment the oldest answer the
    // client has not taken has waited that long; stop() and
    // dropConnections() end a wait by shutting the socket down. False when
    // the connection is to close.
    bool sendAnswer(Client* c, const std::vector<std::uint8_t>& bytes) {
        using std::chrono::milliseconds;
        if (c->unread)
            c->unread->add(bytes.size(), std::chrono::steady_clock::now());
        for (std::size_t sent = 0; sent < bytes.size();) {
            int waitMs = -1;
            if (c->unread) {
                const milliseconds limit(opt.idleTimeoutMs);
                const auto now = std::chrono::steady_clock::now();
                const auto oldest = c->unread->oldest(c->fd, now, limit);
                const auto left = oldest ? std::chrono::ceil<milliseconds>(*oldest + limit - now) : limit;
                if (left <= milliseconds::zero()) {
                    policy.idleClose(c->peer, Idle::AnswerNotTaken, 0);
                    return false;
                }
                waitMs = int(left.count());
            }
            const ssize_t rc = send(c->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (rc > 0) {
                sent += std::size_t(rc);
                if (c->unread)
                    c->unread->handed(std::size_t(rc));
                continue;
            }
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{c->fd, POLLOUT, 0};
                (void)poll(&p, 1, waitMs);  // then the deadline above or the send decides
                continue;
            }
            return false;
        }
        return true;
    }

    // One blocking recv and one send a request in the common case; stop()
    // and dropConnections() end a waiting recv by shutting the socket down.
    // The idle time counts from the last complete request, so that bytes
    // trickling in without ever completing one do not hold a slot.
    void serve(Client* c) {
        using std::chrono::milliseconds;
        const bool idleLimit = policy.idleLimit();
        const milliseconds idle = policy.idleTimeout();
        if (idleLimit) {
            setReceiveTimeout(c->fd, idle);
            // A client that sends requests but does not read their answers
            // would otherwise hold its slot in a send that never ends.
            c->unread.emplace(idle);
        }
        bool timeoutShortened = false;
        auto lastComplete = std::chrono::steady_clock::now();
        RequestBuffer in;
        for (;;) {
            const RequestBuffer::Front front = in.front();
            if (front == RequestBuffer::Front::Malformed) {
                policy.malformedHeader(c->peer);
                break;
            }
            if (front == RequestBuffer::Front::Complete) {
                const auto request = in.request();
                if (!answer(c, request.data(), request.size()))
                    break;
                in.pop();
                lastComplete = std::chrono::steady_clock::now();
                continue;
            }
            if (idleLimit && in.size() > 0) {
                const milliseconds left = policy.idleLeft(lastComplete, std::chrono::steady_clock::now());
                if (left <= milliseconds::zero()) {
                    policy.idleClose(c->peer, Idle::IncompleteRequest, in.size());
                    break;
                }
                setReceiveTimeout(c->fd, left);
                timeoutShortened = true;
            } else if (timeoutShortened) {
                setReceiveTimeout(c->fd, idle);
                timeoutShortened = false;
            }
            const auto space = in.space();
            const ssize_t rc = recv(c->fd, space.data(), space.size(), 0);
            if (rc > 0) {
                in.received(std::size_t(rc));
                continue;
            }
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (in.size() > 0)
                    continue;  // the deadline above decides
                policy.idleClose(c->peer, Idle::Silent, 0);
            }
            break;
        }
        std::lock_guard lock(clientsM);
        if (c->reset) {
            // With a zero linger time close sends a reset, not a FIN.
            const linger abort{1, 0};
            setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else {
            shutdown(c->fd, SHUT_RDWR);
        }
        close(c->fd);
        c->fd = -1;
        c->done = true;
        --openCount;
        policy.closed(c->peer);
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

    void takeConnection() {
        std::string peer;
        bool rest = false;
        const int fd = policy.accept(listenFd, SOCK_CLOEXEC, &peer, &rest);
        if (fd < 0) {
            if (rest)
                pause(int(ConnectionPolicy::restTime().count()));
            return;
        }
        std::lock_guard lock(clientsM);
        reapLocked();
        if (!policy.admit(fd, peer, openCount))
            return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->peer = peer;
        Client* raw = c.get();
        // Counted before the thread starts: it answers without clientsM, so a
        // client may see its first answer, or its close, before this thread
        // runs on.
        ++accepted;
        ++openCount;
        try {
            c->thread = opt.startThread ? opt.startThread([this, raw] { serve(raw); })
                                        : std::thread([this, raw] { serve(raw); });
        } catch (const std::exception& e) {  // std::system_error from std::thread, or no memory
            --accepted;
            --openCount;
            policy.refuse(fd, peer, std::string("cannot start a thread: ") + e.what());
            return;
        }
        policy.accepted(peer);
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
            pollfd fds[4] = {{stopPipe[0], POLLIN, 0}, {ctlPipe[0], POLLIN, 0}, {wakePipe[0], POLLIN, 0},
                             {listenFd, POLLIN, 0}};
            const auto due = policy.summary().flushDue();
            const int timeoutMs = due ? int(std::chrono::ceil<std::chrono::milliseconds>(*due).count()) : -1;
            const int rc = poll(fds, listenFd >= 0 ? 4 : 3, timeoutMs);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 || (fds[0].revents & POLLIN))
                break;
            if (rc == 0)
                continue;  // a summary fell due
            if (fds[2].revents & POLLIN) {
                char buf[64];
                while (read(wakePipe[0], buf, sizeof buf) > 0) {
                }
                continue;  // the next flushDue() sees the held line
            }
            if (fds[1].revents & POLLIN)
                applyRefuse();
            else if (listenFd >= 0 && (fds[3].revents & POLLIN))
                takeConnection();
        }
        policy.summary().flushAll();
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
    d->boundText = peerName(reinterpret_cast<sockaddr*>(&bound));
    d->boundPort = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    if (pipe2(d->stopPipe, O_CLOEXEC) != 0 || pipe2(d->ctlPipe, O_CLOEXEC) != 0 ||
        pipe2(d->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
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
        d->policy.summary().flushAll();  // what the client threads held back after the accept thread's flush
    }
    for (int* fd : {&d->listenFd, &d->stopPipe[0], &d->stopPipe[1], &d->ctlPipe[0], &d->ctlPipe[1],
                    &d->wakePipe[0], &d->wakePipe[1]})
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
