#pragma once

// What the simulator's two engines do alike with a connection, whatever
// waits for it (SimServer: a thread per connection; PlantServer: event
// loops), so that one unit and a plant cannot drift apart: a connection's
// bytes cut into requests by the codec, how many clients a unit serves and
// how a refused one is closed, counted and logged, when a connection has
// been idle too long, what happens when the descriptors run out, and the
// log lines of it all. Plain classes without threads of their own.

#include "core/Clock.h"
#include "core/SummarisedLog.h"
#include "modbus/Mbap.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace talvex {

// "127.0.0.1:40312", "[::1]:40312".
std::string peerName(const sockaddr* address);

// A connection's bytes, cut into whole requests by the codec's framing.
// One read fills space(); each complete request is carried out and popped
// in turn, so that requests split over reads, or several in one, are
// answered one at a time and in order.
class RequestBuffer {
public:
    enum class Front { Incomplete, Complete, Malformed };

    std::span<std::uint8_t> space() { return {bytes_ + have_, sizeof bytes_ - have_}; }
    void received(std::size_t n) { have_ += n; }
    // Malformed: a header no request has, after which the link is closed.
    Front front();
    std::span<const std::uint8_t> request() const { return {bytes_, frontLength_}; }  // when Complete
    void pop();
    std::size_t size() const { return have_; }

private:
    std::uint8_t bytes_[modbus::MaxFrameLength];
    std::size_t have_ = 0;
    std::size_t frontLength_ = 0;
};

// Why a connection is closed for idleness.
enum class Idle {
    Silent,             // no byte since the last complete request
    IncompleteRequest,  // bytes of a request, never completed
    AnswerNotTaken,     // its answer not taken from the socket
};

struct ConnectionLimits {
    int maxClients = 64;
    // From the last complete request, or from when the oldest answer not
    // taken was ready; 0: never.
    int idleTimeoutMs = 60'000;
    bool verbose = false;  // every connection's own lines as they come, and a line per request
    std::function<void(const std::string&)> log;
    Clock* logClock = nullptr;  // null: the system's
};

// One accepting thread's policy: SimServer has one, a plant one per event
// loop. Its log and counter may be used from other threads too; the
// descriptor reserve (accept) only from the accepting one.
class ConnectionPolicy {
public:
    // `refused` counts the refusals of every policy that shares it; `wake`,
    // if given, is called when the summary holds back a line that falls due
    // later, for a thread that waits without looking at flushDue().
    ConnectionPolicy(const ConnectionLimits& limits, std::atomic<std::uint64_t>& refused,
                     std::function<void()> wake = nullptr);
    ~ConnectionPolicy();
    ConnectionPolicy(const ConnectionPolicy&) = delete;
    ConnectionPolicy& operator=(const ConnectionPolicy&) = delete;

    // A pending connection taken from `listenFd` (accept4 with `flags`), its
    // peer's name in *peer; -1 when none is taken. Out of descriptors, a
    // spare one is given up to take the pending connection and refuse it, so
    // that its client learns at once and the listener stops being readable;
    // *rest then says whether, without a spare, the caller should leave the
    // listener alone for restTime() rather than poll a socket that stays
    // readable.
    int accept(int listenFd, int flags, std::string* peer, bool* rest, const std::string& unit = {});
    static constexpr std::chrono::milliseconds restTime() { return std::chrono::milliseconds(100); }

    // Whether a unit with `open` connections may serve one more; if not,
    // `fd` is refused. `unit`, here and below, names a plant's unit
    // ("unit 3") for the log, empty for one unit.
    bool admit(int fd, const std::string& peer, int open, const std::string& unit = {});
    // Counted and logged (which may hold the line back for its summary)
    // before the close, so that whoever sees the close finds both.
    void refuse(int fd, const std::string& peer, const std::string& why, const std::string& unit = {});

    bool idleLimit() const { return limits_.idleTimeoutMs > 0; }
    std::chrono::milliseconds idleTimeout() const { return std::chrono::milliseconds(limits_.idleTimeoutMs); }
    // How long a connection idle since `since` has left; <= 0: close it.
    std::chrono::milliseconds idleLeft(std::chrono::steady_clock::time_point since,
                                       std::chrono::steady_clock::time_point now) const;
    // Logs why an idle connection is closed; `pending` the bytes of an incomplete request.
    void idleClose(const std::string& peer, Idle why, std::size_t pending, const std::string& unit = {});

    // The lines of a connection's life: summarised per cause unless verbose.
    void accepted(const std::string& peer, const std::string& unit = {});
    void closed(const std::string& peer, const std::string& unit = {});  // verbose only
    void malformedHeader(const std::string& peer, const std::string& unit = {});
    void cannotAnswer(const std::string& peer, const std::string& what, const std::string& unit = {});
    // Under verbose, a line for a request and what it got.
    void request(const std::string& peer, std::span<const std::uint8_t> frame, const std::string& note,
                 const std::string& unit = {});
    bool verbose() const { return limits_.verbose; }

    // A line as it is, not summarised.
    void log(const std::string& line) const;
    // A line of a connection's own: as it is under verbose, else summarised
    // with every other connection's of its cause, the count's line naming
    // what it counts (`counted`, a plural).
    void note(const std::string& cause, const std::string& line, const std::string& counted);
    SummarisedLog& summary() { return summary_; }

private:
    ConnectionLimits limits_;
    std::atomic<std::uint64_t>& refused_;
    std::function<void()> wake_;
    SummarisedLog summary_;
    int spareFd_ = -1;  // kept open, to be given up when every other descriptor is in use
    bool starved_ = false;
};

}  // namespace talvex
