// Odd units: the faults that bend an answer's framing or end the link
// oddly, seen by a raw client over loopback, from one unit and from a unit
// of a plant alike. Each fault is set for one request, so the request after
// it (on the same link if the fault left it open) is answered as usual.

#include "modbus/RegisterMap.h"
#include "sim/PlantServer.h"
#include "sim/UnitSimulator.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace talvex;
using End = LoopbackClient::End;

namespace {

enum class Engine { OneUnit, Plant };

void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::OneUnit ? "one unit" : "plant"); }

// One unit with `fault`, served by either engine: in a plant, unit 2 of 2,
// the only one given the fault.
class OddUnit {
public:
    OddUnit(Engine engine, const SimFault& fault) {
        SimOptions o;
        o.port = 0;
        o.fault = fault;
        if (engine == Engine::OneUnit) {
            one_ = std::make_unique<UnitSimulator>(o);
            one_->start();
            return;
        }
        PlantOptions p;
        p.unit = o;
        p.units = 2;
        p.faultUnits = std::vector<int>{2};
        plant_ = std::make_unique<PlantServer>(p);
        plant_->start();
    }
    std::uint16_t port() const { return one_ ? one_->port() : plant_->port(2); }
    std::uint16_t healthyNeighbour() const { return plant_ ? plant_->port(1) : 0; }
    int connections() const { return one_ ? one_->connections() : plant_->connections(); }

private:
    std::unique_ptr<UnitSimulator> one_;
    std::unique_ptr<PlantServer> plant_;
};

// The status register's answer, analog values valid, under `tid`.
std::vector<std::uint8_t> statusAnswer(std::uint8_t tid) { return {0, tid, 0, 0, 0, 5, 1, 4, 2, 0, 1}; }

enum class Link { Open, Closed, Reset };

