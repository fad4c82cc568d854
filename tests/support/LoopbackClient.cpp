/*
 * Speaks raw bytes over one blocking TCP socket and sorts out how each read ended. The constructor
 * makes the only connection attempt and the destructor closes the descriptor. receive polls
 * against a fixed deadline, gathers the pieces and tells a finished read from an ended link and
 * from silence. ask joins send and receive into one status exchange.
 */
#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace talvex {

std::vector<std::uint8_t> readStatus(std::uint16_t tid) {
    std::vector<std::uint8_t> frame(ReadStatus.begin(), ReadStatus.end());
    // High byte first: a tid of 0x1234 gives 0x12, then 0x34.
    frame[0] = std::uint8_t(tid >> 8);
    frame[1] = std::uint8_t(tid);
    return frame;
}

LoopbackClient::LoopbackClient(std::uint16_t port, int receiveBuffer, bool ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        connectError_ = errno;
        return;
    }
    // Has to come before connect, because TCP settles the window scale during the handshake.
    if (receiveBuffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int rc = -1;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
    connectError_ = connected_ ? 0 : errno;
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0)
        close(fd_);
}

bool LoopbackClient::send(std::span<const std::uint8_t> bytes) const {
    // MSG_NOSIGNAL makes a write to a closed link return an error instead of raising SIGPIPE,
    // which would end the test process.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

LoopbackClient::Received LoopbackClient::receive(std::size_t want, int ms) const {
    using Clock = std::chrono::steady_clock;
    Received r;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    // Once the time is up, one look without waiting at what has come.
    for (bool last = false; r.bytes.size() < want && !last;) {
        // Rounded up, so that 0.4 ms left makes poll wait 1 ms and does not count as time already
        // up.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            left = 0;
            last = true;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, int(left));
        // An interrupted poll goes round again with the time that is left; another error counts as
        // a closed link.
        if (ready < 0 && errno != EINTR) {
            r.end = End::Closed;
            return r;
        }
        if (ready <= 0)
            continue;
        std::uint8_t buf[512];
        // Asks for no more than is missing: with 11 wanted and 9 in hand it reads at most 2, and
        // later bytes stay in the socket for the next receive.
        const ssize_t n = recv(fd_, buf, std::min(sizeof buf, want - r.bytes.size()), 0);
        if (n > 0) {
            r.bytes.insert(r.bytes.end(), buf, buf + n);
            ++r.pieces;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Here n is 0 for the peer's FIN and negative for an error. Bytes that came earlier stay
        // in the result.
        r.end = End::Closed;
        r.reset = n < 0 && errno == ECONNRESET;
        return r;
    }
    // Part of an answer is still Silent: 5 bytes of 11 at the deadline come back with that end.
    r.end = r.bytes.size() >= want ? End::Complete : End::Silent;
    return r;
}

LoopbackClient::End LoopbackClient::ask(int ms) const {
    if (!send(ReadStatus))
        return End::Closed;
    // Judged by length alone; the content of the answer is not looked at.
    return receive(StatusAnswerLength, ms).end;
}

std::ostream& operator<<(std::ostream& os, LoopbackClient::End end) {
    switch (end) {
    case LoopbackClient::End::Complete: return os << "complete";
    case LoopbackClient::End::Closed: return os << "closed";
    case LoopbackClient::End::Silent: return os << "silent";
    }
    return os << "?";
}

}  // namespace talvex
