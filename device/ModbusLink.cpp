#include "device/ModbusLink.h"

#include "modbus/Mbap.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace talvex {

ModbusLink::Opened ModbusLink::open(const std::string& host, std::uint16_t port, const Resolver& resolver,
                                    const ThreadStarter& startThread, LinkClock::time_point deadline, int wakeFd,
                                    std::stop_token stop) {
    close();
    const Lookup found = lookUp(host, port, resolver, startThread, deadline, stop);
    switch (found.outcome) {
    case Lookup::Outcome::Found: break;
    case Lookup::Outcome::NotFound: return Opened::NameNotFound;
    case Lookup::Outcome::TimedOut: return Opened::NameTimedOut;
    case Lookup::Outcome::Stopped: return Opened::Stopped;
    case Lookup::Outcome::NotStarted: return Opened::NotStarted;
    }
    const Connection c = connectFirst(found.addresses, deadline, wakeFd);
    if (c.fd < 0) {
        if (wakeFd >= 0 && waitFor(wakeFd, POLLIN, LinkClock::now()) != 0)
            return Opened::Stopped;
        return c.timedOut ? Opened::TimedOut : Opened::Refused;
    }
    fd_ = c.fd;
    return Opened::Connected;
}

void ModbusLink::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    answered_ = false;
    stray_ = false;
}

bool ModbusLink::fitForReuse() const {
    // End of stream means the unit closed the link; anything to read would
    // be taken for the next answer.
    return fd_ >= 0 && !stray_ && waitFor(fd_, POLLIN, LinkClock::now()) == 0;
}

ModbusLink::Exchange ModbusLink::exchange(const ModbusRequest& request, LinkClock::time_point deadline, int wakeFd) {
    using Outcome = Exchange::Outcome;
    auto waited = [&](short events) -> std::optional<Outcome> {
        const int ready = waitFor(fd_, events, deadline, wakeFd);
        if (ready == 0)
            return Outcome::TimedOut;
        if (ready < 0)
            return Outcome::Lost;
        return std::nullopt;
    };
    auto again = [] { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; };
    auto reset = [] { return errno == ECONNRESET || errno == EPIPE; };

    const std::uint16_t tid = ++tid_;
    const std::vector<std::uint8_t> frame = requestFrame(request, tid);
    for (std::size_t sent = 0; sent < frame.size();) {
        const ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && reset())
            return {Outcome::ClosedBeforeAnswer, {}};
        if (n < 0 && !again())
            return {Outcome::Lost, {}};
        if (const auto failed = waited(POLLOUT))
            return {*failed, {}};
    }

    // One read takes the whole answer when it came in one piece, as it does
    // from a unit that writes it at once.
    std::uint8_t bytes[modbus::MaxFrameLength];
    std::size_t got = 0, size = 0;
    while (size == 0 || got < size) {
        if (const auto failed = waited(POLLIN))
            return {*failed, {}};
        const ssize_t n = recv(fd_, bytes + got, sizeof bytes - got, 0);
        if (n == 0 || (n < 0 && reset()))
            return {got == 0 ? Outcome::ClosedBeforeAnswer : Outcome::Lost, {}};
        if (n < 0 && again())
            continue;
        if (n < 0)
            return {Outcome::Lost, {}};
        got += std::size_t(n);
        size = answerSize(request, std::span<const std::uint8_t>(bytes, got));
    }
    stray_ = got > size;
    Exchange e{Outcome::Answered, checkAnswer(request, tid, std::span<const std::uint8_t>(bytes, size))};
    if (e.answer.kind != ModbusAnswer::Kind::Malformed)
        answered_ = true;
    return e;
}

}  // namespace talvex
