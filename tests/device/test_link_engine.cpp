// The protocol engine without a socket: a scripted unit and a fake driver
// that carries out the engine's actions as ModbusLink does (Connect, Check,
// Send, Close) and answers them from the script, on an injected clock.
// Each table row is one way a unit behaves; the checks are what a program
// sees of it: verdicts, states, connects, closes and looks.

#include "device/LinkEngine.h"
#include "modbus/Answer.h"
#include "modbus/Mbap.h"
#include "modbus/RegisterMap.h"
#include "modbus/Request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace talvex {
// Names instead of numbers in failure messages.
void PrintTo(Verdict v, std::ostream* os) { *os << verdictName(v); }
// gtest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// LinkState. The switch has no default, which lets a compiler warn when a state is added without a
// name here; the question mark is for a value outside the enum.
void PrintTo(LinkState s, std::ostream* os) {
    switch (s) {
    case LinkState::Idle: *os << "Idle"; return;
    case LinkState::Up: *os << "Up"; return;
    case LinkState::Down: *os << "Down"; return;
    case LinkState::Outage: *os << "Outage"; return;
    }
    *os << "?";
}
}  // namespace talvex

using namespace talvex;
using namespace std::chrono_literals;

namespace {

using Clock = LinkClock;
using Kind = LinkEngine::Action::Kind;
using Need = LinkEngine::Need;
using ms = std::chrono::milliseconds;
namespace rm = regmap;

// Far from the clock's epoch, so that no deadline computed from it wraps.
const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1000);
// The timeout a Bench gives its engine unless told otherwise. The expected numbers in the tables
// build on it: 5000 ms for a full wait, and 5100 ms for a send that starts 100 ms late.
constexpr std::int32_t TimeoutMs = 5000;
// A pause that differs from the default one, so that a Look shows it came from the injected one.
ms pauseFor(std::int32_t lookMs) { return ms(lookMs) * 3 + 7ms; }

