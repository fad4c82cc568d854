/*
 * Does the socket work an engine asks for. drive() takes the engine's actions one by one, and
 * connect, check, send and receive report what happened through the engine's event calls, which
 * lead to its next actions. Only when no action is left and a request is out does it wait for an
 * answer. The methods share fd_, which is -1 while no link is open.
 */
#include "device/ModbusLink.h"

#include "modbus/Mbap.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace talvex {

namespace {

// Both helpers read errno, so they must be called right after the failed call, before anything
// else can change it.
bool again() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
// The unit's end of the link went away: what the engine hears as ended().
bool reset() { return errno == ECONNRESET || errno == EPIPE; }

// Polls with a deadline of now, so it does not wait. It tells a stop from a broken socket after a
// wait or connect has failed; without a descriptor the answer is no.
bool woken(int wakeFd) { return wakeFd >= 0 && waitFor(wakeFd, POLLIN, LinkClock::now()) != 0; }

}  // namespace

void ModbusLink::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the link as closed, so a second close() does nothing and the number, which the system
    // may reuse, is not closed again.
    fd_ = -1;
}

void ModbusLink::drive(LinkEngine& engine, const Peer& peer,
                       const std::function<void(const LinkEngine::Action&)>& onLook, int wakeFd,
                       std::stop_token stop) {
    using Kind = LinkEngine::Action::Kind;
    // The deadline of the answer being awaited; empty when no complete request is out.
    std::optional<LinkClock::time_point> reading;
    for (;;) {
        if (const std::optional<LinkEngine::Action> a = engine.next()) {
            switch (a->kind) {
            case Kind::Connect: connect(engine, peer, a->deadline, wakeFd, stop); break;
            case Kind::Check: check(engine); break;
            case Kind::Send:
                // The old deadline goes first, so a send that fails leaves nothing to wait for.
                reading.reset();
                if (send(engine, a->deadline, wakeFd))
                    reading = a->deadline;
                break;
            case Kind::Close:
                reading.reset();
                close();
                break;
            case Kind::Look:
            case Kind::StopLook:
                if (onLook)
                    onLook(*a);
                break;
            case Kind::Done: return;
            }
            continue;
        }
        // The engine has nothing to do and no answer is due, so control returns to the caller with
        // the link left as it is.
        if (!reading || !engine.busy())
            return;
        receive(engine, *reading, wakeFd);
    }
}

void ModbusLink::connect(LinkEngine& engine, const Peer& peer, LinkClock::time_point deadline, int wakeFd,
                         const std::stop_token& stop) {
    // An open descriptor would be lost when fd_ is overwritten below.
    close();
    const LinkClock::time_point now = LinkClock::now();
    // Lookup and connect share one deadline: if a lookup takes 300 ms of 1000, the connect has 700
    // left.
    const Lookup found = lookUp(peer.host, peer.port, peer.resolver, peer.startThread, deadline, stop);
    switch (found.outcome) {
    case Lookup::Outcome::Found: break;
    case Lookup::Outcome::NotFound: return engine.connectFailed(ConnectFailure::NameNotFound, now);
    case Lookup::Outcome::TimedOut: return engine.connectFailed(ConnectFailure::NameTimedOut, now);
    case Lookup::Outcome::Stopped: return engine.cancel();
    // No thread for the lookup: answered at once, as a refusal is.
    case Lookup::Outcome::NotStarted: return engine.connectFailed(ConnectFailure::Refused, now);
    }
    const Connection c = connectFirst(found.addresses, deadline, wakeFd);
    if (c.fd < 0) {
        // Asked before the failure is reported, so that a connect cut short by a stop is not taken
        // for a refusal or a timeout.
        if (woken(wakeFd))
            return engine.cancel();
        return engine.connectFailed(c.timedOut ? ConnectFailure::TimedOut : ConnectFailure::Refused,
                                    LinkClock::now());
    }
    fd_ = c.fd;
    engine.connected(LinkClock::now());
}

void ModbusLink::check(LinkEngine& engine) {
    // One poll that does not wait: end of stream means the unit closed the
    // link, and anything to read would be taken for the next answer.
    if (fd_ < 0)
        return engine.ended(LinkClock::now());
    if (waitFor(fd_, POLLIN, LinkClock::now()) == 0)
        return engine.fit(LinkClock::now());
    std::uint8_t bytes[modbus::MaxFrameLength];
    const ssize_t n = recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0)
        return engine.received(std::span<const std::uint8_t>(bytes, std::size_t(n)), LinkClock::now());
    // The poll reported something but there is nothing to read after all, so the link still counts
    // as usable.
    if (n < 0 && again())
        return engine.fit(LinkClock::now());
    engine.ended(LinkClock::now());
}

bool ModbusLink::send(LinkEngine& engine, LinkClock::time_point deadline, int wakeFd) {
    // A reference into the engine, so the loop tells the engine nothing until it is about to
    // return.
    const std::vector<std::uint8_t>& frame = engine.frame();
    for (std::size_t sent = 0; sent < frame.size();) {
        // MSG_NOSIGNAL turns a write to a closed link into EPIPE instead of a SIGPIPE that would
        // end the process. A partial send goes on where it stopped: after 5 of 12 bytes, at offset
        // 5.
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && reset()) {
            engine.ended(LinkClock::now());
            return false;
        }
        if (n < 0 && !again()) {
            engine.broke(LinkClock::now());
            return false;
        }
        // Reached when the socket takes no more for now or a signal interrupted the call. The
        // deadline is a point in time, so repeated waits do not extend it.
        const int ready = waitFor(fd_, POLLOUT, deadline, wakeFd);
        if (ready == 0) {
            engine.timedOut(LinkClock::now());
            return false;
        }
        if (ready < 0) {
            woken(wakeFd) ? engine.cancel() : engine.broke(LinkClock::now());
            return false;
        }
    }
    return true;
}

void ModbusLink::receive(LinkEngine& engine, LinkClock::time_point deadline, int wakeFd) {
    const int ready = waitFor(fd_, POLLIN, deadline, wakeFd);
    if (ready == 0)
        return engine.timedOut(LinkClock::now());
    if (ready < 0)
        return woken(wakeFd) ? engine.cancel() : engine.broke(LinkClock::now());
    // One read takes the whole answer when it came in one piece, as it does
    // from a unit that writes it at once.
    std::uint8_t bytes[modbus::MaxFrameLength];
    const ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
    if (n > 0)
        return engine.received(std::span<const std::uint8_t>(bytes, std::size_t(n)), LinkClock::now());
    // Zero bytes is an orderly close by the unit; a reset counts the same.
    if (n == 0 || reset())
        return engine.ended(LinkClock::now());
    // After a passing error nothing is reported; drive() still holds the deadline and calls again
    // for the time left.
    if (!again())
        engine.broke(LinkClock::now());
}

}  // namespace talvex
