// A unit that stops answering: one TimeOut once, then calls fail at once
// while the probe looks for the unit; name lookup and the order in which a
// name's addresses are tried. Against the in-process simulator, a listener
// that never accepts and a scripted resolver, all on 127.0.0.1.

#include "core/UnitError.h"
#include "device/LinkConnect.h"
#include "device/LinkProbe.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/Eventually.h"
#include "tests/support/UnitErrors.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Kind = SimFault::Kind;

namespace {

constexpr int TimeoutMs = 300;
// Where a test tells a call that waits for its TimeOut from one that does
// not: a call that did not wait stays far below it however loaded the
// machine, and one that did could not.
constexpr int LongTimeoutMs = 10'000;

Endpoint loopback(std::uint16_t port) {
    Endpoint e;
    auto* a = reinterpret_cast<sockaddr_in*>(&e.address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    e.length = sizeof(sockaddr_in);
    return e;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int boundSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// A bound port nobody listens on: connects are refused at once.
class ClosedPort {
public:
    ClosedPort() : fd_(boundSocket()) {}
    ~ClosedPort() { close(fd_); }
    std::uint16_t port() const { return boundPort(fd_); }

private:
    int fd_;
};

// A unit that is switched off behind a router: a listener that never
// accepts, its queue filled, so that a further connect hangs in the
// handshake.
class SwitchedOffUnit {
public:
    SwitchedOffUnit() : listener_(boundSocket()) {
        listen(listener_, 0);
        const Endpoint e = loopback(port());
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(50ms);
    }
    ~SwitchedOffUnit() {
        for (int fd : fillers_)
            close(fd);
        close(listener_);
    }
    std::uint16_t port() const { return boundPort(listener_); }
    // Whether a connect towards it really hangs on this kernel.
    bool hangs() const {
        const Connection c = connectFirst({loopback(port())}, SteadyClock::now() + 100ms);
        if (c.fd >= 0)
            close(c.fd);
        return c.fd < 0 && c.timedOut;
    }

private:
    int listener_;
    std::vector<int> fillers_;
};

// A resolver whose answer the test sets, and which can be made to hang.
// Its state is shared with the lookup threads, which may outlive the test
// function; a hang ends after ten seconds at the latest.
class ScriptedResolver {
public:
    Resolver resolver() const {
        return [s = s_](const std::string&, std::uint16_t) {
            std::unique_lock lock(s->m);
            ++s->calls;
            s->cv.wait_for(lock, 10s, [&] { return !s->hang; });
            return s->answer;
        };
    }
    void answer(std::vector<Endpoint> addresses) {
        std::lock_guard lock(s_->m);
        s_->answer = std::move(addresses);
    }
    void hang(bool on) {
        std::lock_guard lock(s_->m);
        s_->hang = on;
        s_->cv.notify_all();
    }
    int calls() const {
        std::lock_guard lock(s_->m);
        return s_->calls;
    }
    ~ScriptedResolver() { hang(false); }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Endpoint> answer;
        bool hang = false;
        int calls = 0;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Starts threads as std::thread does until told to fail, as a process out
// of threads does; counts the starts asked for. Shared with the threads
// that ask.
class ThreadStarts {
public:
    ThreadStarter starter() const {
        return [s = s_](std::function<void()> body) {
            ++s->asked;
            if (s->passes.fetch_sub(1) <= 0)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
    }
    // From now on every start fails (0), or the next `passing` starts pass
    // and the rest fail.
    void failAfter(int passing) { s_->passes = passing; }
    void pass() { s_->passes = std::numeric_limits<int>::max() / 2; }
    int asked() const { return s_->asked; }

private:
    struct State {
        std::atomic<int> passes{std::numeric_limits<int>::max() / 2};
        std::atomic<int> asked{0};
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
int openDescriptors() { return entries("/proc/self/fd") - 1; }  // less the one listing them
int threads() { return entries("/proc/self/task"); }

SimOptions fixedUnit() {
    SimOptions o;
    o.port = 0;
    o.contacts = {false, true, false, false};
    o.analog = {1111, -2222, 0, 0, 0, 0, 0, 7};
    return o;
}

// How the unit stops answering, and how it comes back.
enum class Outage { HungUnit, SwitchedOff, LinkDropped, HungLookup };

struct OutageCase {
    const char* name;
    Outage outage;
    qint32 firstError;
    bool costsTimeOut;
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class LinkOutage : public ::testing::TestWithParam<OutageCase> {
protected:
    void SetUp() override {
        sim.start();
        names.answer({loopback(sim.port())});
        // Every test reaches the unit by a name, so that the resolver decides
        // where it is.
        control.setRemoteHost(QStringLiteral("unit.test"));
        control.setRemotePort(sim.port());
        control.setTimeOut(TimeoutMs);
    }

    // Makes the unit stop answering in the given way.
    bool breakUnit(Outage o) {
        switch (o) {
        case Outage::HungUnit: sim.setFault({.kind = Kind::NoAnswer}); break;
        case Outage::LinkDropped: sim.setFault({.kind = Kind::DropMidAnswer}); break;
        case Outage::SwitchedOff:
            if (!off.hangs())
                return false;
            names.answer({loopback(off.port())});
            break;
        case Outage::HungLookup: names.hang(true); break;
        }
        return true;
    }

    void healUnit() {
        sim.clearFault();
        names.answer({loopback(sim.port())});
        names.hang(false);
    }

    UnitSimulator sim{fixedUnit()};
    SwitchedOffUnit off;
    ScriptedResolver names;
    ModbusUnitControl control{LinkOptions{.resolver = names.resolver(), .probePause = [](qint32) { return 5ms; }}};
};

TEST_P(LinkOutage, oneTimeOutOnceThenFailsAtOnceUntilTheProbeFindsTheUnit) {
    const OutageCase& c = GetParam();
    ASSERT_TRUE(acquisitionErrors(control) == std::vector<qint32>(21, 0));
    if (!breakUnit(c.outage))
        GTEST_SKIP() << "this kernel completes the handshake of a full queue";
    control.setRemotePort(sim.port());  // the next call connects afresh

    auto t0 = SteadyClock::now();
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), c.firstError) << text.toStdString();
    const auto first = msSince(t0);
    if (c.costsTimeOut) {
        EXPECT_GE(first, TimeoutMs - 20);
    }
    EXPECT_LT(first, TimeoutMs + 1500) << "at most one TimeOut";
    EXPECT_EQ(control.linkState(), LinkState::Outage);
    EXPECT_TRUE(control.probing());

    // While the probe runs, every call fails at once with the retry error.
    t0 = SteadyClock::now();
    for (int run = 0; run < 3; ++run) {
        const std::vector<qint32> errors = acquisitionErrors(control);
        EXPECT_EQ(errors, std::vector<qint32>(21, err::Retrying)) << "run " << run;
    }
    EXPECT_LT(msSince(t0), TimeoutMs) << "no call waited for the unit (one that did would take a TimeOut)";
    EXPECT_EQ(raised([&] { control.Calibrate(); }, &text), err::Retrying);
    EXPECT_EQ(text, QStringLiteral("ユニットが応答しません（再試行中：unit.test:%1）").arg(sim.port()));
    EXPECT_EQ(raised([&] { control.SetBo(1, -1, -1, -1); }), err::Retrying);
    EXPECT_FALSE(sim.relay(0));

    // The unit answers again: the probe finds it and the next acquisition
    // shows its values.
    sim.setContactInput(2, true);
    sim.setAnalogValue(7, 4242);
    healUnit();
    ASSERT_TRUE(eventually([&] { return !control.probing(); })) << "the probe never found the unit";
    EXPECT_EQ(acquisitionErrors(control), std::vector<qint32>(21, 0));
    EXPECT_EQ(control.linkState(), LinkState::Up);
    qint16 ch3 = 2, ch8 = 7;
    EXPECT_EQ(control.BiVal(ch3).toInt(), 1);
    EXPECT_EQ(control.AinVal(ch8).toInt(), 4242);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, LinkOutage,
    ::testing::Values(OutageCase{"hungUnit", Outage::HungUnit, err::Timeout, true},
                      OutageCase{"switchedOffUnit", Outage::SwitchedOff, err::ConnectFailed, true},
                      OutageCase{"linkDroppedMidAnswer", Outage::LinkDropped, err::LinkLost, false},
                      OutageCase{"hungNameLookup", Outage::HungLookup, err::BadHost, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One deadline for a whole operation: however many lookups, connects and
// exchanges it needs, it ends at the deadline and not a TimeOut later.
// TimeOut is 30 s here, so only the deadline can end a wait in time.
enum class Until { LookupHangs, ConnectHangs, FirstAnswerNeverComes, ManyExchanges };

struct DeadlineCase {
    const char* name;
    Until until;
    qint32 error;
    std::uint64_t minRequests;  // the simulator's
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class OperationDeadlineKept : public ::testing::TestWithParam<DeadlineCase> {
protected:
    void SetUp() override {
        sim.start();
        names.answer({loopback(sim.port())});
        control.setRemoteHost(QStringLiteral("unit.test"));
        control.setRemotePort(sim.port());
        control.setTimeOut(30'000);
    }

    UnitSimulator sim{fixedUnit()};
    SwitchedOffUnit off;
    ScriptedResolver names;
    ModbusUnitControl control{LinkOptions{.resolver = names.resolver(), .probePause = [](qint32) { return 5ms; }}};
};

TEST_P(OperationDeadlineKept, endsAtTheDeadlineHoweverManyExchangesItNeeded) {
    const DeadlineCase& c = GetParam();
    switch (c.until) {
    case Until::LookupHangs: names.hang(true); break;
    case Until::ConnectHangs:
        if (!off.hangs())
            GTEST_SKIP() << "this kernel completes the handshake of a full queue";
        names.answer({loopback(off.port())});
        break;
    case Until::FirstAnswerNeverComes: sim.setFault({.kind = Kind::NoAnswer}); break;
    case Until::ManyExchanges: sim.setDelayMs(40); break;
    }
    const auto deadline = SteadyClock::now() + 600ms;
    qint32 error = 0;
    {
        const OperationDeadline bound(control, deadline);
        // Image and identification read again and again until one fails.
        for (int i = 0; i < 10'000 && error == 0; ++i)
            error = raised([&] {
                control.GetBin();
                control.GetMachineInfo();
            });
    }
    const auto ended = SteadyClock::now();
    EXPECT_EQ(error, c.error);
    EXPECT_GE(ended, deadline) << "given up before the deadline";
    EXPECT_LT(ended - deadline, 10s) << "the deadline was not kept";
    EXPECT_GE(sim.transactions(), c.minRequests);
    // Lifted with the operation, long passed: on a new target (which ends
    // any outage) the next call has TimeOut alone.
    names.hang(false);
    sim.clearFault();
    sim.setDelayMs(0);
    names.answer({loopback(sim.port())});
    control.setRemotePort(sim.port());
    EXPECT_EQ(raised([&] { control.GetBin(); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OperationDeadlineKept,
    ::testing::Values(DeadlineCase{"lookupHangs", Until::LookupHangs, err::BadHost, 0},
                      DeadlineCase{"connectHangs", Until::ConnectHangs, err::ConnectFailed, 0},
                      DeadlineCase{"firstAnswerNeverComes", Until::FirstAnswerNeverComes, err::Timeout, 1},
                      // 40 ms an answer: about fifteen exchanges fit.
                      DeadlineCase{"manyExchanges", Until::ManyExchanges, err::Timeout, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A deadline already passed: the call raises Timeout without traffic and
// leaves the link as it was.
TEST(OperationDeadline, alreadyPassedRaisesWithoutTraffic) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    ModbusUnitControl control;
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(sim.port());
    control.setTimeOut(TimeoutMs);
    ASSERT_EQ(raised([&] { control.GetBin(); }), 0);
    const auto requests = sim.transactions();
    {
        const OperationDeadline bound(control, SteadyClock::now() - 1ms);
        QString text;
        EXPECT_EQ(raised([&] { control.GetBin(); }, &text), err::Timeout);
        EXPECT_EQ(text, QStringLiteral("ユニットが応答しません（127.0.0.1:%1）").arg(sim.port()));
        EXPECT_EQ(raised([&] { control.SetBo(1, -1, -1, -1); }), err::Timeout);
    }
    EXPECT_EQ(sim.transactions(), requests);
    EXPECT_EQ(control.linkState(), LinkState::Up);
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
    EXPECT_EQ(raised([&] { control.GetBin(); }), 0);
}

// A new target forgets the outage and stops the probe of the old unit.
struct NewTargetCase {
    const char* name;
    std::function<void(ModbusUnitControl&, std::uint16_t port)> write;
};

void PrintTo(const NewTargetCase& c, std::ostream* os) { *os << c.name; }

class LinkOutageNewTarget : public ::testing::TestWithParam<NewTargetCase> {};

TEST_P(LinkOutageNewTarget, clearsTheOutage) {
    UnitSimulator hung(fixedUnit());
    hung.start();
    hung.setFault({.kind = Kind::NoAnswer});
    SimOptions o = fixedUnit();
    o.analog[0] = 555;
    UnitSimulator other(o);
    other.start();
    ModbusUnitControl control{LinkOptions{.probePause = [](qint32) { return 5ms; }}};
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(hung.port());
    control.setTimeOut(TimeoutMs);
    ASSERT_EQ(raised([&] { control.GetBin(); }), err::Timeout);
    ASSERT_EQ(raised([&] { control.GetBin(); }), err::Retrying);

    GetParam().write(control, other.port());
    EXPECT_EQ(control.linkState(), LinkState::Idle);
    EXPECT_FALSE(control.probing());
    qint16 ch1 = 0;
    EXPECT_EQ(raised([&] { control.AinVal(ch1); }), err::NoData) << "nothing of the old unit is known";
    ASSERT_EQ(raised([&] { control.GetBin(); }), 0);
    EXPECT_EQ(control.AinVal(ch1).toInt(), 555);
    std::this_thread::sleep_for(20ms);  // an accept under way is counted
    const auto probes = hung.connectionsAccepted();
    // A try holds its connection for up to TimeoutMs before the next one
    // connects: watch for longer than a try and its pause.
    std::this_thread::sleep_for(2 * std::chrono::milliseconds(TimeoutMs));
    EXPECT_EQ(hung.connectionsAccepted(), probes) << "the old unit is no longer probed";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, LinkOutageNewTarget,
    ::testing::Values(NewTargetCase{"port",
                                    [](ModbusUnitControl& c, std::uint16_t port) { c.setRemotePort(port); }},
                      NewTargetCase{"hostThenPort",
                                    [](ModbusUnitControl& c, std::uint16_t port) {
                                        c.setRemoteHost(QStringLiteral("localhost"));
                                        c.setRemotePort(port);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkOutageTimeOut, writtenDuringAnOutageAppliesToTheNextProbe) {
    UnitSimulator hung(fixedUnit());
    hung.start();
    hung.setFault({.kind = Kind::NoAnswer});
    struct Seen {
        std::mutex m;
        std::vector<qint32> timeOuts;
    };
    auto seen = std::make_shared<Seen>();
    ModbusUnitControl control{LinkOptions{.probePause = [seen](qint32 ms) {
        std::lock_guard lock(seen->m);
        seen->timeOuts.push_back(ms);
        return 1ms;
    }}};
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(hung.port());
    control.setTimeOut(TimeoutMs);
    ASSERT_EQ(raised([&] { control.GetBin(); }), err::Timeout);
    control.setTimeOut(40);
    EXPECT_EQ(control.TimeOut().toInt(), 40);
    auto tries = [&] {
        std::lock_guard lock(seen->m);
        return seen->timeOuts;
    };
    ASSERT_TRUE(eventually([&] { return tries().size() >= 3; }));
    const std::vector<qint32> t = tries();
    // The try under way when it was written keeps the old value.
    EXPECT_TRUE(t[0] == TimeoutMs || t[0] == 40) << t[0];
    for (std::size_t i = 1; i < t.size(); ++i)
        EXPECT_EQ(t[i], 40) << "try " << i;
    EXPECT_EQ(raised([&] { control.GetBin(); }), err::Retrying);
}

// Destroying the control during each step of a probe returns promptly and
// leaves no thread or descriptor behind.
enum class ProbeStep { WaitingForAnswer, Connecting, LookingUp, Pausing };

struct DestroyCase {
    const char* name;
    ProbeStep step;
};

void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class LinkProbeDestroy : public ::testing::TestWithParam<DestroyCase> {};

TEST_P(LinkProbeDestroy, returnsPromptlyAndLeavesNothing) {
    const ProbeStep step = GetParam().step;
    UnitSimulator sim(fixedUnit());
    sim.start();
    sim.setFault({.kind = Kind::NoAnswer});
    SwitchedOffUnit off;
    if (step == ProbeStep::Connecting && !off.hangs())
        GTEST_SKIP() << "this kernel completes the handshake of a full queue";
    ScriptedResolver names;
    names.answer({loopback(step == ProbeStep::Connecting ? off.port() : sim.port())});
    std::atomic<int> pauses{0};
    const int fds = openDescriptors(), tasks = threads();

    // The pause after the first try leaves time to lengthen TimeOut before
    // the second (the one before the first try is short).
    auto control = std::make_unique<ModbusUnitControl>(LinkOptions{
        .resolver = names.resolver(), .probePause = [&pauses, step](qint32) -> std::chrono::milliseconds {
            const int n = pauses++;
            if (step == ProbeStep::Pausing)
                return 1h;
            return n == 1 ? 100ms : 1ms;
        }});
    control->setRemoteHost(QStringLiteral("unit.test"));
    control->setRemotePort(sim.port());
    control->setTimeOut(TimeoutMs);
    if (step == ProbeStep::LookingUp)
        names.hang(true);
    ASSERT_NE(raised([&] { control->GetBin(); }), 0);
    ASSERT_TRUE(control->probing());
    ASSERT_TRUE(eventually([&] { return pauses >= (step == ProbeStep::Pausing ? 1 : 2); }));
    // From the next try on, a step that blocked would hold for a minute.
    control->setTimeOut(60'000);
    switch (step) {
    case ProbeStep::Pausing: break;
    case ProbeStep::WaitingForAnswer:
        // the caller's connection, the probe's first and its second
        ASSERT_TRUE(eventually([&] { return sim.connectionsAccepted() >= 3; }));
        break;
    case ProbeStep::Connecting:
    case ProbeStep::LookingUp: ASSERT_TRUE(eventually([&] { return names.calls() >= 3; })); break;
    }
    std::this_thread::sleep_for(20ms);  // well into the step

    const auto t0 = SteadyClock::now();
    control.reset();
    EXPECT_LT(msSince(t0), 20'000) << "the probe was stopped, not waited for (a minute)";

    names.hang(false);  // a lookup left behind ends
    EXPECT_TRUE(eventually([&] { return openDescriptors() == fds && threads() == tasks; }))
        << "descriptors " << openDescriptors() << " (before " << fds << "), threads " << threads() << " (before "
        << tasks << ")";
}

INSTANTIATE_TEST_SUITE_P(Steps, LinkProbeDestroy,
                         ::testing::Values(DestroyCase{"waitingForTheAnswer", ProbeStep::WaitingForAnswer},
                                           DestroyCase{"connecting", ProbeStep::Connecting},
                                           DestroyCase{"lookingUp", ProbeStep::LookingUp},
                                           DestroyCase{"pausing", ProbeStep::Pausing}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused connect answers at once: no outage and no probe, and the next
// GetBin tries again at once.
TEST(LinkRefused, isDownWithoutAProbe) {
    ClosedPort closed;
    ModbusUnitControl control;
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(closed.port());
    control.setTimeOut(LongTimeoutMs);
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(raised([&] { control.GetBin(); }), err::ConnectFailed);
    EXPECT_EQ(control.linkState(), LinkState::Down);
    EXPECT_FALSE(control.probing());
    EXPECT_EQ(raised([&] { control.MachineInfo1(); }), err::NotConnected);
    EXPECT_EQ(raised([&] { control.GetBin(); }), err::ConnectFailed);
    EXPECT_LT(msSince(t0), LongTimeoutMs) << "no call waited for its TimeOut";
}

// The addresses a name resolves to, tried in order within the one TimeOut.
enum class Addr { Unit, Refusing, Silent };

struct AddressCase {
    const char* name;
    std::vector<Addr> addresses;
    qint32 error;
    LinkState state;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class LinkAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(LinkAddresses, areTriedInTurnWithinOneTimeOut) {
    const AddressCase& c = GetParam();
    UnitSimulator sim(fixedUnit());
    sim.start();
    ClosedPort closed;
    SwitchedOffUnit off;
    bool needsSilent = false;
    std::vector<Endpoint> list;
    for (Addr a : c.addresses) {
        needsSilent |= a == Addr::Silent;
        list.push_back(loopback(a == Addr::Unit ? sim.port() : a == Addr::Refusing ? closed.port() : off.port()));
    }
    if (needsSilent && !off.hangs())
        GTEST_SKIP() << "this kernel completes the handshake of a full queue";
    ScriptedResolver names;
    names.answer(list);
    ModbusUnitControl control{LinkOptions{.resolver = names.resolver(), .probePause = [](qint32) { return 1h; }}};
    control.setRemoteHost(QStringLiteral("unit.test"));
    control.setRemotePort(sim.port());
    // Shared out, two silent addresses take two thirds of it; a TimeOut
    // each would take twice.
    constexpr int SharedTimeoutMs = 1000;
    control.setTimeOut(SharedTimeoutMs);
    const auto t0 = SteadyClock::now();
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), c.error) << text.toStdString();
    EXPECT_LT(msSince(t0), 2 * SharedTimeoutMs - 100) << "within the one TimeOut";
    EXPECT_EQ(control.linkState(), c.state);
    if (c.state != LinkState::Outage) {  // else the probe looks up too
        EXPECT_EQ(names.calls(), 1);
    }
    if (c.error == 0) {
        qint16 ch1 = 0;
        EXPECT_EQ(control.AinVal(ch1).toInt(), 1111);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LinkAddresses,
    ::testing::Values(AddressCase{"onlyTheUnit", {Addr::Unit}, 0, LinkState::Up},
                      AddressCase{"firstRefused", {Addr::Refusing, Addr::Unit}, 0, LinkState::Up},
                      AddressCase{"firstSilent", {Addr::Silent, Addr::Unit}, 0, LinkState::Up},
                      AddressCase{"twoSilentThenTheUnit", {Addr::Silent, Addr::Silent, Addr::Unit}, 0, LinkState::Up},
                      AddressCase{"allRefused", {Addr::Refusing, Addr::Refusing}, err::ConnectFailed, LinkState::Down},
                      AddressCase{"refusedAndSilent", {Addr::Refusing, Addr::Silent}, err::ConnectFailed,
                                  LinkState::Outage},
                      AddressCase{"nameNotFound", {}, err::BadHost, LinkState::Down}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkLookup, aHungLookupIsBoundedByTimeOut) {
    ClosedPort closed;
    ScriptedResolver names;
    names.hang(true);
    ModbusUnitControl control{LinkOptions{.resolver = names.resolver(), .probePause = [](qint32) { return 1h; }}};
    control.setRemoteHost(QStringLiteral("unit.test"));
    control.setRemotePort(closed.port());
    control.setTimeOut(TimeoutMs);
    const auto t0 = SteadyClock::now();
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), err::BadHost);
    const auto took = msSince(t0);
    EXPECT_EQ(text, QStringLiteral("ホストが見つかりません（unit.test）"));
    EXPECT_GE(took, TimeoutMs - 20);
    EXPECT_LT(took, TimeoutMs + 1500);
    EXPECT_EQ(control.linkState(), LinkState::Outage) << "it cost a TimeOut; the next calls must not";
}

TEST(LinkLookup, numericHostsNeverReachTheResolver) {
    UnitSimulator sim(fixedUnit());
    sim.start();
    ScriptedResolver names;
    names.hang(true);
    ModbusUnitControl control{LinkOptions{.resolver = names.resolver()}};
    control.setRemoteHost(QStringLiteral(" 127.0.0.1 "));
    control.setRemotePort(sim.port());
    control.setTimeOut(TimeoutMs);
    EXPECT_EQ(raised([&] { control.GetBin(); }), 0);
    EXPECT_EQ(names.calls(), 0);
}

struct PauseCase {
    const char* name;
    qint32 timeOutMs;
    qint64 pauseMs;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class LinkProbePause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(LinkProbePause, isAboutOneTimeOutBetweenOneAndFiveSeconds) {
    EXPECT_EQ(LinkProbe::defaultPause(GetParam().timeOutMs).count(), GetParam().pauseMs);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, LinkProbePause,
                         ::testing::Values(PauseCase{"negative", -5000, 1000}, PauseCase{"zero", 0, 1000},
                                           PauseCase{"short", 300, 1000}, PauseCase{"justBelowOneSecond", 999, 1000},
                                           PauseCase{"oneSecond", 1000, 1000}, PauseCase{"between", 2500, 2500},
                                           PauseCase{"fiveSeconds", 5000, 5000},
                                           PauseCase{"justAboveFiveSeconds", 5001, 5000},
                                           PauseCase{"largest", 2147483647, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process out of threads: a probe or a name lookup that cannot start
// costs no error of its own and leaves the link in a sound state.
// A unit reached by a name; the threads of the lookups and the probe start
// as `starts` lets them.
class LinkThreads : public ::testing::Test {
protected:
    void SetUp() override {
        sim.start();
        names.answer({loopback(sim.port())});
        control.setRemoteHost(QStringLiteral("unit.test"));
        control.setRemotePort(sim.port());
        control.setTimeOut(TimeoutMs);
    }

    UnitSimulator sim{fixedUnit()};
    ScriptedResolver names;
    ThreadStarts starts;
    ModbusUnitControl control{LinkOptions{
        .resolver = names.resolver(), .probePause = [](qint32) { return 5ms; }, .startThread = starts.starter()}};
};

TEST_F(LinkThreads, aProbeThatCannotStartLeavesTheNextCallToTry) {
    control.setRemoteHost(QStringLiteral("127.0.0.1"));  // no lookup: only the probe needs a thread
    ASSERT_EQ(raised([&] { control.GetBin(); }), 0);
    starts.failAfter(0);
    sim.setFault({.kind = Kind::NoAnswer});

    EXPECT_EQ(raised([&] { control.GetBin(); }), err::Timeout) << "the call's own error, nothing else";
    EXPECT_EQ(starts.asked(), 1) << "the probe's thread was asked for";
    EXPECT_FALSE(control.probing());
    const auto accepted = sim.connectionsAccepted();
    std::this_thread::sleep_for(2ms * TimeoutMs / 3);  // longer than a try and its pause
    EXPECT_EQ(sim.connectionsAccepted(), accepted) << "nobody looks for the unit meanwhile";

    // The next call tries for itself, once: the unit is still silent.
    EXPECT_EQ(raised([&] { control.GetBin(); }), err::Timeout);
    EXPECT_EQ(sim.connectionsAccepted(), accepted + 1);
    EXPECT_EQ(control.linkState(), LinkState::Outage);

    sim.clearFault();
    EXPECT_EQ(acquisitionErrors(control), std::vector<qint32>(21, 0));
    EXPECT_EQ(control.linkState(), LinkState::Up);
}

TEST_F(LinkThreads, aLookupThatCannotStartIsAConnectFailure) {
    starts.failAfter(0);
    control.setTimeOut(LongTimeoutMs);

    const auto t0 = SteadyClock::now();
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), err::ConnectFailed);
    EXPECT_EQ(text, QStringLiteral("ユニットに接続できません（unit.test:%1）").arg(sim.port()));
    EXPECT_LT(msSince(t0), LongTimeoutMs) << "answered at once";
    EXPECT_EQ(names.calls(), 0);
    EXPECT_EQ(control.linkState(), LinkState::Down);
    EXPECT_FALSE(control.probing());
    EXPECT_EQ(raised([&] { control.MachineInfo1(); }), err::NotConnected);

    starts.pass();
    EXPECT_EQ(raised([&] { control.GetBin(); }), 0) << "the next GetBin tries again";
    EXPECT_EQ(control.linkState(), LinkState::Up);
}

TEST_F(LinkThreads, aProbeWhoseLookupsCannotStartGoesOnTrying) {
    ASSERT_EQ(raised([&] { control.GetBin(); }), 0);
    sim.setFault({.kind = Kind::NoAnswer});
    starts.failAfter(1);  // the probe's own thread, then none for its lookups

    ASSERT_EQ(raised([&] { control.GetBin(); }), err::Timeout);
    const int asked = starts.asked();
    EXPECT_TRUE(eventually([&] { return starts.asked() >= asked + 3; })) << "the probe tries again after each";
    EXPECT_TRUE(control.probing());
    EXPECT_EQ(raised([&] { control.GetBin(); }), err::Retrying);

    starts.pass();
    sim.clearFault();
    ASSERT_TRUE(eventually([&] { return !control.probing(); })) << "the probe never found the unit";
    EXPECT_EQ(raised([&] { control.GetBin(); }), 0);
}

// What the unit answers the probe, while a call's exchange would have been
// answered: an exception is an answer and ends the outage (the next call
// meets it as its own error); an answer that does not belong to the request
// is not.
struct ProbeAnswerCase {
    const char* name;
    SimFault fault;
    bool endsOutage;
    qint32 nextError;  // of the GetBin after the outage ended
    const char* nextText;
};

void PrintTo(const ProbeAnswerCase& c, std::ostream* os) { *os << c.name; }

class LinkProbeAnswer : public ::testing::TestWithParam<ProbeAnswerCase> {};

TEST_P(LinkProbeAnswer, endsTheOutageOnlyWhenItBelongsToTheRequest) {
    const ProbeAnswerCase& c = GetParam();
    UnitSimulator sim(fixedUnit());
    sim.start();
    sim.setFault({.kind = Kind::NoAnswer});
    ModbusUnitControl control{LinkOptions{.probePause = [](qint32) { return 5ms; }}};
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(sim.port());
    control.setTimeOut(TimeoutMs);
    ASSERT_EQ(raised([&] { control.GetBin(); }), err::Timeout);
    ASSERT_TRUE(control.probing());

    const auto requests = sim.transactions();
    sim.setFault(c.fault);
    if (!c.endsOutage) {
        // Three tries answered so, and the probe still looks.
        ASSERT_TRUE(eventually([&] { return sim.transactions() >= requests + 3; }));
        EXPECT_TRUE(control.probing());
        EXPECT_EQ(raised([&] { control.GetBin(); }), err::Retrying);
        return;
    }
    ASSERT_TRUE(eventually([&] { return !control.probing(); })) << "the answer did not end the probe";
    QString text;
    EXPECT_EQ(raised([&] { control.GetBin(); }, &text), c.nextError);
    EXPECT_EQ(text, QString::fromUtf8(c.nextText));
    EXPECT_EQ(control.linkState(), LinkState::Up);
    sim.clearFault();
    EXPECT_EQ(raised([&] { control.GetBin(); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LinkProbeAnswer,
    ::testing::Values(ProbeAnswerCase{"busy", {.kind = Kind::Busy}, true, err::UnitException,
                                      "ユニットが使用中です（例外 06）"},
                      ProbeAnswerCase{"deviceFailure", {.kind = Kind::Exception, .exceptionCode = 4}, true,
                                      err::UnitException, "ユニットが要求を拒否しました（例外 04：ユニットの障害）"},
                      ProbeAnswerCase{"unknownException", {.kind = Kind::Exception, .exceptionCode = 0x40}, true,
                                      err::UnitException, "ユニットが要求を拒否しました（不明な例外）"},
                      ProbeAnswerCase{"malformed", {.kind = Kind::Malformed}, false, 0, ""},
                      ProbeAnswerCase{"wrongTransactionId", {.kind = Kind::WrongTransactionId}, false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
