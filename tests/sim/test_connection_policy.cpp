// The connection policy the simulator's two engines share: requests cut
// from a byte stream, the client limit, the idle timeouts, the descriptor
// shortage and their log lines, the same for one unit and for a plant.

#include "sim/ConnectionPolicy.h"
#include "sim/PlantServer.h"
#include "sim/UnitSimulator.h"
#include "tests/support/CollectedLog.h"
#include "tests/support/DescriptorExhaustion.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SetClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;
using End = LoopbackClient::End;

namespace {

struct StreamCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> reads;  // as they arrive
    std::vector<std::uint16_t> requests;           // the transaction ids cut from them, in order
    RequestBuffer::Front last;                     // what is left at the front
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class RequestStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RequestStream, isCutIntoWholeRequestsInOrder) {
    const StreamCase& c = GetParam();
    RequestBuffer buffer;
    std::vector<std::uint16_t> cut;
    RequestBuffer::Front front = RequestBuffer::Front::Incomplete;
    for (const auto& bytes : c.reads) {
        const auto space = buffer.space();
        ASSERT_GE(space.size(), bytes.size());
        std::copy(bytes.begin(), bytes.end(), space.begin());
        buffer.received(bytes.size());
        while ((front = buffer.front()) == RequestBuffer::Front::Complete) {
            const auto request = buffer.request();
            ASSERT_EQ(request.size(), std::size_t(6 + request[5])) << "a whole frame";
            cut.push_back(std::uint16_t(request[0] << 8 | request[1]));
            buffer.pop();
        }
    }
    EXPECT_EQ(cut, c.requests);
    EXPECT_EQ(front, c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RequestStream,
    ::testing::Values(
        StreamCase{"oneRead", {readStatus(1)}, {1}, RequestBuffer::Front::Incomplete},
        StreamCase{"headerSplit", {{0, 1, 0}, {0, 0, 6, 1, 4, 0, 18, 0, 1}}, {1}, RequestBuffer::Front::Incomplete},
        StreamCase{"twoInOneRead", {joined({readStatus(1), readStatus(2)})}, {1, 2}, RequestBuffer::Front::Incomplete},
        StreamCase{"secondSplit", {joined({readStatus(1), {0, 2, 0, 0}}), {0, 6, 1, 4, 0, 18, 0, 1}}, {1, 2},
                   RequestBuffer::Front::Incomplete},
        StreamCase{"largestRequest", {joined({{0, 7, 0, 0, 0, 254}, std::vector<std::uint8_t>(254, 1)})}, {7},
                   RequestBuffer::Front::Incomplete},
        StreamCase{"otherProtocolAfterARequest", {joined({readStatus(1), {0, 2, 0x12, 0x34, 0, 6, 1}})}, {1},
                   RequestBuffer::Front::Malformed},
        StreamCase{"lengthBeyondAFrame", {{0, 1, 0, 0, 0x10, 0, 1, 4}}, {}, RequestBuffer::Front::Malformed}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Engine { OneUnit, Plant };

void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::OneUnit ? "one unit" : "plant"); }

std::string engineName(Engine e) { return e == Engine::OneUnit ? "oneUnit" : "plant"; }

// One unit on either engine (a plant of one, on one loop), logging to `log`.
class Served {
public:
    Served(Engine engine, SimOptions o, CollectedLog& log) {
        o.port = 0;
        o.log = log.sink();
        if (engine == Engine::OneUnit) {
            one_ = std::make_unique<UnitSimulator>(o);
            one_->start();
            return;
        }
        PlantOptions p;
        p.unit = o;
        p.units = 1;
        p.threads = 1;
        plant_ = std::make_unique<PlantServer>(p);
        plant_->start();
    }
    std::uint16_t port() const { return one_ ? one_->port() : plant_->port(1); }
    int connections() const { return one_ ? one_->connections() : plant_->connections(); }
    std::uint64_t refused() const { return one_ ? one_->connectionsRefused() : plant_->connectionsRefused(); }
    // What a refusal's line says of the unit.
    std::string at() const { return one_ ? "" : " at unit 1"; }
    // What the lines of a connection's own begin with.
    std::string prefix() const { return one_ ? "" : "unit 1: "; }
    void stop() {
        if (one_)
            one_->stop();
        else
            plant_->stop();
    }

private:
    std::unique_ptr<UnitSimulator> one_;
    std::unique_ptr<PlantServer> plant_;
};

class Engines : public ::testing::TestWithParam<Engine> {};

TEST_P(Engines, refuseAClientBeyondTheLimitAndServeAgainWhenOneLeaves) {
    CollectedLog log;
    SimOptions o;
    o.maxClients = 2;
    Served unit(GetParam(), o, log);
    auto first = std::make_unique<LoopbackClient>(unit.port());
    LoopbackClient second(unit.port());
    EXPECT_EQ(first->ask(), End::Complete);
    EXPECT_EQ(second.ask(), End::Complete);
    {
        LoopbackClient third(unit.port());
        ASSERT_TRUE(third.connected()) << "the handshake is the kernel's";
        EXPECT_EQ(third.ask(), End::Closed);
    }
    EXPECT_EQ(unit.refused(), 1u);
    EXPECT_EQ(log.count("refused 127.0.0.1:"), 1);
    EXPECT_EQ(log.count(unit.at() + ": already 2 clients"), 1);
    first.reset();
    ASSERT_TRUE(eventually([&] { return unit.connections() == 1; }));
    LoopbackClient fourth(unit.port());
    EXPECT_EQ(fourth.ask(), End::Complete);
}

TEST_P(Engines, refuseAtOnceWhenOutOfDescriptorsAndServeWhenSomeAreFree) {
    CollectedLog log;
    Served unit(GetParam(), {}, log);
    {
        // Served and logged first: UndefinedBehaviorSanitizer checks the
        // first virtual call on the log's clock with a pipe, which it cannot
        // open once the descriptors are gone.
        LoopbackClient first(unit.port());
        ASSERT_EQ(first.ask(), End::Complete);
        ASSERT_TRUE(eventually([&] { return log.count("connection from") == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return unit.connections() == 0; }));
    DescriptorExhaustion exhaustion(256);
    ASSERT_TRUE(exhaustion.exhausted());
    exhaustion.giveBackOne();  // for the client's own socket
    {
        LoopbackClient starved(unit.port());
        ASSERT_TRUE(starved.connected());
        EXPECT_EQ(starved.ask(), End::Closed) << "closed at once, not left in the backlog";
    }
    EXPECT_EQ(unit.refused(), 1u);
    EXPECT_EQ(log.count("out of file descriptors: refusing connections"), 1);
    EXPECT_EQ(log.count(unit.at() + ": out of file descriptors"), 1) << "the refused connection";
    exhaustion.release();
    LoopbackClient served(unit.port());
    EXPECT_EQ(served.ask(), End::Complete);
    EXPECT_EQ(log.count("file descriptors available again"), 1);
}

// Connections taken are logged as refusals are: the first at once, then at
// most a line a second of the log's clock (moved by hand) with the count
// since the last.
TEST_P(Engines, summariseAFloodOfConnections) {
    CollectedLog log;
    SetClock clock;
    SimOptions o;
    o.logClock = &clock;
    Served unit(GetParam(), o, log);
    constexpr int Connections = 100;
    for (int i = 0; i < Connections; ++i) {
        LoopbackClient c(unit.port());
        ASSERT_EQ(c.ask(), End::Complete) << "connection " << i;
        clock.advance(50ms);
    }
    ASSERT_TRUE(eventually([&] { return unit.connections() == 0; }));
    unit.stop();
    EXPECT_EQ(log.events(unit.prefix() + "connection from 127.0.0.1:"), std::uint64_t(Connections));
    EXPECT_LE(log.count("connection from"), 7) << "5 s of the log's clock";
    EXPECT_EQ(log.count("closed 127.0.0.1:"), 0) << "only under verbose";
}

INSTANTIATE_TEST_SUITE_P(Both, Engines, ::testing::Values(Engine::OneUnit, Engine::Plant),
                         [](const auto& info) { return engineName(info.param); });

struct IdleCase {
    const char* name;
    std::vector<std::uint8_t> sent;  // after one answered request
    const char* line;                // why the connection was closed
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class EngineIdle : public ::testing::TestWithParam<std::tuple<Engine, IdleCase>> {};

// The close is the server's own event, so the client waits for it under
// the hang guard only; the server's log says when and why.
TEST_P(EngineIdle, closesAConnectionIdleForTheTimeoutAndSaysWhy) {
    const auto& [engine, c] = GetParam();
    CollectedLog log;
    SimOptions o;
    o.idleTimeoutMs = 200;
    o.verbose = true;  // each request's line, to time the idleness from
    Served unit(engine, o, log);
    LoopbackClient client(unit.port());
    ASSERT_EQ(client.ask(), End::Complete);
    ASSERT_TRUE(c.sent.empty() || client.send(c.sent));
    EXPECT_EQ(client.receive(1).end, End::Closed);
    ASSERT_TRUE(eventually([&] { return log.count(unit.prefix() + "closed 127.0.0.1:") == 1; }));
    EXPECT_EQ(log.count(c.line), 1);
    const auto answered = log.timeOf(" tid 1 fc 04");
    const auto closed = log.timeOf(c.line);
    ASSERT_TRUE(answered && closed);
    EXPECT_GE(*closed - *answered, 200ms) << "closed before the idle time was up";
    ASSERT_TRUE(eventually([&] { return unit.connections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Both, EngineIdle,
    ::testing::Combine(::testing::Values(Engine::OneUnit, Engine::Plant),
                       ::testing::Values(IdleCase{"silent", {}, " idle for 200 ms, closing"},
                                         IdleCase{"incompleteRequest", {0, 2, 0},
                                                  " idle for 200 ms with an incomplete request (3 bytes), closing"})),
    [](const auto& info) { return engineName(std::get<0>(info.param)) + '_' + std::get<1>(info.param).name; });

}  // namespace