// What the scripted unit holds.
const std::array<std::int32_t, 8> Analog = {-2'500'000, -1, 0, 1, 123'456, 2'500'000, -654'321, 65'536};
// Contacts and Relays differ, so a decoder that swaps the two registers is caught by
// expectUnitImage().
constexpr std::uint16_t Contacts = 0b1010, Relays = 0b0110, Status = rm::StatusAnalogValid;
const UnitInfo Info = {"RIO-8A4R", "2.7.1", "SN 004211", "C", "00:1A:2B:3C:4D:5E", "kiln line 3"};

// How the unit meets one Connect.
enum class Dial { Accept, Refuse, TimeOut, NameUnknown, NameTimeOut, NoResources };
// How the unit meets one Send.
enum class Reply {
    Whole,
    ThreePieces,
    ByteByByte,
    HeaderThenRest,
    TwoStrayBytes,  // the answer and two more bytes, in one read
    ForeignId,
    ProtocolOne,
    WrongFunction,
    ShortByteCount,   // one register fewer than asked for, consistently framed
    LongLengthField,  // the MBAP length one more than the bytes after it
    OtherUnitId,
    ExceptionBusy,
    ExceptionZero,
    EndBeforeAnswer,  // end of stream or reset before any byte
    EndMidAnswer,     // half the answer, then end of stream
    Break,            // a socket error other than an end
    Silence,          // nothing until the wait's deadline
};
// What a Check of the idle link finds.
enum class Idle { Open, Ended, StrayBytes, Broken };
// A unit that closes its end after every answer, and when the driver hears it.
enum class Closes {
    Never,
    SeenAtCheck,          // the end of stream is there at the next Check
    SeenAtCheckWhenIdle,  // only after the link sat idle; right after an answer it comes after the Send
};

// Takes the next entry of a script, or `otherwise` once it is used up. So a table row need list
// only what departs from normal: with replies = {Silence}, the second Send is answered Whole. The
// entry is copied before pop_front(), which would leave a reference to it dangling.
template <class T>
T pop(std::deque<T>& script, T otherwise) {
    if (script.empty())
        return otherwise;
    T t = script.front();
    script.pop_front();
    return t;
}

struct Unit {
    std::array<std::uint16_t, rm::InputRegisterEnd> input{};
    std::deque<Dial> dials;      // one per Connect; Accept when used up
    std::deque<Reply> replies;   // one per Send; Whole when used up
    std::deque<Idle> idles;      // one per Check; Open when used up
    Closes closes = Closes::Never;
    ms latency{0};  // what each event of the driver's adds to the clock

    // Registers not written here stay 0. A channel takes two registers, so the channel with index
    // 3 starts at AnalogFirst + 6.
    Unit() {
        for (int ch = 0; ch < rm::AnalogChannels; ++ch)
            rm::putInt32(&input[std::size_t(rm::AnalogFirst + 2 * ch)], Analog[std::size_t(ch)]);
        input[rm::ContactInputs] = Contacts;
        input[rm::RelayOutputs] = Relays;
        input[rm::Status] = Status;
        for (int i = 0; i < rm::InfoTexts; ++i)
            rm::putText(&input[std::size_t(rm::InfoFirst + rm::InfoTextRegisters * i)], Info[std::size_t(i)]);
    }

    // The right answer to a request frame, as the unit would write it.
    std::vector<std::uint8_t> answer(std::span<const std::uint8_t> frame) const {
        const auto pdu = modbus::pdu(frame);
        // The writer starts from the request frame, as the answer must carry the same transaction
        // and unit ids.
        AnswerWriter w(frame);
        switch (pdu[0]) {
        case modbus::ReadInputRegisters: {
            const int first = modbus::get16(pdu, 1), count = modbus::get16(pdu, 3);
            if (first + count > rm::InputRegisterEnd)
                return exceptionFrame(frame, rm::ExceptionIllegalAddress);
            w.put8(pdu[0]).put8(2 * count);
            for (int i = 0; i < count; ++i)
                w.put16(input[std::size_t(first + i)]);
            return w.frame();
        }
        // A write is answered by its echo: the function code, two bytes of address and two of
        // value.
        case modbus::WriteSingleCoil: return w.put(pdu.first(5)).frame();
        // WriteCommand's function is not among the cases, so it would get this exception. The rows
        // that use it end the link before an answer is built.
        default: return exceptionFrame(frame, rm::ExceptionIllegalFunction);
        }
    }

    // The bytes of `reply` (one that brings bytes) to a request frame.
    std::vector<std::uint8_t> bytes(Reply reply, std::span<const std::uint8_t> frame) const {
        // Starts from the right answer and then spoils it in one respect. Offsets in the frame:
        // 0-1 transaction id, 2-3 protocol id, 4-5 length, 6 unit id, 7 function code, 8 byte
        // count of a read.
        std::vector<std::uint8_t> a = answer(frame);
        switch (reply) {
        case Reply::TwoStrayBytes: a.insert(a.end(), {0x00, 0x2A}); break;
        case Reply::ForeignId: a[0] ^= 0x40; break;
        case Reply::ProtocolOne: a[3] = 1; break;
        case Reply::WrongFunction:
            // The other function has an answer of the same shape (registers for a read, address
            // and value for a write), so nothing but the code gives the mistake away.
            a[7] = a[7] == modbus::ReadInputRegisters ? modbus::ReadHoldingRegisters : modbus::WriteSingleRegister;
            break;
        case Reply::ShortByteCount:
            // Drops the last register, lowers the byte count by 2 and makes the header's length
            // fit again. The frame is whole in itself, and the mistake shows only against the
            // number of registers in the request.
            a.resize(a.size() - 2);
            a[8] = std::uint8_t(a[8] - 2);
            modbus::fitLength(a);
            break;
        // The driver brings no further byte after this frame, so an engine that waited for the one
        // promised would not reach Done. The tables expect BadAnswer: the length has to be judged
        // against the request.
        case Reply::LongLengthField: a[5] = std::uint8_t(a[5] + 1); break;
        case Reply::OtherUnitId: a[6] = std::uint8_t(a[6] + 1); break;
        case Reply::ExceptionBusy: return exceptionFrame(frame, rm::ExceptionBusy);
        case Reply::ExceptionZero: return exceptionFrame(frame, 0);
        // The replies that differ just in how they are cut keep the right bytes. Silence, the two
        // ends and Break do not get here, because Driver::send() returns before it asks for bytes.
        default: break;
        }
        return a;
    }
};

// What a Send asked for, in words.
std::string describe(std::span<const std::uint8_t> frame) {
    // The tests compare these words instead of frames. A read is named by its exact first register
    // and count, so a read of the right area with a wrong length shows up as "registers
    // first+count".
    const auto pdu = modbus::pdu(frame);
    if (pdu[0] == modbus::WriteSingleCoil)
        return "coil";
    if (pdu[0] != modbus::ReadInputRegisters)
        return "function " + std::to_string(pdu[0]);
    const int first = modbus::get16(pdu, 1), count = modbus::get16(pdu, 3);
    if (first == rm::ImageFirst && count == rm::ImageCount)
        return "image";
    if (first == rm::InfoFirst && count == rm::InfoCount)
        return "info";
    if (first == rm::Status && count == 1)
        return "status";
    return "registers " + std::to_string(first) + "+" + std::to_string(count);
}

// What one run of the driver saw.
struct Trace {
    std::vector<LinkEngine::Action> actions;
    std::vector<std::string> sends;
    bool atOnce = false;  // request() or acquire() ended without traffic
    // Stays false when the run stopped at an action the test asked for, or when the engine had
    // nothing more to do.
    bool done = false;
    LinkEngine::Result result;

    int count(Kind k) const {
        return int(std::count_if(actions.begin(), actions.end(), [k](const auto& a) { return a.kind == k; }));
    }
    // Returns a copy, and nothing when no such action came, so the tests assert the count of the
    // kind before they dereference the result.
    std::optional<LinkEngine::Action> first(Kind k) const {
        for (const auto& a : actions)
            if (a.kind == k)
                return a;
        return std::nullopt;
    }
};

// Carries out the engine's actions against the unit, the way ModbusLink
// does, and checks that it never checks or sends on a link that is not open.
class Driver {
public:
    // Keeps references, so the engine and the unit must outlive the driver. The flags below play
    // the socket. The rule they check is that after an end or an error the engine closes the link
    // or connects anew before it uses one again.
    Driver(LinkEngine& engine, Unit& unit) : engine_(engine), unit_(unit) {}

    Clock::time_point now = T0;
    std::optional<LinkEngine::Action> pending;  // the action run() stopped at

    // Time passes between operations.
    void rest() {
        // Marks the link idle, which is what lets the end from a SeenAtCheckWhenIdle unit be heard
        // at the next Check.
        now += 1s;
        idle_ = true;
    }

    // Until Done, the engine waits for nothing more, or an action of kind
    // `stopAt` comes (kept in `pending`, not carried out).
    Trace run(std::optional<Kind> stopAt = std::nullopt) {
        Trace t;
        pending.reset();
        // Each action is served before the next is taken: serve() calls back into the engine,
        // which may queue further actions, so the loop ends when the queue stays empty.
        while (const std::optional<LinkEngine::Action> a = engine_.next()) {
            t.actions.push_back(*a);
            if (a->kind == Kind::Done) {
                t.done = true;
                break;
            }
            // The action has been taken from the engine but not answered. The engine still waits
            // for its result, which is how the tests for newTarget() and cancel() catch it in the
            // middle of a connect, a check or a read.
            if (stopAt && a->kind == *stopAt) {
                pending = a;
                break;
            }
            serve(*a, t);
            // Turns an endless cycle, such as connecting again and again, into a failure instead
            // of a hanging test. The expected runs need far fewer actions.
            if (t.actions.size() > 200) {
                ADD_FAILURE() << "the engine asks for actions without end";
                break;
            }
        }
        t.result = engine_.result();
        return t;
    }

    void serve(const LinkEngine::Action& a, Trace& t) {
        switch (a.kind) {
        case Kind::Connect: return dial(a);
        case Kind::Check: return check();
        case Kind::Send: return send(a, t);
        case Kind::Close:
            open_ = false;
            dead_ = false;
            return;
        default: return;  // Look, StopLook: the test's to act on
        }
    }

    bool open() const { return open_; }

private:
    void dial(const LinkEngine::Action& a) {
        open_ = dead_ = false;
        now += unit_.latency;
        switch (pop(unit_.dials, Dial::Accept)) {
        case Dial::Accept:
            open_ = true;
            // The new link has neither been closed by the unit nor sat idle, whatever happened on
            // the one before.
            unitClosed_ = idle_ = false;
            return engine_.connected(now);
        case Dial::Refuse: return engine_.connectFailed(ConnectFailure::Refused, now);
        case Dial::NameUnknown: return engine_.connectFailed(ConnectFailure::NameNotFound, now);
        case Dial::NoResources: return engine_.connectFailed(ConnectFailure::Resources, now);
        case Dial::TimeOut:
            // The clock jumps to the deadline the engine set, but not back if the latency has
            // already passed it. With a deadline 800 ms after the start and no latency, it moves
            // on by 800 ms.
            now = std::max(now, a.deadline);
            return engine_.connectFailed(ConnectFailure::TimedOut, now);
        case Dial::NameTimeOut:
            now = std::max(now, a.deadline);
            return engine_.connectFailed(ConnectFailure::NameTimedOut, now);
        }
    }

    void check() {
        EXPECT_TRUE(open_ && !dead_) << "a Check of a link that is not open";
        now += unit_.latency;
        // The script gives the result unless the unit closed its end after an earlier answer. Then
        // SeenAtCheck reports the end here in any case, and SeenAtCheckWhenIdle only if rest()
        // came since the last Send; without it the check passes and the end meets the next Send.
        Idle idle = pop(unit_.idles, Idle::Open);
        if (unitClosed_ && (unit_.closes == Closes::SeenAtCheck || (unit_.closes == Closes::SeenAtCheckWhenIdle && idle_)))
            idle = Idle::Ended;
        switch (idle) {
        case Idle::Open: return engine_.fit(now);
        // From here to the next Close or Connect the link counts as dead, and another Check or
        // Send on it fails the test.
        case Idle::Ended: dead_ = true; return engine_.ended(now);
        case Idle::Broken: dead_ = true; return engine_.broke(now);
        case Idle::StrayBytes: {
            // Bytes that came while no request was out. They go in through received(), not through
            // a call of their own, so the engine has to know by itself that nothing was asked for.
            // The socket still works, so dead_ stays false.
            const std::uint8_t stray[] = {0x00, 0x07, 0x00};
            return engine_.received(stray, now);
        }
        }
    }

    void send(const LinkEngine::Action& a, Trace& t) {
        EXPECT_TRUE(open_ && !dead_) << "a Send on a link that is not open";
        const std::vector<std::uint8_t> frame = engine_.frame();  // a copy: the engine may send again meanwhile
        EXPECT_TRUE(modbus::isRequestFrame(frame)) << "not a whole request";
        t.sends.push_back(describe(frame));
        idle_ = false;
        // A link the unit has closed gives the end of stream without using up an entry of the
        // script, so the next Send on a new link still gets the reply meant for it.
        const Reply reply = unitClosed_ ? Reply::EndBeforeAnswer : pop(unit_.replies, Reply::Whole);
        now += unit_.latency;
        switch (reply) {
        case Reply::Silence:
            now = std::max(now, a.deadline);
            return engine_.timedOut(now);
        case Reply::EndBeforeAnswer: dead_ = true; return engine_.ended(now);
        case Reply::Break: dead_ = true; return engine_.broke(now);
        case Reply::EndMidAnswer: {
            std::vector<std::uint8_t> half = unit_.answer(frame);
            // Some bytes came before the end. That is the difference the engine judges by: the
            // tables expect Lost here and Closed for an end before the first byte.
            half.resize(half.size() / 2);
            engine_.received(half, now);
            dead_ = true;
            return engine_.ended(now);
        }
        default: break;
        }
        const std::vector<std::uint8_t> bytes = unit_.bytes(reply, frame);
        std::vector<std::size_t> pieces;
        switch (reply) {
        // Cuts after 3 and after 9 bytes: the first inside the 7-byte header, the second right
        // before the register values. The case is for read answers, which are longer than 9 bytes.
        case Reply::ThreePieces: pieces = {3, 6, bytes.size() - 9}; break;
        case Reply::ByteByByte: pieces.assign(bytes.size(), 1); break;
        case Reply::HeaderThenRest: pieces = {modbus::HeaderLength, bytes.size() - modbus::HeaderLength}; break;
        default: pieces = {bytes.size()}; break;
        }
        std::size_t at = 0;
        for (const std::size_t n : pieces) {
            engine_.received(std::span<const std::uint8_t>(bytes).subspan(at, n), now);
            at += n;
        }
        // Set after the answer went in, so the end is noticed at a later Check or Send and not
        // together with this answer.
        if (unit_.closes != Closes::Never)
            unitClosed_ = true;
    }

    LinkEngine& engine_;
    Unit& unit_;
    bool open_ = false;        // the driver's socket
    bool dead_ = false;        // the socket reported an end or error
    bool unitClosed_ = false;  // the unit closed its end after an answer; not yet heard
    bool idle_ = false;        // time passed since the last traffic
};

// One engine, one unit, one driver; each call is one operation.
struct Bench {
    // The order of the members matters, as they are built in it: the pause function writes to
    // pauses, and the driver refers to engine and unit. The function also captures this, so a
    // Bench must stay where it was built; the test that hands one on keeps it in a unique_ptr.
    explicit Bench(std::int32_t timeoutMs = TimeoutMs)
        : engine(timeoutMs,
                 [this](std::int32_t lookMs) {
                     // Records the look timeout the engine asked about and answers with a pause
                     // that can be worked out: 5000 gives 15007 ms, 1200 gives 3607 ms.
                     pauses.push_back(lookMs);
                     return pauseFor(lookMs);
                 }),
          driver(engine, unit) {}

    Unit unit;
    std::vector<std::int32_t> pauses;  // what the engine asked its pause for
    LinkEngine engine;
    Driver driver;

    // The order is the one an operation needs: time passes, beginOperation() sets the deadline,
    // then comes the request. The driver runs even when the request ended at once, so that
    // expectAtOnce() can see that no action was queued.
    Trace call(const ModbusRequest& request, Need need = Need::Retry, std::optional<ms> deadlineIn = std::nullopt,
               std::optional<Kind> stopAt = std::nullopt) {
        driver.rest();
        begin(deadlineIn);
        const bool atOnce = engine.request(request, need, driver.now);
        Trace t = driver.run(stopAt);
        t.atOnce = atOnce;
        return t;
    }
    Trace read(Need need = Need::Retry, std::optional<ms> deadlineIn = std::nullopt,
               std::optional<Kind> stopAt = std::nullopt) {
        return call(imageRequest(), need, deadlineIn, stopAt);
    }
    Trace acquire(std::optional<ms> deadlineIn = std::nullopt, std::optional<Kind> stopAt = std::nullopt) {
        driver.rest();
        begin(deadlineIn);
        const bool atOnce = engine.acquire(driver.now);
        Trace t = driver.run(stopAt);
        t.atOnce = atOnce;
        return t;
    }
    // No beginOperation() here: a look is not part of an operation and has a time of its own.
    Trace look(std::optional<Kind> stopAt = std::nullopt) {
        driver.rest();
        engine.look(driver.now);
        return driver.run(stopAt);
    }

private:
    void begin(std::optional<ms> deadlineIn) {
        // The deadline counts from the driver's clock after rest(), so 0 ms falls on the moment of
        // the request and a negative value before it. Nullopt starts an operation without a
        // deadline, whatever the one before had.
        engine.beginOperation(deadlineIn ? std::optional(driver.now + *deadlineIn) : std::nullopt);
    }
};

enum class Call { ReadImage, WriteCoil, WriteCommand, Acquire };
// The third relay is set to a fixed value, which can be repeated without harm; the calibrate
// command cannot. Acquire has no single request of its own: the tests send it through
// Bench::acquire().
ModbusRequest requestFor(Call call) {
    if (call == Call::WriteCoil)
        return ModbusRequest::writeCoil(rm::UnitId, rm::RelayFirst + 2, true);
    if (call == Call::WriteCommand)
        return ModbusRequest::writeRegister(rm::UnitId, rm::CommandRegister, rm::CommandCalibrate);
    return imageRequest();
}

// The ASSERT leaves this helper, not the test that called it; it keeps an empty optional from
// being dereferenced.
void expectUnitImage(const std::optional<UnitImage>& image) {
    ASSERT_TRUE(image.has_value()) << "no image decoded";
    EXPECT_EQ(image->analog, Analog);
    EXPECT_EQ(image->contacts, Contacts);
    EXPECT_EQ(image->relays, Relays);
    EXPECT_EQ(image->status, Status);
    EXPECT_TRUE(image->analogReady());
}

// Every request of either kind fails at once with `verdict`, without traffic.
void expectAtOnce(Bench& b, Verdict verdict) {
    const std::uint64_t connects = b.engine.connects();
    // Both needs, a coil and an acquisition, one after the other. That they fail the same way also
    // shows that a refused request leaves nothing behind for the next.
    const Trace reads[] = {b.read(Need::Retry), b.read(Need::IfUp), b.call(requestFor(Call::WriteCoil)), b.acquire()};
    for (const Trace& t : reads) {
        EXPECT_TRUE(t.atOnce);
        EXPECT_EQ(t.result.verdict, verdict);
        EXPECT_TRUE(t.actions.empty()) << "an action for a request that ended at once";
    }
    EXPECT_EQ(b.engine.connects(), connects);
}

const auto rowName = [](const auto& info) { return std::string(info.param.name); };

// ---------------------------------------------------------------------------
// Which bytes are taken as the answer.

struct AcceptanceRow {
    const char* name;
    Call call;
    Reply reply;
    Verdict verdict;
    int exception;  // the code an Answered exception carries; 0 for values
    bool linkKept;  // the next request goes over the same link
};
void PrintTo(const AcceptanceRow& r, std::ostream* os) { *os << r.name; }

class AnswerAcceptance : public ::testing::TestWithParam<AcceptanceRow> {};

TEST_P(AnswerAcceptance, takesOnlyTheAnswerToItsRequest) {
    const AcceptanceRow& row = GetParam();
    Bench b;
    // One scripted reply: the read at the end of the test gets a whole answer, so a failure there
    // comes from the state the first call left.
    b.unit.replies = {row.reply};
    const Trace t = b.call(requestFor(row.call));
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.result.verdict, row.verdict);
    EXPECT_EQ(t.count(Kind::Connect), 1);
    EXPECT_EQ(t.sends.size(), 1u);
    if (row.verdict == Verdict::Answered) {
        // An exception is an answer too: the verdict is Answered, and the kind and code tell it
        // from values.
        EXPECT_EQ(t.result.answer.kind, row.exception ? ModbusAnswer::Kind::Exception : ModbusAnswer::Kind::Values);
        EXPECT_EQ(t.result.answer.exceptionCode, row.exception);
    }
    if (row.call == Call::ReadImage && row.verdict == Verdict::Answered && !row.exception) {
        expectUnitImage(t.result.image);
    } else {
        EXPECT_FALSE(t.result.image) << "an image from no answer of values";
    }
    // A bad answer is the unit's mistake, not its absence.
    EXPECT_EQ(t.count(Kind::Look), 0);
    // A dropped link leaves the engine Idle, not in Outage, so the next request connects without
    // waiting for a look.
    EXPECT_EQ(b.engine.state(), row.linkKept ? LinkState::Up : LinkState::Idle);
    EXPECT_EQ(b.engine.linkOpen(), row.linkKept);
    // A link that is not kept must be closed exactly once. The engine's linkOpen() and the
    // driver's own socket have to agree on it.
    EXPECT_EQ(t.count(Kind::Close), row.linkKept ? 0 : 1);
    EXPECT_EQ(b.driver.open(), row.linkKept);

    const Trace next = b.read();
    EXPECT_EQ(next.result.verdict, Verdict::Answered);
    EXPECT_EQ(next.count(Kind::Connect), row.linkKept ? 0 : 1) << "a dropped link is never used again";
    expectUnitImage(next.result.image);
}

