// The simulator as a server under pressure: too many clients, no thread, no
// descriptor, silent clients. Each connection it cannot serve is closed at
// once, and it goes on serving.

#include "modbus/RegisterMap.h"
#include "sim/UnitSimulator.h"
#include "tests/support/CollectedLog.h"
#include "tests/support/DescriptorExhaustion.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SetClock.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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

using End = LoopbackClient::End;

SimOptions loopback(CollectedLog& log) {
    SimOptions o;
    o.port = 0;
    o.log = log.sink();
    return o;
}

// Waits (bounded) until the simulator counts `n` open connections.
bool openConnectionsReach(const UnitSimulator& sim, int n) {
    return eventually([&] { return sim.connections() == n; });
}

TEST(SimServer, refusesClientsBeyondItsLimitAndServesAgainWhenOneLeaves) {
    CollectedLog log;
    SimOptions o = loopback(log);
    o.maxClients = 2;
    UnitSimulator sim(o);
    sim.start();
    auto first = std::make_unique<LoopbackClient>(sim.port());
    LoopbackClient second(sim.port());
    EXPECT_EQ(first->ask(), End::Complete);
    EXPECT_EQ(second.ask(), End::Complete);
    {
        LoopbackClient third(sim.port());
        ASSERT_TRUE(third.connected()) << "the handshake is the kernel's";
        EXPECT_EQ(third.ask(), End::Closed);
    }
    EXPECT_EQ(sim.connectionsRefused(), 1u);
    EXPECT_EQ(log.count("already 2 clients"), 1);

    first.reset();
    ASSERT_TRUE(openConnectionsReach(sim, 1));
    LoopbackClient fourth(sim.port());
    EXPECT_EQ(fourth.ask(), End::Complete);
    EXPECT_EQ(second.ask(), End::Complete);
}

TEST(SimServer, aBurstBeyondTheLimitIsAnsweredOrClosedButNeverLeftHanging) {
    CollectedLog log;
    SimOptions o = loopback(log);
    o.maxClients = 8;
    UnitSimulator sim(o);
    sim.start();
    std::vector<std::unique_ptr<LoopbackClient>> burst;
    for (int i = 0; i < 64; ++i)
        burst.push_back(std::make_unique<LoopbackClient>(sim.port()));
    int answered = 0, closed = 0, silent = 0;
    for (const auto& p : burst) {
        ASSERT_TRUE(p->connected());
        switch (p->ask()) {
        case End::Complete: ++answered; break;
        case End::Closed: ++closed; break;
        case End::Silent: ++silent; break;
        }
    }
    EXPECT_EQ(silent, 0);
    EXPECT_EQ(answered, 8) << "as many as the limit, all kept open";
    EXPECT_EQ(closed, 56);
    EXPECT_EQ(sim.connectionsRefused(), 56u);
    burst.clear();
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    LoopbackClient after(sim.port());
    EXPECT_EQ(after.ask(), End::Complete);
}

TEST(SimServer, refusesAConnectionItCannotStartAThreadFor) {
    CollectedLog log;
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
        LoopbackClient refused(sim.port());
        EXPECT_EQ(refused.ask(), End::Closed);
    }
    EXPECT_EQ(log.count("cannot start a thread"), 1);
    EXPECT_EQ(sim.connections(), 0);
    LoopbackClient served(sim.port());
    EXPECT_EQ(served.ask(), End::Complete) << "the next connection gets its thread";
    EXPECT_EQ(sim.connectionsRefused(), 1u);
}

// The counts hold from the first answer on, even while the accepting
// thread has not yet run on past the client's thread's start.
TEST(SimServer, countsAConnectionBeforeItsFirstAnswer) {
    CollectedLog log;
    SimOptions o = loopback(log);
    o.startThread = [](std::function<void()> body) {
        std::thread t(std::move(body));
        std::this_thread::sleep_for(300ms);  // the accepting thread held up
        return t;
    };
    UnitSimulator sim(o);
    sim.start();
    LoopbackClient peer(sim.port());
    ASSERT_EQ(peer.ask(), End::Complete);
    EXPECT_EQ(sim.connections(), 1);
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
}

