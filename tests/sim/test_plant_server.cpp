// A plant of simulated units in one process: consecutive ports, each unit
// its own values and texts, hung units silent while the others answer, a
// taken port a clear error, and threads and descriptors that do not grow
// with the units.

#include "modbus/RegisterMap.h"
#include "sim/PlantServer.h"
#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// Whether the answer to a read of the status register comes within ms;
// the default only guards against a hang.
bool answered(const LoopbackClient& c, int ms = LoopbackClient::HangGuardMs) {
    return c.receive(StatusAnswerLength, ms).end == LoopbackClient::End::Complete;
}

// What a Modbus client reads from one unit.
struct Reading {
    bool ok = false;
    std::vector<std::int32_t> analog;
    std::string name, serial;
};

// `seconds` for each answer: ample for a unit that answers, short for one
// that is meant to stay silent.
Reading read(std::uint16_t port, int seconds = 10) {
    Reading r;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx)
        return r;
    modbus_set_response_timeout(ctx, std::uint32_t(seconds), 0);
    std::uint16_t regs[regmap::InfoTextRegisters * 6] = {};
    if (modbus_connect(ctx) == 0 && modbus_read_input_registers(ctx, regmap::AnalogFirst, 16, regs) == 16) {
        for (int ch = 0; ch < 8; ++ch)
            r.analog.push_back(std::int32_t((std::uint32_t(regs[2 * ch]) << 16) | regs[2 * ch + 1]));
        const int first = regmap::InfoFirst;
        if (modbus_read_input_registers(ctx, first, regmap::InfoTextRegisters * 6, regs) ==
            regmap::InfoTextRegisters * 6) {
            auto text = [&](int n) {
                std::string s;
                for (int i = 0; i < regmap::InfoTextRegisters; ++i) {
                    const std::uint16_t w = regs[regmap::InfoTextRegisters * (n - 1) + i];
                    s += char(w >> 8);
                    s += char(w & 0xFF);
                }
                return s.substr(0, s.find('\0'));
            };
            r.serial = text(3);
            r.name = text(6);
            r.ok = true;
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return r;
}

int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A plant of `units` on a free block of loopback ports.
PlantOptions plantOf(int units, std::vector<int> hung = {}, int threads = 0) {
    PlantOptions o;
    o.unit.port = 0;
    o.units = units;
    o.hungUnits = std::move(hung);
    o.threads = threads;
    return o;
}

struct Layout {
    const char* name;
    int units;
    std::vector<int> hung;
    int threads;  // 0: the default
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class PlantLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(PlantLayouts, eachUnitAnswersOnItsOwnPortWithItsOwnValuesAndTheHungOnesStaySilent) {
    const Layout& l = GetParam();
    PlantServer plant(plantOf(l.units, l.hung, l.threads));
    plant.start();
    ASSERT_EQ(plant.units(), l.units);
    EXPECT_LE(plant.threads(), 4);
    EXPECT_EQ(plant.address(), "127.0.0.1:" + std::to_string(plant.port(1)) + '-' +
                                   std::to_string(plant.port(l.units)));

    // Every healthy unit is asked first, over connections kept open, while
    // the hung ones hold theirs with a request each.
    std::vector<std::unique_ptr<LoopbackClient>> hung;
    for (int k : l.hung) {
        hung.push_back(std::make_unique<LoopbackClient>(plant.port(k)));
        ASSERT_TRUE(hung.back()->connected() && hung.back()->send(ReadStatus)) << "unit " << k;
    }
    for (int k = 1; k <= l.units; ++k) {
        EXPECT_EQ(plant.port(k), plant.port(1) + k - 1) << "unit " << k;
        if (std::find(l.hung.begin(), l.hung.end(), k) != l.hung.end())
            continue;
        const Reading r = read(plant.port(k));
        ASSERT_TRUE(r.ok) << "unit " << k;
        for (int ch = 1; ch <= 8; ++ch)
            EXPECT_EQ(r.analog[std::size_t(ch - 1)], k * 1000 + ch) << "unit " << k << " Ch." << ch;
        EXPECT_EQ(r.name, "シミュレータ " + std::to_string(k));
        char serial[16];
        std::snprintf(serial, sizeof serial, "SIM%05d", k);
        EXPECT_EQ(r.serial, serial);
    }
    // The hung units took their requests, and no answer has come after all
    // the healthy units' answers.
    for (std::size_t i = 0; i < l.hung.size(); ++i) {
        EXPECT_EQ(plant.transactions(l.hung[i]), 1u) << "unit " << l.hung[i];
        EXPECT_FALSE(answered(*hung[i], 200)) << "hung unit " << l.hung[i] << " answered";
    }
}

INSTANTIATE_TEST_SUITE_P(Plant, PlantLayouts,
                         ::testing::Values(Layout{"oneUnit", 1, {}, 0},
                                           Layout{"tenUnitsThreeHung", 10, {2, 5, 10}, 0},
                                           Layout{"moreUnitsThanLoops", 25, {1, 13}, 2},
                                           Layout{"everyUnitOnOneLoop", 6, {3}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Plant, aUnitWaitingToAnswerHoldsUpNoOtherUnitOnItsLoop) {
    PlantOptions o = plantOf(2, {}, 1);
    o.unit.fault.kind = SimFault::Kind::LateAnswer;
    o.unit.fault.lateMs = 4000;
    o.faultUnits = std::vector<int>{1};
    PlantServer plant(o);
    plant.start();
    LoopbackClient late(plant.port(1));
    ASSERT_TRUE(late.connected() && late.send(ReadStatus));
    ASSERT_TRUE(read(plant.port(2)).ok);
    EXPECT_FALSE(answered(late, 0)) << "the late answer came before the other unit's";
    EXPECT_TRUE(answered(late)) << "the late answer comes after all";
}

TEST(Plant, aDelayedAnswerReachesAPeerThatHasShutItsSide) {
    PlantOptions o = plantOf(1);
    o.unit.delayMs = 300;
    PlantServer plant(o);
    plant.start();
    LoopbackClient peer(plant.port(1));
    ASSERT_TRUE(peer.connected() && peer.send(ReadStatus));
    ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
    EXPECT_TRUE(answered(peer));
}

TEST(Plant, aFaultClearedLetsAHungUnitAnswer) {
    PlantServer plant(plantOf(3, {2}));
    plant.start();
    EXPECT_FALSE(read(plant.port(2), 1).ok);
    plant.clearFault(2);
    EXPECT_TRUE(read(plant.port(2)).ok);
}

TEST(Plant, threadsAndDescriptorsDoNotGrowWithTheUnits) {
    // ThreadSanitizer starts a thread of its own with the process's first
    // other thread; one started and joined first keeps it out of the count.
    std::thread([] {}).join();
    const int threadsBefore = entries("/proc/self/task");
    const int fdsBefore = entries("/proc/self/fd");
    constexpr int Units = 400;
    PlantServer plant(plantOf(Units, {1, 2, 3}));
    plant.start();
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int k = 1; k <= Units; k += 4) {
        peers.push_back(std::make_unique<LoopbackClient>(plant.port(k)));
        ASSERT_TRUE(peers.back()->connected() && peers.back()->send(ReadStatus));
    }
    for (std::size_t i = 1; i < peers.size(); ++i)  // unit 1 is hung
        EXPECT_TRUE(answered(*peers[i])) << "unit " << 4 * i + 1;
    EXPECT_EQ(plant.connections(), int(peers.size()));
    EXPECT_LE(entries("/proc/self/task") - threadsBefore, 4);
    // A listener per unit, both ends of each connection, and a few per loop.
    EXPECT_LE(entries("/proc/self/fd") - fdsBefore, Units + 2 * int(peers.size()) + 3 * 4);
}

// A listening socket on a port, held for a test.
struct Holder {
    explicit Holder(std::uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    }
    ~Holder() { close(fd); }
    int fd = -1;
    bool held = false;
};

struct Taken {
    const char* name;
    int units;
    int taken;  // the unit whose port another program holds
};

void PrintTo(const Taken& t, std::ostream* os) { *os << t.name; }

class PlantPortTaken : public ::testing::TestWithParam<Taken> {};

TEST_P(PlantPortTaken, namesThePortAndItsUnitAndLeavesNoPortOpen) {
    const Taken& t = GetParam();
    std::uint16_t first = 0;
    {
        // A free block, found by a plant of its own.
        PlantServer finder(plantOf(t.units));
        finder.start();
        first = finder.port(1);
    }
    const std::uint16_t takenPort = std::uint16_t(first + t.taken - 1);
    Holder holder(takenPort);
    if (!holder.held)
        GTEST_SKIP() << "port " << takenPort << " was taken by someone else meanwhile";
    PlantOptions o = plantOf(t.units);
    o.unit.port = first;
    PlantServer plant(o);
    try {
        plant.start();
        ADD_FAILURE() << "started with port " << takenPort << " taken";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot listen on 127.0.0.1:" + std::to_string(takenPort) + " (unit " +
                                             std::to_string(t.taken) + " of " + std::to_string(t.units) +
                                             "): " + std::strerror(EADDRINUSE));
    }
    // The ports opened before the failure were closed again: a plant of the
    // units before the taken one starts there.
    if (t.taken > 1) {
        PlantOptions b = plantOf(t.taken - 1);
        b.unit.port = first;
        PlantServer before(b);
        EXPECT_NO_THROW(before.start());
    }
}

INSTANTIATE_TEST_SUITE_P(Plant, PlantPortTaken,
                         ::testing::Values(Taken{"firstPort", 4, 1}, Taken{"aMiddlePort", 5, 3},
                                           Taken{"lastPort", 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Plant, refusesARangeBeyondTheLastPort) {
    PlantOptions o = plantOf(2);
    o.unit.port = 65535;
    PlantServer plant(o);
    EXPECT_THROW(plant.start(), std::runtime_error);
}

TEST(Plant, refusesAHungUnitItDoesNotHave) {
    PlantServer plant(plantOf(3, {4}));
    EXPECT_THROW(plant.start(), std::runtime_error);
}

TEST(PlantUnitOptions, keepsWhatTheBaseFixesAndTheTextsItSets) {
    SimOptions base;
    base.analog[0] = -250;
    base.info[2] = "PLANT-A";
    const SimOptions o = plantUnitOptions(base, 2401);
    EXPECT_EQ(o.analog[0], -250);
    EXPECT_EQ(o.analog[1], 1002) << "unit 2401 counts as unit 1";
    EXPECT_EQ(o.info[2], "PLANT-A");
    EXPECT_EQ(o.info[4], "02:00:00:00:09:61");
    EXPECT_EQ(o.info[5], "シミュレータ 2401");
}

struct NameCase {
    const char* name;
    std::string given;  // text 6
    int unit;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class PlantUnitNames : public ::testing::TestWithParam<NameCase> {};

// The 32 bytes of the slot hold the number whatever the given name.
TEST_P(PlantUnitNames, endInTheUnitsNumberWithinTheSlot) {
    const NameCase& c = GetParam();
    SimOptions base;
    base.info[5] = c.given;
    const std::string name = plantUnitOptions(base, c.unit).info[5];
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), std::size_t(regmap::InfoTextRegisters) * 2);
}

const std::string Ascii30(30, 'N');
const std::string Jp12 = "監視盤第一工場東棟計測器";  // 12 characters, 36 bytes

INSTANTIATE_TEST_SUITE_P(
    Plant, PlantUnitNames,
    ::testing::Values(NameCase{"shortKeptWhole", "PUMP", 7, "PUMP 7"},
                      NameCase{"exactlyFills", Ascii30, 3, Ascii30 + " 3"},
                      NameCase{"oneByteOver", Ascii30 + "X", 3, Ascii30 + " 3"},
                      NameCase{"longerNumberCutsMore", Ascii30, 65535, std::string(26, 'N') + " 65535"},
                      NameCase{"cutBetweenCharacters", Jp12, 12345,
                               "監視盤第一工場東 12345"},  // 24 bytes of 26: no half character
                      NameCase{"emptyName", "", 1, " 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Over the wire: two units of one long name still tell themselves apart.
TEST(Plant, unitsOfALongNameReadTheirOwnNumbers) {
    PlantOptions o = plantOf(2);
    o.unit.info[5] = Ascii30 + "XYZ";
    PlantServer plant(o);
    plant.start();
    const Reading first = read(plant.port(1)), second = read(plant.port(2));
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.name, Ascii30 + " 1");
    EXPECT_EQ(second.name, Ascii30 + " 2");
}

}  // namespace