// Three rules lie behind the table. How the bytes are cut makes no difference. Stray bytes after a
// good answer do not spoil it but cost the link, since they would stand in front of the next
// answer. A mismatch in ids, function, count or length, or an exception code of 0, is a BadAnswer
// and costs the link too, while exception 6 (busy) is an ordinary answer that keeps it.
INSTANTIATE_TEST_SUITE_P(
    Replies, AnswerAcceptance,
    ::testing::Values(
        AcceptanceRow{"imageWhole", Call::ReadImage, Reply::Whole, Verdict::Answered, 0, true},
        AcceptanceRow{"imageInThreePieces", Call::ReadImage, Reply::ThreePieces, Verdict::Answered, 0, true},
        AcceptanceRow{"imageByteByByte", Call::ReadImage, Reply::ByteByByte, Verdict::Answered, 0, true},
        AcceptanceRow{"imageHeaderThenRest", Call::ReadImage, Reply::HeaderThenRest, Verdict::Answered, 0, true},
        AcceptanceRow{"imageThenTwoStrayBytes", Call::ReadImage, Reply::TwoStrayBytes, Verdict::Answered, 0, false},
        AcceptanceRow{"imageForeignTransactionId", Call::ReadImage, Reply::ForeignId, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"imageProtocolIdOne", Call::ReadImage, Reply::ProtocolOne, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"imageWrongFunctionCode", Call::ReadImage, Reply::WrongFunction, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"imageOneRegisterShort", Call::ReadImage, Reply::ShortByteCount, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"imageLengthFieldTooLong", Call::ReadImage, Reply::LongLengthField, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"imageOtherUnitId", Call::ReadImage, Reply::OtherUnitId, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"imageExceptionBusy", Call::ReadImage, Reply::ExceptionBusy, Verdict::Answered, 6, true},
        AcceptanceRow{"imageExceptionCodeZero", Call::ReadImage, Reply::ExceptionZero, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"coilEchoWhole", Call::WriteCoil, Reply::Whole, Verdict::Answered, 0, true},
        AcceptanceRow{"coilEchoByteByByte", Call::WriteCoil, Reply::ByteByByte, Verdict::Answered, 0, true},
        AcceptanceRow{"coilEchoThenTwoStrayBytes", Call::WriteCoil, Reply::TwoStrayBytes, Verdict::Answered, 0, false},
        AcceptanceRow{"coilForeignTransactionId", Call::WriteCoil, Reply::ForeignId, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"coilWrongFunctionCode", Call::WriteCoil, Reply::WrongFunction, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"coilLengthFieldTooLong", Call::WriteCoil, Reply::LongLengthField, Verdict::BadAnswer, 0, false},
        AcceptanceRow{"coilExceptionBusy", Call::WriteCoil, Reply::ExceptionBusy, Verdict::Answered, 6, true}),
    rowName);