TEST(SimServer, closesAConnectionItCannotAnswerAndServesTheNext) {
    CollectedLog log;
    UnitSimulator sim(loopback(log));
    sim.start();
    sim.setFault({.kind = SimFault::Kind::Rewrite, .times = 1, .rewrite = [](std::vector<std::uint8_t>&) {
                      throw std::runtime_error("no answer today");
                  }});
    {
        LoopbackClient first(sim.port());
        EXPECT_EQ(first.ask(), End::Closed);
    }
    EXPECT_EQ(log.count("cannot answer (no answer today), closing"), 1);
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    LoopbackClient next(sim.port());
    EXPECT_EQ(next.ask(), End::Complete) << "the server goes on";
}

struct IdleCase {
    const char* name;
    int idleTimeoutMs;
    int silentMs;  // how long the client keeps quiet
    End afterwards;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class SimServerIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(SimServerIdle, closesOnlyAClientSilentForTheTimeout) {
    const IdleCase& c = GetParam();
    CollectedLog log;
    SimOptions o = loopback(log);
    o.idleTimeoutMs = c.idleTimeoutMs;
    UnitSimulator sim(o);
    sim.start();
    LoopbackClient peer(sim.port());
    ASSERT_EQ(peer.ask(), End::Complete);
    // A closed connection shows as the end of the stream; an open one as silence.
    const End quiet = peer.receive(1, c.silentMs).end;
    EXPECT_EQ(quiet, c.afterwards == End::Closed ? End::Closed : End::Silent);
    EXPECT_EQ(peer.ask(), c.afterwards);
    EXPECT_EQ(log.count("idle for"), c.afterwards == End::Closed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SimServerIdle,
                         ::testing::Values(IdleCase{"silentBeyondTheTimeout", 100, 10000, End::Closed},
                                           IdleCase{"silentWithinTheTimeout", 2000, 200, End::Complete},
                                           IdleCase{"noTimeout", 0, 300, End::Complete}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimServer, outOfDescriptorsRefusesAtOnceAndServesWhenSomeAreFree) {
    CollectedLog log;
    UnitSimulator sim(loopback(log));
    sim.start();
    {
        // One connection served and logged first: UndefinedBehaviorSanitizer
        // checks the first virtual call on the log's clock with a pipe, which
        // it cannot open once the descriptors are gone ("invalid vptr").
        LoopbackClient first(sim.port());
        ASSERT_EQ(first.ask(), End::Complete);
        ASSERT_TRUE(eventually([&] { return log.count("connection from") == 1; }));
    }
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    DescriptorExhaustion exhaustion(256);
    ASSERT_TRUE(exhaustion.exhausted());
    exhaustion.giveBackOne();  // for the client's own socket
    {
        LoopbackClient starved(sim.port());
        ASSERT_TRUE(starved.connected());
        EXPECT_EQ(starved.ask(), End::Closed) << "closed at once, not left in the backlog";
    }
    EXPECT_EQ(sim.connectionsRefused(), 1u);
    EXPECT_EQ(log.count("out of file descriptors"), 2) << "the state once, and the refused connection";

    exhaustion.release();
    LoopbackClient served(sim.port());
    EXPECT_EQ(served.ask(), End::Complete);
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
    CollectedLog log;
    SimOptions o = loopback(log);
    o.maxClients = 1;
    o.idleTimeoutMs = IdleMs;
    UnitSimulator sim(o);
    sim.start();
    // Before the connection, so before the server's idle clock starts.
    const auto since = SteadyClock::now();
    LoopbackClient trickler(sim.port());
    if (c.completeRequestFirst) {
        ASSERT_EQ(trickler.ask(), End::Complete);
    }
    ASSERT_TRUE(trickler.send(c.at));
    {
        LoopbackClient meanwhile(sim.port());
        EXPECT_EQ(meanwhile.ask(), End::Closed) << "the trickler holds the only slot";
    }
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {  // 2.4 s at the most
        const std::uint8_t b[] = {c.trickle[std::min<std::size_t>(std::size_t(i), c.trickle.size() - 1)]};
        closed = !trickler.send(b) || trickler.receive(1, 40).end == End::Closed;
    }
    ASSERT_TRUE(closed) << "still open after 60 bytes in 2.4 s";
    EXPECT_GE(SteadyClock::now() - since, std::chrono::milliseconds(IdleMs)) << "not before the idle timeout";
    EXPECT_EQ(log.count("with an incomplete request"), 1);
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    LoopbackClient next(sim.port());
    EXPECT_EQ(next.ask(), End::Complete);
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
    constexpr int IdleMs = 1000;
    CollectedLog log;
    SimOptions o = loopback(log);
    o.idleTimeoutMs = IdleMs;
    UnitSimulator sim(o);
    sim.start();
    const auto since = SteadyClock::now();
    LoopbackClient peer(sim.port());
    const std::span<const std::uint8_t> req(ReadStatus);
    // Requests in two halves 100 ms apart, about 200 ms each, until the
    // connection has lasted two idle timeouts, but never near one without a
    // complete request.
    for (int i = 0; SteadyClock::now() - since < 2 * std::chrono::milliseconds(IdleMs); ++i) {
        ASSERT_TRUE(peer.send(req.first(5)));
        EXPECT_EQ(peer.receive(1, 100).end, End::Silent);
        ASSERT_TRUE(peer.send(req.subspan(5)));
        ASSERT_EQ(peer.receive(StatusAnswerLength).end, End::Complete) << "request " << i;
        EXPECT_EQ(peer.receive(1, 100).end, End::Silent);
    }
    EXPECT_EQ(log.count("idle for"), 0);
}

// A request whose last piece comes late makes the server wait for it only
// for what is left of the idle time; once answered, the connection has the
// whole idle time again, counted from the answer.
struct PiecesCase {
    const char* name;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> pieces;  // each after a pause (ms)
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

class SimServerPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(SimServerPieces, theIdleTimeoutRunsItsFullLengthFromTheAnswer) {
    constexpr int IdleMs = 2000;
    CollectedLog log;
    SimOptions o = loopback(log);
    o.idleTimeoutMs = IdleMs;
    o.verbose = true;  // the request's own line, written before its answer is sent
    UnitSimulator sim(o);
    sim.start();
    LoopbackClient peer(sim.port());
    for (const auto& [pauseMs, bytes] : GetParam().pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        ASSERT_TRUE(peer.send(bytes));
    }
    ASSERT_EQ(peer.receive(StatusAnswerLength).end, End::Complete);
    EXPECT_EQ(peer.receive(1).end, End::Closed) << "the server's idle close, waited for under the hang guard";
    ASSERT_TRUE(eventually([&] { return log.count("closed 127.0.0.1") == 1; }));
    EXPECT_EQ(log.count("idle for 2000 ms, closing"), 1);
    const auto answered = log.timeOf(" tid 1 fc 04");
    const auto closed = log.timeOf("idle for");
    ASSERT_TRUE(answered && closed);
    EXPECT_GE(*closed - *answered, std::chrono::milliseconds(IdleMs)) << "closed before the idle time was up";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SimServerPieces,
    ::testing::Values(PiecesCase{"oneSegment", {{0, readStatus(1)}}},
                      // The last piece's wait is shortened to about a second.
                      PiecesCase{"lastPieceLate", {{0, {0, 1, 0}}, {1000, {0, 0, 6, 1}}, {20, {4, 0, 18, 0, 1}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends requests as fast as it can and reads their answers
// slowly or not at all, against a server with room for one client: however
// large the socket's send buffer has grown, once an answer has waited the
// idle timeout to be taken the slot is free for the next client. Taken
// means acknowledged by the peer's kernel (the send queue's unacknowledged
// bytes): an answer merely handed to the socket has not been taken, or the
// client would hold the slot until the server's send buffer is full,
// seconds later. The times are the server's own, from its log lines.
struct UnreadCase {
    const char* name;
    std::size_t readBytes;  // every readEveryMs; 0: never
    int readEveryMs;
};

void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

class SimServerUnread : public ::testing::TestWithParam<UnreadCase> {};

TEST_P(SimServerUnread, aClientThatDoesNotTakeItsAnswersLosesTheSlot) {
    const UnreadCase& c = GetParam();
    constexpr int IdleMs = 300;
    CollectedLog log;
    SimOptions o = loopback(log);
    o.maxClients = 1;
    o.idleTimeoutMs = IdleMs;
    o.verbose = true;  // a line for each request, written as its answer is sent
    UnitSimulator sim(o);
    sim.start();

    const auto since = SteadyClock::now();  // before any answer
    LoopbackClient greedy(sim.port(), 4096);  // a small buffer, so the answers fill it sooner
    ASSERT_TRUE(greedy.connected());
    const int fd = greedy.fd();
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    ASSERT_TRUE(openConnectionsReach(sim, 1));

    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 256; ++i)
        burst.insert(burst.end(), std::begin(ReadStatus), std::end(ReadStatus));
    auto lastRead = SteadyClock::now();
    bool closed = false;
    while (!closed && SteadyClock::now() - since < 60s) {
        const ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            closed = true;  // reset: the server gave up on this client
        if (c.readBytes > 0 && SteadyClock::now() - lastRead >= std::chrono::milliseconds(c.readEveryMs)) {
            lastRead = SteadyClock::now();
            std::vector<std::uint8_t> buf(c.readBytes);
            const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                closed = true;
        }
        if (log.count("took no answer") > 0)
            closed = true;
        if (!closed)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(closed) << "still served after a minute with its answers not taken";
    EXPECT_GE(SteadyClock::now() - since, std::chrono::milliseconds(IdleMs));
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    EXPECT_EQ(log.count("took no answer for 300 ms"), 1);
    const auto firstAnswer = log.timeOf(" tid ");
    const auto gaveUp = log.timeOf("took no answer");
    ASSERT_TRUE(firstAnswer && gaveUp);
    // The first answers already fill what the client's small buffer takes:
    // the idle time after them, and the server's own wake-ups.
    EXPECT_LE(*gaveUp - *firstAnswer, std::chrono::milliseconds(IdleMs) + 1s)
        << "closed long after an answer had waited the idle time to be taken";
    LoopbackClient next(sim.port());
    EXPECT_EQ(next.ask(), End::Complete);
}

INSTANTIATE_TEST_SUITE_P(Readers, SimServerUnread,
                         ::testing::Values(UnreadCase{"neverReads", 0, 0},
                                           // About a twentieth of what the server answers, even when loaded.
                                           UnreadCase{"readsSlowly", 1024, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    CollectedLog log;
    UnitSimulator sim(loopback(log));
    sim.start();
    LoopbackClient peer(sim.port());
    for (const auto& bytes : c.sends) {
        ASSERT_TRUE(peer.send(bytes));
        std::this_thread::sleep_for(20ms);
    }
    const auto answers = peer.receive(c.answers * StatusAnswerLength);
    ASSERT_EQ(answers.end, End::Complete);
    const std::vector<std::uint8_t>& got = answers.bytes;
    for (std::size_t i = 0; i < c.answers; ++i) {
        EXPECT_EQ(got[i * StatusAnswerLength + 1], i + 1) << "transaction id of answer " << i;
        EXPECT_EQ(got[i * StatusAnswerLength + 7], 4);
    }
    EXPECT_EQ(sim.transactions(), c.answers);
}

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
    CollectedLog log;
    SetClock clock;
    SimOptions o = loopback(log);
    o.maxClients = 1;
    o.logClock = &clock;
    UnitSimulator sim(o);
    sim.start();
    LoopbackClient held(sim.port());
    ASSERT_EQ(held.ask(), End::Complete);
    auto refuseSome = [&](int n) {
        for (int i = 0; i < n; ++i) {
            LoopbackClient p(sim.port());
            ASSERT_EQ(p.ask(), End::Closed);
        }
    };
    refuseSome(20);
    EXPECT_EQ(log.count("refused"), 1) << "the first at once, the rest held back within the second";
    clock.advance(1s);
    refuseSome(1);
    EXPECT_EQ(log.count("refused"), 2);
    EXPECT_EQ(log.count("already 1 clients (the last of 20 refusals since the last line)"), 1);
    refuseSome(5);
    EXPECT_EQ(log.count("refused"), 2);
    sim.stop();
    EXPECT_EQ(log.count("already 1 clients (the last of 5 refusals since the last line)"), 1) << "held back until the stop";
    EXPECT_EQ(sim.connectionsRefused(), 26u) << "every refusal counted";
}

// Accepted connections are logged as refusals are: the first at once, then
// at most a line a second of the log's clock (moved by hand, 5 ms a
// connection) with the count since the last; each connection's own lines
// (taken, closed) come only under --verbose.
struct ConnectionLogCase {
    const char* name;
    bool verbose;
    int connections;
    int linesAtMost;  // of accepted connections
};

void PrintTo(const ConnectionLogCase& c, std::ostream* os) { *os << c.name; }

class SimServerConnectionLog : public ::testing::TestWithParam<ConnectionLogCase> {};

TEST_P(SimServerConnectionLog, aFloodOfShortConnectionsLeavesAFewLinesThatCountThemAll) {
    const ConnectionLogCase& c = GetParam();
    CollectedLog log;
    SetClock clock;
    SimOptions o = loopback(log);
    o.maxClients = c.connections;  // none refused, however slowly the closed ones end
    o.verbose = c.verbose;
    o.logClock = &clock;
    UnitSimulator sim(o);
    sim.start();
    for (int i = 0; i < c.connections; ++i) {
        LoopbackClient p(sim.port());
        ASSERT_TRUE(p.connected()) << "connection " << i;
        clock.advance(5ms);
    }
    ASSERT_TRUE(eventually([&] { return sim.connectionsAccepted() == std::uint64_t(c.connections); }));
    ASSERT_TRUE(openConnectionsReach(sim, 0));
    sim.stop();
    EXPECT_EQ(log.events("connection from 127.0.0.1:"), std::uint64_t(c.connections)) << "every one counted";
    EXPECT_LE(log.count("connection from 127.0.0.1:"), c.linesAtMost);
    EXPECT_EQ(log.count("closed 127.0.0.1:"), c.verbose ? c.connections : 0);
    EXPECT_EQ(sim.connectionsRefused(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, SimServerConnectionLog,
    ::testing::Values(
        // 10 s of the log's clock: the first line, one a second, and the count held back at the stop.
        ConnectionLogCase{"quiet", false, 2000, 12},
        ConnectionLogCase{"verbose", true, 200, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// Why a connection closed is summarised per cause too, and a line that a
// client's thread held back comes out once due, without a further event.
TEST(SimServer, closingReasonsAreSummarisedAndAHeldBackOneComesWhenDue) {
    CollectedLog log;
    SetClock clock;
    SimOptions o = loopback(log);
    o.logClock = &clock;
    UnitSimulator sim(o);
    sim.start();
    const std::string reason = "cannot answer (no answer today), closing";
    auto failNextAnswer = [&] {
        sim.setFault({.kind = SimFault::Kind::Rewrite, .times = 1, .rewrite = [](std::vector<std::uint8_t>&) {
                          throw std::runtime_error("no answer today");
                      }});
    };
    auto taken = [&](int n) { return eventually([&] { return log.count("connection from") == n; }); };

    failNextAnswer();
    LoopbackClient first(sim.port());
    ASSERT_TRUE(taken(1));
    EXPECT_EQ(first.ask(), End::Closed);
    clock.advance(1s);
    failNextAnswer();
    LoopbackClient second(sim.port());
    ASSERT_TRUE(taken(2));
    clock.advance(500ms);
    EXPECT_EQ(second.ask(), End::Closed);
    EXPECT_EQ(log.count(reason), 2) << "1.5 s after the first";
    clock.advance(500ms);
    failNextAnswer();
    LoopbackClient third(sim.port());
    ASSERT_TRUE(taken(3)) << "a second after the last: nothing of the connections held back";
    EXPECT_EQ(third.ask(), End::Closed);
    EXPECT_EQ(log.count(reason), 2) << "half a second after the last: held back";
    clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return log.count(reason) == 3; })) << "the held-back line never came";
}

}  // namespace
