/*
 * Implements the connection rules that the simulator's engines share. Received bytes go through
 * space() and received() into a buffer, front() measures the first request, and request() and
 * pop() rely on the length it recorded. Every refusal, for too many clients or for lack of
 * descriptors, ends in refuse(), which counts, logs and closes. Events such as accepting or
 * closing for idleness go through note(), which either logs at once or leaves the line to the
 * summary.
 */
#include "sim/ConnectionPolicy.h"

#include "core/HostPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvex {

namespace {

// EMFILE is the process's own limit and ENFILE the system's; the two memory errors get the same
// treatment.
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The mask keeps the result at two digits: 3 gives "03".
std::string hex2(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// "unit 3: " before a plant's lines.
std::string prefix(const std::string& unit) { return unit.empty() ? std::string() : unit + ": "; }

// Returns -1 on failure, which accept() treats as having no spare and tries to mend later.
int openSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

std::string peerName(const sockaddr* sa) {
    // Stays "?" with port 0 for a family other than IPv4 and IPv6. The IPv6 length is enough for
    // both.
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

RequestBuffer::Front RequestBuffer::front() {
    // 0 until a whole header has come.
    const std::optional<std::size_t> length = modbus::requestLength(std::span<const std::uint8_t>(bytes_, have_));
    if (!length)
        return Front::Malformed;
    if (*length == 0 || have_ < *length)
        return Front::Incomplete;
    // Set only for a complete request, so request() and pop() are meaningful only after front()
    // has returned Complete.
    frontLength_ = *length;
    return Front::Complete;
}

void RequestBuffer::pop() {
    // Reduced first because the remainder is what has to move: with 20 bytes held and a request of
    // 12, the last 8 go to the start. The two areas may overlap, hence memmove.
    have_ -= frontLength_;
    std::memmove(bytes_, bytes_ + frontLength_, have_);
    // Until front() finds another request, request() is empty and a further pop() removes nothing.
    frontLength_ = 0;
}

// The summary's callback captures this, so the object must stay where it was built. limits_ has to
// be declared before summary_, whose clock is chosen from it.
ConnectionPolicy::ConnectionPolicy(const ConnectionLimits& limits, std::atomic<std::uint64_t>& refused,
                                   std::function<void()> wake)
    : limits_(limits),
      refused_(refused),
      wake_(std::move(wake)),
      summary_([this](const std::string& line) { log(line); }, limits_.logClock ? *limits_.logClock : systemClock()),
      spareFd_(openSpare()) {}

ConnectionPolicy::~ConnectionPolicy() {
    if (spareFd_ >= 0)
        close(spareFd_);
}

void ConnectionPolicy::log(const std::string& line) const {
    if (limits_.log)
        limits_.log(line);
}

void ConnectionPolicy::note(const std::string& cause, const std::string& line, const std::string& counted) {
    if (limits_.verbose)
        log(line);
    else if (summary_.note(cause, line, counted) && wake_)
        wake_();
}

int ConnectionPolicy::accept(int listenFd, int flags, std::string* peer, bool* rest, const std::string& unit) {
    *rest = false;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, flags);
    if (fd < 0) {
        if (!outOfDescriptors(errno))
            return -1;  // EAGAIN, EINTR, ECONNABORTED and the like: the next wait tells
        // Logged only on entering the shortage, not for each connection refused during it.
        if (!starved_)
            summary_.note("starved", "out of file descriptors: refusing connections until some are free");
        starved_ = true;
        bool taken = false;
        if (spareFd_ >= 0) {
            // Closing the spare frees one descriptor for the accept below. Another thread may grab
            // it first; then that accept fails, taken stays false and the caller is told to rest.
            close(spareFd_);
            spareFd_ = -1;
            sockaddr_storage pending{};
            socklen_t pendingLength = sizeof pending;
            const int refusedFd = accept4(listenFd, reinterpret_cast<sockaddr*>(&pending), &pendingLength, SOCK_CLOEXEC);
            if (refusedFd >= 0) {
                // refuse() closes refusedFd, which has to happen before openSpare() can get the
                // descriptor back.
                refuse(refusedFd, peerName(reinterpret_cast<sockaddr*>(&pending)), "out of file descriptors", unit);
                taken = true;
            }
            spareFd_ = openSpare();
        }
        *rest = !taken || spareFd_ < 0;
        // Also -1 when a connection was taken, since it has already been refused and closed.
        return -1;
    }
    if (starved_) {
        starved_ = false;
        summary_.note("available", "file descriptors available again");
    }
    // Makes up for a spare that could not be reopened earlier.
    if (spareFd_ < 0)
        spareFd_ = openSpare();
    *peer = peerName(reinterpret_cast<sockaddr*>(&address));
    return fd;
}

// `open` does not count the new connection: with a limit of 64, 63 open ones admit it and 64
// refuse it. After false, fd is already closed and the caller must not use it.
bool ConnectionPolicy::admit(int fd, const std::string& peer, int open, const std::string& unit) {
    if (open < limits_.maxClients)
        return true;
    refuse(fd, peer, "already " + std::to_string(limits_.maxClients) + " clients", unit);
    return false;
}

void ConnectionPolicy::refuse(int fd, const std::string& peer, const std::string& why, const std::string& unit) {
    ++refused_;
    // The cause leaves the peer out, so refusals of different clients for one reason at one unit
    // are summarised together.
    summary_.note(prefix(unit) + why, "refused " + peer + (unit.empty() ? "" : " at " + unit) + ": " + why,
                  "refusals");
    close(fd);
}

std::chrono::milliseconds ConnectionPolicy::idleLeft(std::chrono::steady_clock::time_point since,
                                                     std::chrono::steady_clock::time_point now) const {
    // Rounded up, so 0.4 ms left gives 1 and not 0, which would read as expired. Ask only when
    // idleLimit() holds: with a timeout of 0 nothing would ever be left.
    return std::chrono::ceil<std::chrono::milliseconds>(since + idleTimeout() - now);
}

// The causes carry no unit, unlike those in refuse(), so a plant's idle closes are summarised
// across its units.
void ConnectionPolicy::idleClose(const std::string& peer, Idle why, std::size_t pending, const std::string& unit) {
    const std::string ms = std::to_string(limits_.idleTimeoutMs);
    switch (why) {
    case Idle::Silent:
        note("idle", prefix(unit) + peer + " idle for " + ms + " ms, closing", "connections closed for idleness");
        break;
    case Idle::IncompleteRequest:
        note("incomplete request", prefix(unit) + peer + " idle for " + ms + " ms with an incomplete request (" +
                                       std::to_string(pending) + " bytes), closing",
             "connections closed with an incomplete request");
        break;
    case Idle::AnswerNotTaken:
        note("took no answer", prefix(unit) + peer + " took no answer for " + ms + " ms, closing",
             "connections closed with an answer not taken");
        break;
    }
}

void ConnectionPolicy::accepted(const std::string& peer, const std::string& unit) {
    note("accepted", prefix(unit) + "connection from " + peer, "connections");
}

void ConnectionPolicy::closed(const std::string& peer, const std::string& unit) {
    if (limits_.verbose)
        log(prefix(unit) + "closed " + peer);
}

void ConnectionPolicy::malformedHeader(const std::string& peer, const std::string& unit) {
    note("malformed request header", prefix(unit) + peer + " malformed request header, closing",
         "connections closed for a malformed header");
}

void ConnectionPolicy::cannotAnswer(const std::string& peer, const std::string& what, const std::string& unit) {
    note("cannot answer", prefix(unit) + peer + " cannot answer (" + what + "), closing",
         "connections closed unanswered");
}

void ConnectionPolicy::request(const std::string& peer, std::span<const std::uint8_t> frame, const std::string& note,
                               const std::string& unit) {
    if (!limits_.verbose)
        return;
    const auto pdu = modbus::pdu(frame);
    // The frame must hold a whole header and a function code; neither is checked here.
    std::string line = prefix(unit) + peer + " tid " + std::to_string(modbus::header(frame)->transactionId) + " fc " +
                       hex2(pdu[0]);
    // Five bytes are the function code and two 16-bit fields: 03 00 10 00 02 logs "addr 16 n/value
    // 2".
    if (pdu.size() >= 5)
        line += " addr " + std::to_string(modbus::get16(pdu, 1)) + " n/value " + std::to_string(modbus::get16(pdu, 3));
    log(line + " -> " + note);
}

}  // namespace talvex