// ---------------------------------------------------------------------------
// An idle link is checked before it carries a request.

struct IdleRow {
    const char* name;
    Idle idle;
    Need need;
    bool linkKept;
};
void PrintTo(const IdleRow& r, std::ostream* os) { *os << r.name; }

class IdleLink : public ::testing::TestWithParam<IdleRow> {};

TEST_P(IdleLink, carriesTheRequestOnlyWhenFit) {
    const IdleRow& row = GetParam();
    Bench b;
    // Brings the link up first, since the check under test is that of a link which has already
    // carried an answer.
    ASSERT_TRUE(b.read().result.answered());
    b.unit.idles = {row.idle};
    const Trace t = b.read(row.need);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.result.verdict, Verdict::Answered);
    // Stray bytes taken for the answer would decode into another image.
    expectUnitImage(t.result.image);
    // One check, also where the link is replaced: the new link is used without a check of its own.
    EXPECT_EQ(t.count(Kind::Check), 1);
    EXPECT_EQ(t.count(Kind::Close), row.linkKept ? 0 : 1);
    EXPECT_EQ(t.count(Kind::Connect), row.linkKept ? 0 : 1);
    // The request goes out once, on the link that is fit. In holdsStrayBytes the three bytes came
    // before it and must not be matched with it.
    EXPECT_EQ(t.sends, std::vector<std::string>{"image"}) << "a request sent on a link the check gave up";
    EXPECT_EQ(t.count(Kind::Look), 0);
    EXPECT_EQ(b.engine.state(), LinkState::Up);
}

// The IfUp row shows that an idle link closed by the unit does not count as a unit that is down:
// the request may still connect.
INSTANTIATE_TEST_SUITE_P(Checks, IdleLink,
                         ::testing::Values(IdleRow{"stillOpen", Idle::Open, Need::Retry, true},
                                           IdleRow{"closedByUnit", Idle::Ended, Need::Retry, false},
                                           IdleRow{"closedByUnitIfUp", Idle::Ended, Need::IfUp, false},
                                           IdleRow{"holdsStrayBytes", Idle::StrayBytes, Need::Retry, false},
                                           IdleRow{"broken", Idle::Broken, Need::Retry, false}),
                         rowName);

// ---------------------------------------------------------------------------
// A link that ends instead of answering: a read on a reused link is renewed
// once per operation, anything else fails.

struct ClosedRow {
    const char* name;
    Call call;
    bool reused;  // an operation answered over the link before
    // Refilled before each operation; a Send beyond the list is answered whole.
    std::deque<Reply> replies;
    std::optional<ms> deadlineIn;
    ms latency;
    int operations;  // each with the same replies
    Verdict verdict;
    LinkState state;
    int connects;  // per operation
    int sends;     // per operation
    int closes;    // per operation: each link that ended, once
};
void PrintTo(const ClosedRow& r, std::ostream* os) { *os << r.name; }

class ClosedLink : public ::testing::TestWithParam<ClosedRow> {};

// An end before the first byte on a link that had answered before may just be the unit closing an
// idle connection, so a repeatable request goes once more over a new link. On a new link the same
// end is a failure, Closed.
TEST_P(ClosedLink, renewsOnlyARepeatableRead) {
    const ClosedRow& row = GetParam();
    Bench b;
    if (row.reused) {
        ASSERT_TRUE(b.read().result.answered());
    }
    b.unit.latency = row.latency;
    for (int op = 0; op < row.operations; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        // Assigned anew, so replies that one operation did not use cannot leak into the next.
        b.unit.replies = row.replies;
        const Trace t = row.call == Call::Acquire ? b.acquire(row.deadlineIn)
                                                  : b.call(requestFor(row.call), Need::Retry, row.deadlineIn);
        ASSERT_TRUE(t.done);
        EXPECT_EQ(t.result.verdict, row.verdict);
        EXPECT_EQ(b.engine.state(), row.state);
        EXPECT_EQ(t.count(Kind::Connect), row.connects);
        EXPECT_EQ(int(t.sends.size()), row.sends);
        EXPECT_EQ(t.count(Kind::Close), row.closes);
        // An outage must leave nothing open on either side, and asks once for its first look, with
        // the pause worked out from the engine's own look timeout.
        if (row.state == LinkState::Outage) {
            ASSERT_EQ(t.count(Kind::Look), 1);
            EXPECT_EQ(t.first(Kind::Look)->pause, pauseFor(b.engine.lookTimeout())) << "the first look after a pause";
            EXPECT_FALSE(b.engine.linkOpen());
            EXPECT_FALSE(b.driver.open()) << "the broken link was not closed";
        } else {
            EXPECT_EQ(t.count(Kind::Look), 0);
        }
        if (row.verdict == Verdict::Answered && (row.call == Call::ReadImage || row.call == Call::Acquire)) {
            expectUnitImage(t.result.image);
        }
        if (row.call == Call::Acquire && row.verdict == Verdict::Answered) {
            EXPECT_EQ(t.result.info, Info);
        }
    }
}

// Traced for readEndedOnceIsRenewedEachOperation: the check passes, the image is sent, the link
// ends and is closed, a new one connects and the image goes out again, so 1 connect, 2 sends and 1
// close. In acquireEndedAtImageAndAtInfoIsRenewedForEach the order is image, image, info, info
// over two new links: 2 connects, 4 sends, 2 closes. acquireEndedOnceIsRenewedEachOperation needs
// 3 sends, as the new link wants the identification again.
INSTANTIATE_TEST_SUITE_P(
    Ends, ClosedLink,
    ::testing::Values(
        ClosedRow{"readEndedOnceIsRenewedEachOperation", Call::ReadImage, true, {Reply::EndBeforeAnswer}, {}, 0ms, 3,
                  Verdict::Answered, LinkState::Up, 1, 2, 1},
        ClosedRow{"readResetThenBrokenIsLost", Call::ReadImage, true, {Reply::EndBeforeAnswer, Reply::Break}, {}, 0ms, 1,
                  Verdict::Lost, LinkState::Outage, 1, 2, 2},
        ClosedRow{"readEndedTwiceIsClosed", Call::ReadImage, true, {Reply::EndBeforeAnswer, Reply::EndBeforeAnswer}, {},
                  0ms, 1, Verdict::Closed, LinkState::Outage, 1, 2, 2},
        ClosedRow{"readEndedThenCutOffIsLost", Call::ReadImage, true, {Reply::EndBeforeAnswer, Reply::EndMidAnswer}, {},
                  0ms, 1, Verdict::Lost, LinkState::Outage, 1, 2, 2},
        // Each read of an acquisition may go once more: the identification's end is renewed too...
        ClosedRow{"acquireEndedAtImageAndAtInfoIsRenewedForEach", Call::Acquire, true,
                  {Reply::EndBeforeAnswer, Reply::Whole, Reply::EndBeforeAnswer, Reply::Whole}, {}, 0ms, 1,
                  Verdict::Answered, LinkState::Up, 2, 4, 2},
        // ...but only once each.
        ClosedRow{"acquireEndedTwiceAtInfoIsClosed", Call::Acquire, true,
                  {Reply::EndBeforeAnswer, Reply::Whole, Reply::EndBeforeAnswer, Reply::EndBeforeAnswer}, {}, 0ms, 1,
                  Verdict::Closed, LinkState::Outage, 2, 4, 3},
        ClosedRow{"acquireEndedOnceIsRenewedEachOperation", Call::Acquire, true, {Reply::EndBeforeAnswer}, {}, 0ms, 3,
                  Verdict::Answered, LinkState::Up, 1, 3, 1},
        ClosedRow{"readEndedOnNewLinkIsClosed", Call::ReadImage, false, {Reply::EndBeforeAnswer}, {}, 0ms, 1,
                  Verdict::Closed, LinkState::Outage, 1, 1, 1},
        // A coil set to a value may go again: twice leaves it as once...
        ClosedRow{"coilEndedOnReusedLinkIsRenewed", Call::WriteCoil, true, {Reply::EndBeforeAnswer}, {}, 0ms, 1,
                  Verdict::Answered, LinkState::Up, 1, 2, 1},
        // ...a command never: it may have reached the unit.
        ClosedRow{"commandEndedOnReusedLinkIsNotRenewed", Call::WriteCommand, true, {Reply::EndBeforeAnswer}, {}, 0ms, 1,
                  Verdict::Closed, LinkState::Outage, 0, 1, 1},
        ClosedRow{"readCutOffMidAnswerIsLost", Call::ReadImage, true, {Reply::EndMidAnswer}, {}, 0ms, 1, Verdict::Lost,
                  LinkState::Outage, 0, 1, 1},
        ClosedRow{"readBrokenBeforeAnswerIsLost", Call::ReadImage, true, {Reply::Break}, {}, 0ms, 1, Verdict::Lost,
                  LinkState::Outage, 0, 1, 1},
        // Check at +60 ms, the end at +120 ms: the operation's 100 ms are over.
        ClosedRow{"renewalPastTheDeadlineIsNotSent", Call::ReadImage, true, {Reply::EndBeforeAnswer}, 100ms, 60ms, 1,
                  Verdict::DeadlinePassed, LinkState::Idle, 0, 1, 1}),
    rowName);