struct OddCase {
    const char* name;
    SimFault fault;
    std::vector<std::uint8_t> answer;  // what the read of the status register under tid 1 gets
    Link after;                        // the link once that has come
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint8_t> withStrayBytes() {
    auto b = statusAnswer(1);
    b.push_back(0x00);
    b.push_back(0xFF);
    return b;
}

const std::vector<OddCase> OddCases = {
    {"strayBytes", {.kind = SimFault::Kind::StrayBytes, .times = 1}, withStrayBytes(), Link::Open},
    {"resetWithoutAnswer", {.kind = SimFault::Kind::ResetWithoutAnswer, .times = 1}, {}, Link::Reset},
    {"resetAfterAnswer", {.kind = SimFault::Kind::ResetAfterAnswer, .times = 1}, statusAnswer(1), Link::Reset},
    {"halfAnswer", {.kind = SimFault::Kind::HalfAnswer, .times = 1}, {0, 1, 0, 0, 0}, Link::Open},
    {"trickle", {.kind = SimFault::Kind::Trickle, .times = 1}, statusAnswer(1), Link::Open},
    {"wrongProtocolId", {.kind = SimFault::Kind::WrongProtocolId, .times = 1}, {0, 1, 0, 1, 0, 5, 1, 4, 2, 0, 1},
     Link::Open},
    // The closes beside the resets: a FIN, not a reset.
    {"closeWithoutAnswer", {.kind = SimFault::Kind::CloseWithoutAnswer, .times = 1}, {}, Link::Closed},
    {"closeAfterAnswer", {.kind = SimFault::Kind::CloseAfterAnswer, .times = 1}, statusAnswer(1), Link::Closed},
};

class OddUnits : public ::testing::TestWithParam<std::tuple<Engine, OddCase>> {};

TEST_P(OddUnits, sendWhatTheFaultSaysThenAnswerAsUsual) {
    const auto& [engine, c] = GetParam();
    OddUnit unit(engine, c.fault);
    LoopbackClient client(unit.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(readStatus(1)));

    const auto got = client.receive(c.answer.size());
    ASSERT_EQ(got.end, End::Complete) << "got " << got.bytes.size() << " bytes";
    EXPECT_EQ(got.bytes, c.answer);
    if (c.fault.kind == SimFault::Kind::StrayBytes) {
        EXPECT_EQ(got.pieces, 1u) << "the stray bytes come in the answer's write";
    }

    if (c.after == Link::Open) {
        // Silence, not an end of the link: load can only make it quieter.
        const auto more = client.receiveFor(300);
        EXPECT_EQ(more.end, End::Silent);
        EXPECT_TRUE(more.bytes.empty());
        ASSERT_TRUE(client.send(readStatus(2)));
        EXPECT_EQ(client.receive(StatusAnswerLength).bytes, statusAnswer(2)) << "the next request, on that link";
        return;
    }
    const auto end = client.receive(1);
    EXPECT_EQ(end.end, End::Closed);
    EXPECT_TRUE(end.bytes.empty());
    EXPECT_EQ(end.reset, c.after == Link::Reset) << "a reset (ECONNRESET) rather than a FIN, or the other way";
    ASSERT_TRUE(eventually([&] { return unit.connections() == 0; }));
    LoopbackClient next(unit.port());
    ASSERT_TRUE(next.send(readStatus(2)));
    EXPECT_EQ(next.receive(StatusAnswerLength).bytes, statusAnswer(2)) << "the next request, on a new link";
}

INSTANTIATE_TEST_SUITE_P(Faults, OddUnits, ::testing::Combine(::testing::Values(Engine::OneUnit, Engine::Plant),
                                                             ::testing::ValuesIn(OddCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Engine::OneUnit ? "oneUnit_" : "plant_") +
                                    std::get<1>(info.param).name;
                         });

class OddUnitEngines : public ::testing::TestWithParam<Engine> {};

// The trickle's bytes 200 ms apart: for the answer to come in one read the
// client would have to be kept from its socket for the whole two seconds.
TEST_P(OddUnitEngines, aTrickledAnswerComesInPiecesAndWhole) {
    OddUnit unit(GetParam(), {.kind = SimFault::Kind::Trickle, .times = 1, .trickleMs = 200});
    LoopbackClient client(unit.port());
    ASSERT_TRUE(client.send(readStatus(1)));
    const auto got = client.receive(StatusAnswerLength);
    EXPECT_EQ(got.bytes, statusAnswer(1));
    EXPECT_GT(got.pieces, 1u);
}

// A fault for one function code leaves the others' answers alone, and
// waits for its own.
TEST_P(OddUnitEngines, aFaultForAnotherFunctionLeavesTheReadAlone) {
    OddUnit unit(GetParam(), {.kind = SimFault::Kind::ResetWithoutAnswer, .functionCode = 1});
    LoopbackClient client(unit.port());
    for (std::uint8_t tid = 1; tid <= 3; ++tid) {
        ASSERT_TRUE(client.send(readStatus(tid)));
        EXPECT_EQ(client.receive(StatusAnswerLength).bytes, statusAnswer(tid));
    }
    const std::vector<std::uint8_t> readCoils = {0, 4, 0, 0, 0, 6, 1, 1, 0, 0, 0, 4};
    ASSERT_TRUE(client.send(readCoils));
    const auto end = client.receive(1);
    EXPECT_EQ(end.end, End::Closed);
    EXPECT_TRUE(end.reset);
}

// A plant's other units do not get a fault meant for one.
TEST(OddUnitPlant, theNeighbourOfAnOddUnitAnswersAsUsual) {
    OddUnit unit(Engine::Plant, {.kind = SimFault::Kind::HalfAnswer});
    LoopbackClient neighbour(unit.healthyNeighbour());
    ASSERT_TRUE(neighbour.send(readStatus(1)));
    EXPECT_EQ(neighbour.receive(StatusAnswerLength).bytes, statusAnswer(1));
}

INSTANTIATE_TEST_SUITE_P(Engines, OddUnitEngines, ::testing::Values(Engine::OneUnit, Engine::Plant),
                         [](const auto& info) { return std::string(info.param == Engine::OneUnit ? "oneUnit" : "plant"); });

}  // namespace
