// The simulator as a server under pressure: too many clients, no thread, no
// descriptor, silent clients. Each connection it cannot serve is closed at
// once, and it goes on serving.

#include "device/RegisterMap.h"
#include "sim/UnitSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    explicit Peer(std::uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        const std::uint8_t req[] = {0, 1, 0, 0, 0, 6, 1, 4, 0, 18, 0, 1};
        if (send(fd, req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req))
            return Result::Closed;
        return wait(ms, 11);
    }
    // Waits up to ms for `want` bytes (Answered), the end of the stream
    // (Closed) or nothing (Silent).
    Result wait(int ms, std::size_t want) const {
        std::size_t got = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got < want && Clock::now() < end) {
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
    const auto end = Clock::now() + 2s;
    while (sim.connections() != n && Clock::now() < end)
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

}  // namespace