// ---------------------------------------------------------------------------
// A unit that closes the link after every answer costs a connect per
// transaction, never more.

struct ClosingRow {
    const char* name;
    Closes closes;
    bool acquire;
    int operations;
    int maxConnects;  // per operation
};
void PrintTo(const ClosingRow& r, std::ostream* os) { *os << r.name; }

class ClosingUnit : public ::testing::TestWithParam<ClosingRow> {};

// The unit closes after the image, so an acquisition needs a second link for the identification: 2
// connects. A read needs one new link. More than that would mean that a renewed link was given up
// again without an answer.
TEST_P(ClosingUnit, costsNoConnectStorm) {
    const ClosingRow& row = GetParam();
    Bench b;
    b.unit.closes = row.closes;
    for (int op = 0; op < row.operations; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        const Trace t = row.acquire ? b.acquire() : b.read();
        ASSERT_TRUE(t.done);
        EXPECT_EQ(t.result.verdict, Verdict::Answered);
        expectUnitImage(t.result.image);
        if (row.acquire) {
            EXPECT_EQ(t.result.info, Info);
        }
        EXPECT_GE(t.count(Kind::Connect), 1);
        EXPECT_LE(t.count(Kind::Connect), row.maxConnects);
        // Links that end after an answer are no loss of the unit: no look is asked for and no
        // outage begins, even six operations in a row.
        EXPECT_EQ(t.count(Kind::Look), 0);
        EXPECT_NE(b.engine.state(), LinkState::Outage);
    }
    EXPECT_LE(b.engine.connects(), std::uint64_t(row.operations * row.maxConnects));
}

INSTANTIATE_TEST_SUITE_P(Units, ClosingUnit,
                         ::testing::Values(ClosingRow{"acquireEndSeenAtCheck", Closes::SeenAtCheck, true, 6, 2},
                                           ClosingRow{"acquireEndSeenAtCheckOnlyWhenIdle", Closes::SeenAtCheckWhenIdle,
                                                      true, 6, 2},
                                           ClosingRow{"readEndSeenAtCheck", Closes::SeenAtCheck, false, 6, 1},
                                           ClosingRow{"readEndSeenAtCheckOnlyWhenIdle", Closes::SeenAtCheckWhenIdle,
                                                      false, 6, 1}),
                         rowName);

// ---------------------------------------------------------------------------
// Connects that fail: refused is Down, where only Need::Retry tries again;
// a connect that used up its time is an outage.

struct ConnectRow {
    const char* name;
    Dial dial;
    Verdict verdict;
    LinkState state;
    std::optional<Verdict> ifUpAtOnce;   // nullopt: Need::IfUp connects
    std::optional<Verdict> retryAtOnce;  // nullopt: Need::Retry connects
};
void PrintTo(const ConnectRow& r, std::ostream* os) { *os << r.name; }

class FailedConnect : public ::testing::TestWithParam<ConnectRow> {};

