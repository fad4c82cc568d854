#pragma once

// Reaching the unit's address: name lookup, connect and the wait on a
// socket, each bounded by a deadline; ModbusLink is built on them.

#include "core/ThreadStarter.h"
#include "device/LinkStates.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace talvex {

// One address of the unit, port included.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Turns a host name into the unit's addresses on `port`, in the order to
// try them, blocking as getaddrinfo does; an empty list means the name does
// not resolve. It is only asked about names (numeric hosts never reach it)
// and runs on a thread of its own that may outlive the caller, so it must
// own whatever it uses. The caller bounds the wait, so it may hang; one
// that throws finds nothing.
using Resolver = std::function<std::vector<Endpoint>(const std::string& host, std::uint16_t port)>;

// getaddrinfo for TCP.
Resolver systemResolver();

struct Lookup {
    enum class Outcome {
        Found,
        NotFound,
        TimedOut,
        Stopped,
        NotStarted,  // no thread for the resolver (answered at once)
    };
    Outcome outcome = Outcome::NotFound;
    std::vector<Endpoint> addresses;
};

// Numeric hosts (IPv4, IPv6 without brackets) are parsed at once; names go
// to `resolver` on a thread that `startThread` starts (empty: std::thread),
// waited for until `deadline` or until `stop` is requested. Raises nothing.
Lookup lookUp(const std::string& host, std::uint16_t port, const Resolver& resolver,
              const ThreadStarter& startThread, LinkClock::time_point deadline, std::stop_token stop = {});

struct Connection {
    int fd = -1;            // connected, non-blocking, TCP_NODELAY; -1 if none
    bool timedOut = false;  // some address used up its time without an answer
};

// Tries the addresses in order until one connects. Each gets an equal
// share of the time left (a hung first address leaves the others their
// turn); one that fails at once hands its share on. A readable `wakeFd`
// gives up at once.
Connection connectFirst(const std::vector<Endpoint>& addresses, LinkClock::time_point deadline, int wakeFd = -1);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), `deadline`
// passes or `wakeFd` (if not -1) is readable. 1: ready; 0: the time is up;
// -1: woken, or poll failed.
int waitFor(int fd, short events, LinkClock::time_point deadline, int wakeFd = -1);

// Milliseconds until `deadline`, 0 once it has passed.
int remainingMs(LinkClock::time_point deadline);

}  // namespace talvex
