#include "device/LinkConnect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace talvex {

namespace {

std::vector<Endpoint> addrinfoLookup(const std::string& host, std::uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* list = nullptr;
    std::vector<Endpoint> out;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
        return out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endpoint e;
        std::memcpy(&e.address, ai->ai_addr, ai->ai_addrlen);
        e.length = ai->ai_addrlen;
        out.push_back(e);
    }
    freeaddrinfo(list);
    return out;
}

// What a lookup thread hands back; shared, since the waiter may give up
// first and the thread then finishes on its own.
struct Pending {
    std::mutex m;
    std::condition_variable_any cv;
    bool done = false;
    std::vector<Endpoint> addresses;
};

// A connected socket, or -1 with *timedOut telling a silent address from
// one that refused.
int connectOne(const Endpoint& e, LinkClock::time_point deadline, int wakeFd, bool* timedOut) {
    const int fd = socket(e.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        const int ready = waitFor(fd, POLLOUT, deadline, wakeFd);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            if (ready == 0 || soError == ETIMEDOUT)
                *timedOut = true;
            close(fd);
            return -1;
        }
    }
    // Requests are single small writes; do not let Nagle hold them.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

int waitFor(int fd, short events, LinkClock::time_point deadline, int wakeFd) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t n = wakeFd >= 0 ? 2 : 1;
    for (;;) {
        const int rc = poll(p, n, remainingMs(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return rc;
        if (n == 2 && p[1].revents)
            return -1;
        return 1;
    }
}

int remainingMs(LinkClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LinkClock::now()).count();
    return left > 0 ? int(left) : 0;
}

Resolver systemResolver() {
    return [](const std::string& host, std::uint16_t port) { return addrinfoLookup(host, port, 0); };
}

Lookup lookUp(const std::string& host, std::uint16_t port, const Resolver& resolver,
              const ThreadStarter& startThread, LinkClock::time_point deadline, std::stop_token stop) {
    Lookup result;
    result.addresses = addrinfoLookup(host, port, AI_NUMERICHOST);
    if (!result.addresses.empty()) {
        result.outcome = Lookup::Outcome::Found;
        return result;
    }
    auto pending = std::make_shared<Pending>();
    try {
        talvex::startThread(startThread, [pending, resolver, host, port] {
            std::vector<Endpoint> found;
            try {
                found = resolver(host, port);
            } catch (const std::exception&) {  // nothing found
            }
            std::lock_guard lock(pending->m);
            pending->addresses = std::move(found);
            pending->done = true;
            pending->cv.notify_all();
        }).detach();
    } catch (const std::exception&) {  // std::system_error: no thread now
        result.outcome = Lookup::Outcome::NotStarted;
        return result;
    }
    std::unique_lock lock(pending->m);
    if (!pending->cv.wait_until(lock, stop, deadline, [&] { return pending->done; })) {
        result.outcome = stop.stop_requested() ? Lookup::Outcome::Stopped : Lookup::Outcome::TimedOut;
        return result;
    }
    result.addresses = std::move(pending->addresses);
    result.outcome = result.addresses.empty() ? Lookup::Outcome::NotFound : Lookup::Outcome::Found;
    return result;
}

Connection connectFirst(const std::vector<Endpoint>& addresses, LinkClock::time_point deadline, int wakeFd) {
    Connection c;
    for (std::size_t i = 0; i < addresses.size() && c.fd < 0; ++i) {
        const auto now = LinkClock::now();
        if (now >= deadline) {
            c.timedOut = true;
            break;
        }
        const auto share = (deadline - now) / LinkClock::rep(addresses.size() - i);
        c.fd = connectOne(addresses[i], i + 1 == addresses.size() ? deadline : now + share, wakeFd, &c.timedOut);
        if (wakeFd >= 0 && c.fd < 0) {
            pollfd p{wakeFd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0)
                break;
        }
    }
    if (c.fd >= 0)
        c.timedOut = false;
    return c;
}

}  // namespace talvex