TEST_P(FailedConnect, leavesTheStateTheNextRequestsMeet) {
    const ConnectRow& row = GetParam();
    // Builds a fresh Bench for each need, because the second request changes the state the first
    // one left. The checks are EXPECTs since the lambda returns a value, and the Bench sits on the
    // heap because it must not move.
    const auto failed = [&] {
        auto b = std::make_unique<Bench>();
        b->unit.dials = {row.dial};
        const Trace t = b->read();
        EXPECT_TRUE(t.done);
        EXPECT_EQ(t.result.verdict, row.verdict);
        EXPECT_EQ(b->engine.state(), row.state);
        EXPECT_TRUE(t.sends.empty());
        EXPECT_FALSE(b->engine.linkOpen());
        EXPECT_EQ(t.count(Kind::Look), row.state == LinkState::Outage ? 1 : 0);
        return b;
    };
    for (const Need need : {Need::IfUp, Need::Retry}) {
        SCOPED_TRACE(need == Need::IfUp ? "IfUp" : "Retry");
        const auto b = failed();
        // The two columns part for a refused connect: IfUp ends at once with NotConnected, while
        // Retry dials again and, the script being used up, is accepted.
        const std::optional<Verdict> atOnce = need == Need::IfUp ? row.ifUpAtOnce : row.retryAtOnce;
        const Trace t = b->read(need);
        if (atOnce) {
            EXPECT_TRUE(t.atOnce);
            EXPECT_EQ(t.result.verdict, *atOnce);
            EXPECT_TRUE(t.actions.empty());
            EXPECT_EQ(b->engine.connects(), 1u);
        } else {
            EXPECT_FALSE(t.atOnce);
            EXPECT_EQ(t.count(Kind::Connect), 1) << "the unit is tried again";
            EXPECT_EQ(t.result.verdict, Verdict::Answered);
            EXPECT_EQ(b->engine.state(), LinkState::Up);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dials, FailedConnect,
    ::testing::Values(
        ConnectRow{"refused", Dial::Refuse, Verdict::Refused, LinkState::Down, Verdict::NotConnected, std::nullopt},
        ConnectRow{"nameNotFound", Dial::NameUnknown, Verdict::NameNotFound, LinkState::Down, Verdict::NotConnected,
                   std::nullopt},
        ConnectRow{"connectTimedOut", Dial::TimeOut, Verdict::ConnectTimeout, LinkState::Outage, Verdict::Retrying,
                   Verdict::Retrying},
        ConnectRow{"nameLookupTimedOut", Dial::NameTimeOut, Verdict::NameTimeout, LinkState::Outage, Verdict::Retrying,
                   Verdict::Retrying},
        // Our own shortage says nothing about the unit.
        ConnectRow{"noResources", Dial::NoResources, Verdict::Resources, LinkState::Idle, std::nullopt, std::nullopt}),
    rowName);

// ---------------------------------------------------------------------------
// Losing the unit: an outage, a look at once, and every request failing at
// once with Retrying.

struct LossRow {
    const char* name;
    Call call;
    bool reused;
    Dial dial;
    std::deque<Reply> replies;
    std::optional<ms> deadlineIn;
    Verdict verdict;
    std::int32_t lookMs;  // as long as the wait that lost the unit
};
void PrintTo(const LossRow& r, std::ostream* os) { *os << r.name; }

class Loss : public ::testing::TestWithParam<LossRow> {};

TEST_P(Loss, startsAnOutage) {
    const LossRow& row = GetParam();
    Bench b;
    if (row.reused) {
        ASSERT_TRUE(b.read().result.answered());
    }
    // Put in after the first read, so a reused link is already up. There the dial stays unused, as
    // no connect comes.
    b.unit.dials = {row.dial};
    b.unit.replies = row.replies;
    const Trace t = b.call(requestFor(row.call), Need::Retry, row.deadlineIn);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.result.verdict, row.verdict);
    EXPECT_EQ(b.engine.state(), LinkState::Outage);
    EXPECT_TRUE(b.engine.looking());
    ASSERT_EQ(t.count(Kind::Look), 1);
    EXPECT_EQ(t.first(Kind::Look)->pause, pauseFor(row.lookMs)) << "the first look after a pause";
    EXPECT_FALSE(b.engine.linkOpen());
    EXPECT_FALSE(b.driver.open());
    // Looks take the length of the wait that lost the unit: a 1200 ms deadline gives 1200, a 9000
    // ms one still 5000, because the timeout ends first. Where no wait ran out, as for a broken
    // link, it is the full timeout.
    EXPECT_EQ(b.engine.lookTimeout(), row.lookMs);
    expectAtOnce(b, Verdict::Retrying);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, Loss,
    ::testing::Values(
        LossRow{"readUnansweredOnNewLink", Call::ReadImage, false, Dial::Accept, {Reply::Silence}, {}, Verdict::Timeout,
                5000},
        LossRow{"readUnansweredOnReusedLink", Call::ReadImage, true, Dial::Accept, {Reply::Silence}, {},
                Verdict::Timeout, 5000},
        LossRow{"readUnansweredByShortDeadline", Call::ReadImage, false, Dial::Accept, {Reply::Silence}, 1200ms,
                Verdict::Timeout, 1200},
        LossRow{"readUnansweredWithinLongDeadline", Call::ReadImage, false, Dial::Accept, {Reply::Silence}, 9000ms,
                Verdict::Timeout, 5000},
        LossRow{"coilUnanswered", Call::WriteCoil, true, Dial::Accept, {Reply::Silence}, {}, Verdict::Timeout, 5000},
        LossRow{"connectUnanswered", Call::ReadImage, false, Dial::TimeOut, {}, {}, Verdict::ConnectTimeout, 5000},
        LossRow{"connectUnansweredByShortDeadline", Call::ReadImage, false, Dial::TimeOut, {}, 800ms,
                Verdict::ConnectTimeout, 800},
        LossRow{"nameLookupUnanswered", Call::ReadImage, false, Dial::NameTimeOut, {}, {}, Verdict::NameTimeout, 5000},
        LossRow{"answerCutOff", Call::ReadImage, false, Dial::Accept, {Reply::EndMidAnswer}, {}, Verdict::Lost, 5000},
        LossRow{"linkBroke", Call::ReadImage, true, Dial::Accept, {Reply::Break}, {}, Verdict::Lost, 5000},
        LossRow{"commandLinkClosed", Call::WriteCommand, true, Dial::Accept, {Reply::EndBeforeAnswer}, {},
                Verdict::Closed, 5000}),
    rowName);

// ---------------------------------------------------------------------------
// Looks: an answer of any kind ends the outage; anything else asks for
// another look after the pause.

struct LookTry {
    Dial dial;
    // Not reached when the dial is anything but Accept.
    Reply reply;
};
struct LookRow {
    const char* name;
    bool inOutage;  // false: an engine that only looks, as the blocking driver's probe
    // A short deadline on the operation that loses the unit makes the looks that follow just as
    // short.
    std::optional<ms> lossDeadlineIn;
    std::vector<LookTry> looks;
    bool otherEngineFinds;  // lookAnswered() after the looks
    bool found;
};
void PrintTo(const LookRow& r, std::ostream* os) { *os << r.name; }

class Looking : public ::testing::TestWithParam<LookRow> {};

TEST_P(Looking, endsTheOutageOnAnyAnswer) {
    const LookRow& row = GetParam();
    Bench b;
    if (row.inOutage) {
        b.unit.replies = {Reply::Silence};
        ASSERT_EQ(b.read(Need::Retry, row.lossDeadlineIn).result.verdict, Verdict::Timeout);
    }
    // Read once before the looks, then held against each of them: a failed look must not change
    // it.
    const std::int32_t lookMs = b.engine.lookTimeout();
    for (std::size_t i = 0; i < row.looks.size(); ++i) {
        SCOPED_TRACE("look " + std::to_string(i));
        // Only the last look of a row can end the outage, and only where lookAnswered() is not to
        // do it.
        const bool last = i + 1 == row.looks.size() && !row.otherEngineFinds;
        b.unit.dials = {row.looks[i].dial};
        b.unit.replies = {row.looks[i].reply};
        const std::size_t paused = b.pauses.size();
        b.driver.rest();
        // The look is started by hand, not through Bench::look(), because the test needs its start
        // time for the deadline.
        const Clock::time_point start = b.driver.now;
        b.engine.look(start);
        const Trace t = b.driver.run();
        ASSERT_TRUE(t.done);
        ASSERT_EQ(t.count(Kind::Connect), 1);
        // A look keeps its own time, whatever the lost operation's deadline was.
        EXPECT_EQ(t.first(Kind::Connect)->deadline, start + ms(lookMs));
        if (row.looks[i].dial == Dial::Accept) {
            EXPECT_EQ(t.sends, std::vector<std::string>{"status"});
        }
        EXPECT_FALSE(b.engine.linkOpen());
        EXPECT_FALSE(b.driver.open()) << "the look's link was left open";
        if (last && row.found) {
            EXPECT_EQ(t.count(Kind::Look), 0);
            // StopLook goes out when there was an outage to end. An engine that just looks has
            // none and must not send it.
            EXPECT_EQ(t.count(Kind::StopLook), row.inOutage ? 1 : 0);
            EXPECT_EQ(b.pauses.size(), paused);
        } else {
            ASSERT_EQ(t.count(Kind::Look), 1);
            EXPECT_EQ(t.first(Kind::Look)->pause, pauseFor(lookMs));
            ASSERT_EQ(b.pauses.size(), paused + 1);
            EXPECT_EQ(b.pauses.back(), lookMs);
            // A failed look brings nothing but the next look: the outage goes on, and an engine
            // that just looks stays Idle throughout.
            EXPECT_EQ(b.engine.state(), row.inOutage ? LinkState::Outage : LinkState::Idle);
            EXPECT_TRUE(b.engine.looking());
            if (row.inOutage)
                expectAtOnce(b, Verdict::Retrying);
        }
    }
    if (row.otherEngineFinds) {
        // News from another engine while no look of this one runs. It must end the outage and
        // queue a StopLook, since a look may still be planned.
        b.engine.lookAnswered();
        const Trace t = b.driver.run();
        EXPECT_EQ(t.count(Kind::StopLook), 1);
    }
    EXPECT_EQ(b.engine.state(), row.found ? LinkState::Idle : (row.inOutage ? LinkState::Outage : LinkState::Idle));
    EXPECT_EQ(b.engine.looking(), !row.found);
    if (row.found) {
        // IfUp would fail at once with a unit that is Down or in an outage, so an answer here
        // shows that the engine is really back at Idle.
        const Trace t = b.read(Need::IfUp);
        EXPECT_EQ(t.count(Kind::Connect), 1);
        EXPECT_EQ(t.result.verdict, Verdict::Answered);
        EXPECT_EQ(b.engine.state(), LinkState::Up);
    }
}

// An answer counts when it fits the question: an exception shows that the unit is there, and stray
// bytes after the answer do not matter, as the look's link is closed anyway. An answer with a
// foreign id proves nothing and leads to another look. otherEngineFindsUnit lists no look, so the
// loop is skipped.
INSTANTIATE_TEST_SUITE_P(
    Looks, Looking,
    ::testing::Values(
        LookRow{"statusAnswered", true, {}, {{Dial::Accept, Reply::Whole}}, false, true},
        LookRow{"statusAnsweredByteByByte", true, {}, {{Dial::Accept, Reply::ByteByByte}}, false, true},
        LookRow{"statusAnsweredWithStrayBytes", true, {}, {{Dial::Accept, Reply::TwoStrayBytes}}, false, true},
        LookRow{"exceptionAnswered", true, {}, {{Dial::Accept, Reply::ExceptionBusy}}, false, true},
        LookRow{"refused", true, {}, {{Dial::Refuse, Reply::Whole}}, false, false},
        LookRow{"connectTimedOut", true, {}, {{Dial::TimeOut, Reply::Whole}}, false, false},
        LookRow{"unanswered", true, {}, {{Dial::Accept, Reply::Silence}}, false, false},
        LookRow{"linkEnded", true, {}, {{Dial::Accept, Reply::EndBeforeAnswer}}, false, false},
        LookRow{"foreignAnswer", true, {}, {{Dial::Accept, Reply::ForeignId}}, false, false},
        LookRow{"thirdLookAnswered",
                true,
                {},
                {{Dial::Refuse, Reply::Whole}, {Dial::Accept, Reply::Silence}, {Dial::Accept, Reply::Whole}},
                false,
                true},
        LookRow{"refusedAfterShortWait", true, 1200ms, {{Dial::Refuse, Reply::Whole}}, false, false},
        LookRow{"answeredAfterShortWait", true, 1200ms, {{Dial::Accept, Reply::Whole}}, false, true},
        LookRow{"otherEngineFindsUnit", true, {}, {}, true, true},
        LookRow{"otherEngineFindsUnitAfterFailedLook", true, {}, {{Dial::Refuse, Reply::Whole}}, true, true},
        LookRow{"probeEngineFindsUnit", false, {}, {{Dial::Accept, Reply::Whole}}, false, true},
        LookRow{"probeEngineRefused", false, {}, {{Dial::Refuse, Reply::Whole}}, false, false}),
    rowName);

// ---------------------------------------------------------------------------
// An operation's deadline bounds each wait: min(now + timeout, deadline).

struct DeadlineRow {
    const char* name;
    bool reused;
    std::optional<ms> deadlineIn;
    ms latency;
    std::optional<ms> connectEnd;  // after the request; nullopt: no connect
    // Also counted from the request, so it includes the time the connect or the check took.
    ms sendEnd;
};
void PrintTo(const DeadlineRow& r, std::ostream* os) { *os << r.name; }

class OperationDeadline : public ::testing::TestWithParam<DeadlineRow> {};

TEST_P(OperationDeadline, boundsEachWait) {
    const DeadlineRow& row = GetParam();
    Bench b;
    if (row.reused) {
        ASSERT_TRUE(b.read().result.answered());
    }
    b.unit.latency = row.latency;
    b.driver.rest();
    const Clock::time_point start = b.driver.now;
    b.engine.beginOperation(row.deadlineIn ? std::optional(start + *row.deadlineIn) : std::nullopt);
    // Asked for directly, since Bench::read() would move the clock before the test can note the
    // start. False means that the request did not end at once and has traffic to wait for.
    ASSERT_FALSE(b.engine.request(imageRequest(), Need::Retry, start));
    const Trace t = b.driver.run();
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.result.verdict, Verdict::Answered);
    ASSERT_EQ(t.count(Kind::Connect), row.connectEnd ? 1 : 0);
    if (row.connectEnd) {
        // The connect may last min(5000, deadline): 2000 with a deadline of 2000, but still 5000
        // with one of 5050.
        EXPECT_EQ(t.first(Kind::Connect)->deadline - start, *row.connectEnd);
    }
    ASSERT_EQ(t.count(Kind::Send), 1);
    // The send's wait starts 100 ms later, after the connect or the check, and has a full timeout
    // of its own: 100 + 5000 = 5100 ms. A deadline of 5050 cuts it to min(5100, 5050) = 5050. The
    // timeout runs from the start of the wait, the deadline from that of the operation.
    EXPECT_EQ(t.first(Kind::Send)->deadline - start, row.sendEnd);
}

