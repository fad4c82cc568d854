// The simulator as a server under pressure: too many clients, no thread, no
// descriptor, silent clients. Each connection it cannot serve is closed at
// once, and it goes on serving.

#include "device/RegisterMap.h"
#include "sim/UnitSimulator.h"
#include "tests/support/SetClock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The log lines, collected from the server's threads.
struct Log {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(m);
            lines.push_back(line);
        };
    }
    int count(const std::string& part) {
        std::lock_guard lock(m);
        int n = 0;
        for (const auto& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
};

// A raw loopback client reading the status register.
struct Peer {
    // `receiveBuffer` (bytes; 0: the system's) is set before the connect.
    explicit Peer(std::uint16_t port, int receiveBuffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() {
        if (fd >= 0)
            close(fd);
    }
    enum class Result { Answered, Closed, Silent };
    // Sends one read of register 18 and waits up to ms for its answer.
    Result ask(int ms = 1000) const {
        if (!put(ReadStatus))
            return Result::Closed;
        return wait(ms, StatusAnswerLength);
    }
    bool put(std::span<const std::uint8_t> bytes) const {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    static constexpr std::uint8_t ReadStatus[] = {0, 1, 0, 0, 0, 6, 1, 4, 0, 18, 0, 1};
    static constexpr std::size_t StatusAnswerLength = 11;
    // Waits up to ms for `want` bytes (Answered), the end of the stream
    // (Closed) or nothing (Silent).
    Result wait(int ms, std::size_t want) const {
        std::size_t got = 0;
        const auto end = SteadyClock::now() + std::chrono::milliseconds(ms);
        while (got < want && SteadyClock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            std::uint8_t buf[64];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return Result::Closed;
            got += std::size_t(n);
        }
        return got >= want ? Result::Answered : Result::Silent;
    }
    int fd = -1;
    bool connected = false;
};

std::ostream& operator<<(std::ostream& os, Peer::Result r) {
    return os << (r == Peer::Result::Answered ? "answered" : r == Peer::Result::Closed ? "closed" : "silent");
}

SimOptions loopback(Log& log) {
    SimOptions o;
    o.port = 0;
    o.log = log.sink();
    return o;
}

// Waits (bounded) until the simulator counts `n` open connections.
bool openConnectionsReach(const UnitSimulator& sim, int n) {
    const auto end = SteadyClock::now() + 2s;
    while (sim.connections() != n && SteadyClock::now() < end)
        std::this_thread::sleep_for(5ms);
    return sim.connections() == n;
}

TEST(SimServer, refusesClientsBeyondItsLimitAndServesAgainWhenOneLeaves) {
    Log log;
    SimOptions o = loopback(log);
    o.maxClients = 2;
    UnitSimulator sim(o);
    sim.start();
    auto first = std::make_unique<Peer>(sim.port());
    Peer second(sim.port());
    EXPECT_EQ(first->ask(), Peer::Result::Answered);
    EXPECT_EQ(second.ask(), Peer::Result::Answered);
    {
        Peer third(sim.port());
        ASSERT_TRUE(third.connected) << "the handshake is the kernel's";
        EXPECT_EQ(third.ask(), Peer::Result::Closed);
    }
    EXPECT_EQ(sim.connectionsRefused(), 1u);
    EXPECT_EQ(log.count("already 2 clients"), 1);

    first.reset();
    ASSERT_TRUE(openConnectionsReach(sim, 1));
    Peer fourth(sim.port());
    EXPECT_EQ(fourth.ask(), Peer::Result::Answered);
    EXPECT_EQ(second.ask(), Peer::Result::Answered);
}

TEST(SimServer, aBurstBeyondTheLimitIsAnsweredOrClosedButNeverLeftHanging) {
    Log log;
    SimOptions o = loopback(log);
    o.maxClients = 8;
    UnitSimulator sim(o);
    sim.start();
    std::vector<std::unique_ptr<Peer>> burst;
    for (int i = 0; i < 64; ++i)
        burst.push_back(std::make_unique<Peer>(sim.port()));
    int answered = 0, closed = 0, silent = 0;
    for (const auto& p : burst) {
        ASSERT_TRUE(p->connected);
        switch (p->ask()) {
        case Peer::Result::Answered: ++answered; break;
        case Peer::Result::Closed: ++closed; break;
        case Peer::Result::Silent: ++silent; break;
        }
    }
    EXPECT_EQ(silent, 0);
    EXPECT_EQ(answered, 8) << "as many as the limit, all kept open";
    EXPECT_EQ(closed, 56);
    EXPECT_EQ(sim.connectionsRefused(), 56u);
    burst.clear();
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    Peer after(sim.port());
    EXPECT_EQ(after.ask(), Peer::Result::Answered);
}

TEST(SimServer, refusesAConnectionItCannotStartAThreadFor) {
    Log log;
    auto failures = std::make_shared<std::atomic<int>>(1);
    SimOptions o = loopback(log);
    o.startThread = [failures](std::function<void()> body) {
        if (failures->fetch_sub(1) > 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    UnitSimulator sim(o);
    sim.start();
    {
        Peer refused(sim.port());
        EXPECT_EQ(refused.ask(), Peer::Result::Closed);
    }
    EXPECT_EQ(log.count("cannot start a thread"), 1);
    EXPECT_EQ(sim.connections(), 0);
    Peer served(sim.port());
    EXPECT_EQ(served.ask(), Peer::Result::Answered) << "the next connection gets its thread";
    EXPECT_EQ(sim.connectionsRefused(), 1u);
}

TEST(SimServer, closesAConnectionItCannotAnswerAndServesTheNext) {
    Log log;
    UnitSimulator sim(loopback(log));
    sim.start();
    sim.setFault({.kind = SimFault::Kind::Rewrite, .times = 1, .rewrite = [](std::vector<std::uint8_t>&) {
                      throw std::runtime_error("no answer today");
                  }});
    {
        Peer first(sim.port());
        EXPECT_EQ(first.ask(), Peer::Result::Closed);
    }
    EXPECT_EQ(log.count("cannot answer (no answer today), closing"), 1);
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    Peer next(sim.port());
    EXPECT_EQ(next.ask(), Peer::Result::Answered) << "the server goes on";
}

struct IdleCase {
    const char* name;
    int idleTimeoutMs;
    int silentMs;  // how long the client keeps quiet
    Peer::Result afterwards;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class SimServerIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(SimServerIdle, closesOnlyAClientSilentForTheTimeout) {
    const IdleCase& c = GetParam();
    Log log;
    SimOptions o = loopback(log);
    o.idleTimeoutMs = c.idleTimeoutMs;
    UnitSimulator sim(o);
    sim.start();
    Peer peer(sim.port());
    ASSERT_EQ(peer.ask(), Peer::Result::Answered);
    // A closed connection shows as the end of the stream; an open one as silence.
    const Peer::Result quiet = peer.wait(c.silentMs, 1);
    EXPECT_EQ(quiet, c.afterwards == Peer::Result::Closed ? Peer::Result::Closed : Peer::Result::Silent);
    EXPECT_EQ(peer.ask(), c.afterwards);
    EXPECT_EQ(log.count("idle for"), c.afterwards == Peer::Result::Closed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SimServerIdle,
                         ::testing::Values(IdleCase{"silentBeyondTheTimeout", 100, 1000, Peer::Result::Closed},
                                           IdleCase{"silentWithinTheTimeout", 2000, 200, Peer::Result::Answered},
                                           IdleCase{"noTimeout", 0, 300, Peer::Result::Answered}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lowers this process's descriptor limit and uses up every descriptor
// below it; gives them back when it ends.
class Exhaustion {
public:
    explicit Exhaustion(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min(limit, saved_.rlim_cur);
        setrlimit(RLIMIT_NOFILE, &lower);
        for (rlim_t i = 0; i < lower.rlim_cur; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fds_.push_back(fd);
        }
    }
    ~Exhaustion() {
        release();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        return fd < 0 && errno == EMFILE;
    }
    void giveBackOne() {
        close(fds_.back());
        fds_.pop_back();
    }
    void release() {
        for (int fd : fds_)
            close(fd);
        fds_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

TEST(SimServer, outOfDescriptorsRefusesAtOnceAndServesWhenSomeAreFree) {
    Log log;
    UnitSimulator sim(loopback(log));
    sim.start();
    Exhaustion exhaustion(256);
    ASSERT_TRUE(exhaustion.exhausted());
    exhaustion.giveBackOne();  // for the client's own socket
    {
        Peer starved(sim.port());
        ASSERT_TRUE(starved.connected);
        EXPECT_EQ(starved.ask(), Peer::Result::Closed) << "closed at once, not left in the backlog";
    }
    EXPECT_EQ(sim.connectionsRefused(), 1u);
    EXPECT_EQ(log.count("out of file descriptors"), 2) << "the state once, and the refused connection";

    exhaustion.release();
    Peer served(sim.port());
    EXPECT_EQ(served.ask(), Peer::Result::Answered);
    EXPECT_EQ(log.count("file descriptors available again"), 1);
}

// A client that trickles bytes, one every 40 ms, and never completes a
// request, against a server with room for one client: the slot is freed
// once the last complete request (or the connection) is older than the
// idle timeout, and the next client is served.
struct TrickleCase {
    const char* name;
    bool completeRequestFirst;     // one answered request before the trickle
    std::vector<std::uint8_t> at;       // sent at once before the trickle
    std::vector<std::uint8_t> trickle;  // one byte at a time, the last again and again
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

class SimServerTrickle : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(SimServerTrickle, anIncompleteRequestDoesNotHoldTheSlot) {
    const TrickleCase& c = GetParam();
    constexpr int IdleMs = 300;
    Log log;
    SimOptions o = loopback(log);
    o.maxClients = 1;
    o.idleTimeoutMs = IdleMs;
    UnitSimulator sim(o);
    sim.start();
    Peer trickler(sim.port());
    if (c.completeRequestFirst) {
        ASSERT_EQ(trickler.ask(), Peer::Result::Answered);
    }
    const auto since = SteadyClock::now();
    ASSERT_TRUE(trickler.put(c.at));
    {
        Peer meanwhile(sim.port());
        EXPECT_EQ(meanwhile.ask(), Peer::Result::Closed) << "the trickler holds the only slot";
    }
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {  // 2.4 s at the most
        const std::uint8_t b[] = {c.trickle[std::min<std::size_t>(std::size_t(i), c.trickle.size() - 1)]};
        closed = !trickler.put(b) || trickler.wait(40, 1) == Peer::Result::Closed;
    }
    ASSERT_TRUE(closed) << "still open after 60 bytes in 2.4 s";
    EXPECT_GE(SteadyClock::now() - since, std::chrono::milliseconds(IdleMs)) << "not before the idle timeout";
    EXPECT_EQ(log.count("with an incomplete request"), 1);
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    Peer next(sim.port());
    EXPECT_EQ(next.ask(), Peer::Result::Answered);
}

INSTANTIATE_TEST_SUITE_P(
    Trickles, SimServerTrickle,
    ::testing::Values(
        // A header announcing the largest request, then its body byte by byte.
        TrickleCase{"bodyByteByByte", false, {0, 1, 0, 0, 0, 254, 1, 0x10}, {0}},
        TrickleCase{"afterACompleteRequest", true, {0, 2, 0, 0, 0, 254, 1, 0x10}, {0}},
        TrickleCase{"headerByteByByte", false, {}, {0, 1, 0, 0, 0, 254, 1, 0x10, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimServerTrickleSlowly, completeRequestsKeepTheConnectionPastTheIdleTimeout) {
    Log log;
    SimOptions o = loopback(log);
    o.idleTimeoutMs = 300;
    UnitSimulator sim(o);
    sim.start();
    Peer peer(sim.port());
    const std::span<const std::uint8_t> req(Peer::ReadStatus);
    // Six requests, each in two halves 100 ms apart: 1.2 s in all, four
    // idle timeouts, but never 300 ms without a complete one.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(peer.put(req.first(5)));
        EXPECT_EQ(peer.wait(100, 1), Peer::Result::Silent);
        ASSERT_TRUE(peer.put(req.subspan(5)));
        ASSERT_EQ(peer.wait(1000, Peer::StatusAnswerLength), Peer::Result::Answered) << "request " << i;
        EXPECT_EQ(peer.wait(100, 1), Peer::Result::Silent);
    }
    EXPECT_EQ(log.count("idle for"), 0);
}

// A client that sends requests as fast as it can and never reads their
// answers, against a server with room for one client: once the answers
// fill the socket's buffers, the server's send waits no longer than the
// idle timeout, and the slot is free for the next client.
TEST(SimServerNeverReads, aClientThatTakesNoAnswerDoesNotHoldTheSlot) {
    constexpr int IdleMs = 300;
    Log log;
    SimOptions o = loopback(log);
    o.maxClients = 1;
    o.idleTimeoutMs = IdleMs;
    UnitSimulator sim(o);
    sim.start();

    Peer greedy(sim.port(), 4096);  // a small buffer, so the answers fill it sooner
    ASSERT_TRUE(greedy.connected);
    const int fd = greedy.fd;
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    ASSERT_TRUE(openConnectionsReach(sim, 1));

    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 256; ++i)
        burst.insert(burst.end(), std::begin(Peer::ReadStatus), std::end(Peer::ReadStatus));
    const auto since = SteadyClock::now();
    bool closed = false;
    while (!closed && SteadyClock::now() - since < 10s) {
        const ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            std::this_thread::sleep_for(5ms);
        else if (n < 0)
            closed = true;  // reset: the server gave up on this client
        if (log.count("took no answer") > 0)
            closed = true;
    }
    ASSERT_TRUE(closed) << "still served after 10 s without reading an answer";
    EXPECT_GE(SteadyClock::now() - since, std::chrono::milliseconds(IdleMs));
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    EXPECT_EQ(log.count("took no answer for 300 ms"), 1);
    Peer next(sim.port());
    EXPECT_EQ(next.ask(), Peer::Result::Answered);
}

// How requests arrive on the stream: whatever the segments, each complete
// request gets its answer, in order.
struct ArrivalCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> sends;  // 20 ms apart
    std::size_t answers;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class SimServerArrival : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(SimServerArrival, answersEveryCompleteRequestInOrder) {
    const ArrivalCase& c = GetParam();
    Log log;
    UnitSimulator sim(loopback(log));
    sim.start();
    Peer peer(sim.port());
    for (const auto& bytes : c.sends) {
        ASSERT_TRUE(peer.put(bytes));
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::uint8_t> got;
    const auto end = SteadyClock::now() + 2s;
    while (got.size() < c.answers * Peer::StatusAnswerLength && SteadyClock::now() < end) {
        pollfd p{peer.fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        std::uint8_t buf[256];
        const ssize_t n = recv(peer.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "closed";
        got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(got.size(), c.answers * Peer::StatusAnswerLength);
    for (std::size_t i = 0; i < c.answers; ++i) {
        EXPECT_EQ(got[i * Peer::StatusAnswerLength + 1], i + 1) << "transaction id of answer " << i;
        EXPECT_EQ(got[i * Peer::StatusAnswerLength + 7], 4);
    }
    EXPECT_EQ(sim.transactions(), c.answers);
}

std::vector<std::uint8_t> readStatus(std::uint8_t tid) { return {0, tid, 0, 0, 0, 6, 1, 4, 0, 18, 0, 1}; }

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Segments, SimServerArrival,
    ::testing::Values(
        ArrivalCase{"oneSegment", {readStatus(1)}, 1},
        ArrivalCase{"headerSplit", {{0, 1, 0}, {0, 0, 6, 1, 4, 0, 18, 0, 1}}, 1},
        ArrivalCase{"bodySplit", {{0, 1, 0, 0, 0, 6, 1, 4}, {0, 18, 0, 1}}, 1},
        ArrivalCase{"twoInOneSegment", {joined({readStatus(1), readStatus(2)})}, 2},
        ArrivalCase{"secondSplitAcrossSegments",
                    {joined({readStatus(1), {0, 2, 0, 0}}), {0, 6, 1, 4, 0, 18, 0, 1}, readStatus(3)},
                    3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimServer, refusalsAreLoggedAtMostOnceASecondWithTheirCount) {
    Log log;
    SetClock clock;
    SimOptions o = loopback(log);
    o.maxClients = 1;
    o.logClock = &clock;
    UnitSimulator sim(o);
    sim.start();
    Peer held(sim.port());
    ASSERT_EQ(held.ask(), Peer::Result::Answered);
    auto refuseSome = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Peer p(sim.port());
            ASSERT_EQ(p.ask(), Peer::Result::Closed);
        }
    };
    refuseSome(20);
    EXPECT_EQ(log.count("refused"), 1) << "the first at once, the rest held back within the second";
    clock.advance(1s);
    refuseSome(1);
    EXPECT_EQ(log.count("refused"), 2);
    EXPECT_EQ(log.count("already 1 clients (20 times since the last line)"), 1);
    refuseSome(5);
    EXPECT_EQ(log.count("refused"), 2);
    sim.stop();
    EXPECT_EQ(log.count("already 1 clients (5 times since the last line)"), 1) << "held back until the stop";
    EXPECT_EQ(sim.connectionsRefused(), 26u) << "every refusal counted";
}

}  // namespace