// The unit takes 100 ms to connect or to pass a check.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, OperationDeadline,
    ::testing::Values(DeadlineRow{"newLinkWithoutDeadline", false, {}, 100ms, 5000ms, 5100ms},
                      DeadlineRow{"newLinkDeadlineBeforeBothWaits", false, 2000ms, 100ms, 2000ms, 2000ms},
                      DeadlineRow{"newLinkDeadlineBetweenTheWaits", false, 5050ms, 100ms, 5000ms, 5050ms},
                      DeadlineRow{"newLinkDeadlineAtConnectEnd", false, 5000ms, 100ms, 5000ms, 5000ms},
                      DeadlineRow{"newLinkDeadlineAfterBothWaits", false, 9000ms, 100ms, 5000ms, 5100ms},
                      DeadlineRow{"reusedLinkWithoutDeadline", true, {}, 100ms, std::nullopt, 5100ms},
                      DeadlineRow{"reusedLinkDeadlineFirst", true, 700ms, 100ms, std::nullopt, 700ms}),
    rowName);

struct PassedRow {
    const char* name;
    bool upLink;
    ms deadlineIn;  // 0 or less: passed when the request comes
    bool acquire;
};
void PrintTo(const PassedRow& r, std::ostream* os) { *os << r.name; }

class PassedDeadline : public ::testing::TestWithParam<PassedRow> {};

TEST_P(PassedDeadline, failsAtOnceAndLeavesTheLink) {
    const PassedRow& row = GetParam();
    Bench b;
    if (row.upLink) {
        ASSERT_TRUE(b.read().result.answered());
    }
    // Taken before the call, for the refused operation must leave the state, the link and the
    // count of connects as they were, on an Up link as well as on an idle engine.
    const LinkState state = b.engine.state();
    const bool open = b.engine.linkOpen();
    const std::uint64_t connects = b.engine.connects();
    const Trace t = row.acquire ? b.acquire(row.deadlineIn) : b.read(Need::Retry, row.deadlineIn);
    EXPECT_TRUE(t.atOnce);
    EXPECT_EQ(t.result.verdict, Verdict::DeadlinePassed);
    EXPECT_TRUE(t.actions.empty()) << "an action for an operation already over";
    EXPECT_EQ(b.engine.state(), state);
    EXPECT_EQ(b.engine.linkOpen(), open);
    EXPECT_EQ(b.engine.connects(), connects);
    EXPECT_FALSE(b.engine.busy());
    // The next operation is a plain read: nothing of the refused acquire is left over.
    const Trace next = b.read();
    EXPECT_EQ(next.result.verdict, Verdict::Answered);
    EXPECT_EQ(next.count(Kind::Connect), row.upLink ? 0 : 1);
    // A left-over acquisition would send "info" after the image.
    EXPECT_EQ(next.sends, std::vector<std::string>{"image"});
}

// The deadline itself counts as passed: 0 ms fails just as -1 ms does.
INSTANTIATE_TEST_SUITE_P(Deadlines, PassedDeadline,
                         ::testing::Values(PassedRow{"newLinkReadPastDeadline", false, -1ms, false},
                                           PassedRow{"newLinkReadAtDeadline", false, 0ms, false},
                                           PassedRow{"upLinkReadPastDeadline", true, -1000ms, false},
                                           PassedRow{"newLinkAcquirePastDeadline", false, -1ms, true},
                                           PassedRow{"upLinkAcquireAtDeadline", true, 0ms, true}),
                         rowName);

// ---------------------------------------------------------------------------
// acquire(): the image, and the identification once per link.

enum class Before { Nothing, UnitClosesIdleLink, NewTarget };
struct AcquireStep {
    Before before;
    std::deque<Reply> replies;
    std::vector<std::string> sends;
    int connects;
    Verdict verdict;
    bool image;  // values of the image in the result
    bool info;   // the identification in the result
};
struct AcquireRow {
    const char* name;
    std::vector<AcquireStep> steps;
};
void PrintTo(const AcquireRow& r, std::ostream* os) { *os << r.name; }

class Acquisition : public ::testing::TestWithParam<AcquireRow> {};

TEST_P(Acquisition, readsTheIdentificationOncePerLink) {
    Bench b;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        SCOPED_TRACE("acquire " + std::to_string(i));
        const AcquireStep& step = GetParam().steps[i];
        if (step.before == Before::UnitClosesIdleLink)
            b.unit.idles = {Idle::Ended};
        if (step.before == Before::NewTarget) {
            b.engine.newTarget();
            // Carries out what newTarget() queued, the Close of the old link, before the next
            // operation begins.
            b.driver.run();
        }
        b.unit.replies = step.replies;
        const Trace t = b.acquire();
        ASSERT_TRUE(t.done);
        EXPECT_EQ(t.result.verdict, step.verdict);
        EXPECT_EQ(t.sends, step.sends);
        EXPECT_EQ(t.count(Kind::Connect), step.connects);
        if (step.image)
            expectUnitImage(t.result.image);
        if (step.verdict == Verdict::Answered && !step.image) {
            EXPECT_FALSE(t.result.image);
        }
        if (step.info) {
            EXPECT_EQ(t.result.info, Info);
            // The engine keeps the identification beside the result, so that later acquisitions on
            // the link can give it without a read.
            EXPECT_EQ(b.engine.info(), Info);
        } else {
            EXPECT_FALSE(t.result.info);
        }
    }
}

const std::vector<std::string> ImageAndInfo = {"image", "info"}, ImageOnly = {"image"};
const AcquireStep FirstAcquire{Before::Nothing, {}, ImageAndInfo, 1, Verdict::Answered, true, true};
// The image alone is read, yet the result has the identification too: it comes from what the
// engine kept.
const AcquireStep SameLink{Before::Nothing, {}, ImageOnly, 0, Verdict::Answered, true, true};

// Where the link drops decides what is read again. Stray bytes after the first image: the
// identification is still missing, so it is read at once over a second link, 2 connects. Stray
// bytes after a later image: it is already known, so that acquisition ends without a connect and
// the next one reads both on a new link. An exception to the identification keeps the link and the
// image, and the next acquisition asks again.
INSTANTIATE_TEST_SUITE_P(
    Acquires, Acquisition,
    ::testing::Values(
        AcquireRow{"infoOncePerLink", {FirstAcquire, SameLink, SameLink}},
        AcquireRow{"linkClosedWhileIdleReadsInfoAgain",
                   {FirstAcquire,
                    {Before::UnitClosesIdleLink, {}, ImageAndInfo, 1, Verdict::Answered, true, true},
                    SameLink}},
        AcquireRow{"newTargetReadsInfoAgain",
                   {FirstAcquire, {Before::NewTarget, {}, ImageAndInfo, 1, Verdict::Answered, true, true}, SameLink}},
        AcquireRow{"renewedLinkReadsInfoAgain",
                   {FirstAcquire,
                    {Before::Nothing, {Reply::EndBeforeAnswer}, {"image", "image", "info"}, 1, Verdict::Answered, true,
                     true},
                    SameLink}},
        AcquireRow{"strayBytesAfterFirstImageReadInfoOnNewLink",
                   {{Before::Nothing, {Reply::TwoStrayBytes}, ImageAndInfo, 2, Verdict::Answered, true, true}, SameLink}},
        AcquireRow{"strayBytesAfterLaterImage",
                   {FirstAcquire,
                    {Before::Nothing, {Reply::TwoStrayBytes}, ImageOnly, 0, Verdict::Answered, true, true},
                    {Before::Nothing, {}, ImageAndInfo, 1, Verdict::Answered, true, true}}},
        AcquireRow{"badAnswerForgetsInfo",
                   {FirstAcquire,
                    {Before::Nothing, {Reply::ForeignId}, ImageOnly, 0, Verdict::BadAnswer, false, false},
                    {Before::Nothing, {}, ImageAndInfo, 1, Verdict::Answered, true, true}}},
        AcquireRow{"exceptionToImageSkipsInfo",
                   {{Before::Nothing, {Reply::ExceptionBusy}, ImageOnly, 1, Verdict::Answered, false, false},
                    {Before::Nothing, {}, ImageAndInfo, 0, Verdict::Answered, true, true}}},
        AcquireRow{"exceptionToInfoReadsItAgain",
                   {{Before::Nothing, {Reply::Whole, Reply::ExceptionBusy}, ImageAndInfo, 1, Verdict::Answered, true,
                     false},
                    {Before::Nothing, {}, ImageAndInfo, 0, Verdict::Answered, true, true},
                    SameLink}}),
    rowName);

// ---------------------------------------------------------------------------
// newTarget(): nothing of the old unit is kept, its outage included.

enum class Setting { UpLink, Outage, OutageLookConnecting, OutageLookReading, Down, MidConnect, MidRead, LossNotYetCarriedOut };
struct TargetRow {
    const char* name;
    Setting setting;
    bool stopLook;
    bool close;
};
void PrintTo(const TargetRow& r, std::ostream* os) { *os << r.name; }

class NewTarget : public ::testing::TestWithParam<TargetRow> {};

TEST_P(NewTarget, startsAfresh) {
    const TargetRow& row = GetParam();
    Bench b;
    // Brings the engine into the setting through ordinary calls. Where a stopAt is given, the run
    // ends with that action pending, so the target changes in the middle of a connect or a read.
    switch (row.setting) {
    case Setting::UpLink: ASSERT_TRUE(b.acquire().result.answered()); break;
    case Setting::Outage:
    case Setting::OutageLookConnecting:
    case Setting::OutageLookReading:
        b.unit.replies = {Reply::Silence};
        ASSERT_EQ(b.read().result.verdict, Verdict::Timeout);
        if (row.setting == Setting::OutageLookConnecting)
            b.look(Kind::Connect);
        if (row.setting == Setting::OutageLookReading)
            b.look(Kind::Send);
        break;
    case Setting::Down:
        b.unit.dials = {Dial::Refuse};
        ASSERT_EQ(b.read().result.verdict, Verdict::Refused);
        break;
    case Setting::MidConnect: b.read(Need::Retry, std::nullopt, Kind::Connect); break;
    case Setting::MidRead: b.read(Need::Retry, std::nullopt, Kind::Send); break;
    case Setting::LossNotYetCarriedOut:
        // The engine has queued the loss's Close, Look and Done; none is taken yet.
        b.read(Need::Retry, std::nullopt, Kind::Send);
        // The deadline passes by hand, straight into the engine, so the actions it causes stay
        // queued. pending is then dropped, because that Send has had its result and must not be
        // served again.
        b.engine.timedOut(b.driver.pending->deadline);
        b.driver.pending.reset();
        break;
    }
    const std::uint64_t connects = b.engine.connects();
    b.engine.newTarget();
    // What the old link does afterwards is heard no more.
    if (b.driver.pending) {
        Trace late;
        // The old connect succeeds, or the old read is answered, only now. The engine must not
        // take either for news of the new target; the trace is thrown away.
        b.driver.serve(*b.driver.pending, late);
    }
    const Trace t = b.driver.run();
    EXPECT_FALSE(t.done) << "a Done after the target changed";
    EXPECT_EQ(t.count(Kind::StopLook), row.stopLook ? 1 : 0);
    EXPECT_EQ(t.count(Kind::Close), row.close ? 1 : 0);
    // In lossNotYetCarriedOut a Look was queued and must have been withdrawn, while the Close
    // queued with it still has to come.
    EXPECT_EQ(t.count(Kind::Connect) + t.count(Kind::Send) + t.count(Kind::Look), 0);
    EXPECT_EQ(b.engine.state(), LinkState::Idle);
    EXPECT_FALSE(b.engine.linkOpen());
    EXPECT_FALSE(b.engine.looking());
    EXPECT_FALSE(b.engine.busy());
    EXPECT_FALSE(b.engine.info());
    EXPECT_EQ(b.engine.connects(), connects);
    // Even a request that does not retry a down unit reaches the new one.
    const Trace next = b.read(Need::IfUp);
    EXPECT_EQ(next.count(Kind::Connect), 1);
    EXPECT_EQ(next.result.verdict, Verdict::Answered);
    expectUnitImage(next.result.image);
}

// A link is closed where one is open: in upLink, while a look or a read waits for its answer, and
// where the Close was still queued. During a connect there is no link yet, so none is closed.
// StopLook comes in the rows that begin with an outage, and in the one whose Look was not carried
// out yet.
INSTANTIATE_TEST_SUITE_P(Settings, NewTarget,
                         ::testing::Values(TargetRow{"upLink", Setting::UpLink, false, true},
                                           TargetRow{"outage", Setting::Outage, true, false},
                                           TargetRow{"outageLookConnecting", Setting::OutageLookConnecting, true, false},
                                           TargetRow{"outageLookReading", Setting::OutageLookReading, true, true},
                                           TargetRow{"down", Setting::Down, false, false},
                                           TargetRow{"midConnect", Setting::MidConnect, false, false},
                                           TargetRow{"midRead", Setting::MidRead, false, true},
                                           TargetRow{"lossNotYetCarriedOut", Setting::LossNotYetCarriedOut, true, true}),
                         rowName);

// ---------------------------------------------------------------------------
// cancel(): what runs ends Cancelled, and so does every later request.

enum class Moment { BeforeAnyRequest, BetweenRequests, InOutage, Connecting, Checking, Reading, LookConnecting, LookReading };
struct CancelRow {
    const char* name;
    Moment moment;
    bool running;               // a transaction or look runs: it ends with Done
    std::optional<bool> close;  // whether its link is closed; nullopt: an idle link, the driver's to close
};
void PrintTo(const CancelRow& r, std::ostream* os) { *os << r.name; }

class Cancel : public ::testing::TestWithParam<CancelRow> {};

TEST_P(Cancel, endsWhatRunsAndAllThatFollows) {
    const CancelRow& row = GetParam();
    Bench b;
    // The first three moments leave nothing running; the others stop at an action whose result the
    // engine still waits for.
    switch (row.moment) {
    case Moment::BeforeAnyRequest: break;
    case Moment::BetweenRequests: ASSERT_TRUE(b.read().result.answered()); break;
    case Moment::InOutage:
    case Moment::LookConnecting:
    case Moment::LookReading:
        b.unit.replies = {Reply::Silence};
        ASSERT_EQ(b.read().result.verdict, Verdict::Timeout);
        if (row.moment == Moment::LookConnecting)
            b.look(Kind::Connect);
        if (row.moment == Moment::LookReading)
            b.look(Kind::Send);
        break;
    case Moment::Connecting: b.read(Need::Retry, std::nullopt, Kind::Connect); break;
    case Moment::Checking:
        ASSERT_TRUE(b.read().result.answered());
        // The read before brought the link up, so this one stops at the Check, ahead of the Send.
        b.read(Need::Retry, std::nullopt, Kind::Check);
        break;
    case Moment::Reading: b.read(Need::Retry, std::nullopt, Kind::Send); break;
    }
    ASSERT_EQ(b.driver.pending.has_value(), row.running);
    b.engine.cancel();
    // The socket's late news (an answer, a connect) changes nothing.
    if (b.driver.pending) {
        Trace late;
        // An answer that arrives now must not turn Cancelled into Answered, nor a connect that
        // succeeds lead to a Send.
        b.driver.serve(*b.driver.pending, late);
    }
    const Trace t = b.driver.run();
    // Done comes where something ran, so that a caller waiting for it is released; with nothing
    // running there is no one to tell.
    EXPECT_EQ(t.done, row.running);
    if (row.running) {
        EXPECT_EQ(t.result.verdict, Verdict::Cancelled);
    }
    // Tests whether the row has an expectation at all; the value behind it, *row.close, says
    // which. Using row.close itself as the answer would take an expected false for true.
    if (row.close) {
        EXPECT_EQ(t.count(Kind::Close), *row.close ? 1 : 0);
    }
    EXPECT_EQ(t.count(Kind::Connect) + t.count(Kind::Send), 0);
    EXPECT_FALSE(b.engine.busy());

    expectAtOnce(b, Verdict::Cancelled);
    const Trace look = b.look();
    EXPECT_TRUE(look.actions.empty()) << "a look after the end";
}

// The Close follows the link: a check or a read has one open, a connect not yet. Where nothing
// runs, the table makes no demand.
INSTANTIATE_TEST_SUITE_P(Moments, Cancel,
                         ::testing::Values(CancelRow{"beforeAnyRequest", Moment::BeforeAnyRequest, false, std::nullopt},
                                           CancelRow{"betweenRequests", Moment::BetweenRequests, false, std::nullopt},
                                           CancelRow{"inOutage", Moment::InOutage, false, std::nullopt},
                                           CancelRow{"whileConnecting", Moment::Connecting, true, false},
                                           CancelRow{"whileChecking", Moment::Checking, true, true},
                                           CancelRow{"whileReading", Moment::Reading, true, true},
                                           CancelRow{"whileLookConnecting", Moment::LookConnecting, true, false},
                                           CancelRow{"whileLookReading", Moment::LookReading, true, true}),
                         rowName);

}  // namespace
