#pragma once

// The rules of talking to one unit, written once: which request goes when,
// which answer is taken, what a failure does to the link, when the unit is
// looked for again. The engine owns no socket, thread or timer: a driver
// feeds it what its socket did (events) and carries out what it asks for
// (actions). The blocking control (ModbusUnitControl, its LinkProbe), and the
// exporter's links on Asio loops are its drivers; none has a rule of its own.
// Plain C++ without I/O or Qt, so that its tables test it without a socket.

#include "device/LinkStates.h"
#include "modbus/Answer.h"
#include "modbus/Request.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// The unit's process image (input registers 0-18), decoded.
struct UnitImage {
    std::array<std::int32_t, 8> analog{};  // microvolts
    std::uint16_t contacts = 0, relays = 0, status = 0;

    // The analog values are valid and no A/D calibration runs.
    bool analogReady() const;
    bool calibrating() const;
    bool contact(int index) const { return (contacts >> index) & 1; }
    bool relay(int index) const { return (relays >> index) & 1; }
};
// The six identification texts: model, firmware revision, serial number,
// hardware revision, MAC address, unit name.
using UnitInfo = std::array<std::string, 6>;

UnitImage decodeImage(std::span<const std::uint16_t> registers);
UnitInfo decodeInfo(std::span<const std::uint16_t> registers);

// The requests the engine itself sends.
const ModbusRequest& imageRequest();
const ModbusRequest& infoRequest();
const ModbusRequest& lookRequest();  // the status register: all a look needs

// How a transaction ended: the one verdict every program translates into
// its own words (device/LinkVerdict.h: UnitError; the exporter: its result).
enum class Verdict {
    Answered,        // the answer to the request: values, or a Modbus exception
    BadAnswer,       // bytes that answer no request of ours (foreign id, wrong length or function)
    Timeout,         // no whole answer before the wait's end
    Closed,          // the unit closed or reset the link before any byte of its answer
    Lost,            // the link broke during the answer, or failed otherwise
    Refused,         // every address refused or unreachable
    ConnectTimeout,  // the connect used up its time
    NameNotFound,    // the host name does not resolve
    NameTimeout,     // the name lookup used up its time
    Resources,       // no descriptor, local port, thread or memory for the link
    Retrying,        // the unit stopped answering and is being looked for: failed at once
    NotConnected,    // the last connect was refused: failed at once
    DeadlinePassed,  // the operation's deadline had passed before the request (or its renewal) was sent
    Cancelled,       // the program is ending
};
const char* verdictName(Verdict verdict);

// What one connect attempt came to, as the driver reports it.
enum class ConnectFailure { Refused, TimedOut, NameNotFound, NameTimedOut, Resources };

class LinkEngine {
public:
    using Clock = LinkClock;
    // The pause after a look without an answer, given the look's time.
    using Pause = std::function<std::chrono::milliseconds(std::int32_t timeoutMs)>;
    // About one look's time, at least 1 s, at most 5 s.
    static std::chrono::milliseconds defaultPause(std::int32_t timeoutMs);

    struct Action {
        enum class Kind {
            Connect,  // look the host up and connect, by `deadline`; then connected() or connectFailed()
            Check,    // see without waiting whether the idle link was closed or holds bytes
                      // (ended(), received()), else fit()
            Send,     // write `frame`, then report what comes back (received, ended, broke)
                      // until the engine asks for something else, or timedOut() at `deadline`
            Close,    // close the link
            Look,     // look for the unit after `pause`: look() (the blocking driver on a thread of
                      // its own, with an engine of its own, as LinkProbe does)
            StopLook, // the unit is back or another: stop looking
            Done,     // the request (or look) has its result()
        };
        Kind kind;
        Clock::time_point deadline{};
        std::chrono::milliseconds pause{};
    };

    struct Result {
        Verdict verdict = Verdict::Answered;
        ModbusAnswer answer;  // when Answered
        // What the transaction (or acquire()) read and decoded.
        std::optional<UnitImage> image;
        std::optional<UnitInfo> info;
        bool answered() const { return verdict == Verdict::Answered; }
    };

    explicit LinkEngine(std::int32_t timeoutMs = 5000, Pause pause = {});

    // Bounds each connect and each wait for an answer. Takes effect at the
    // next wait; a look running keeps its own.
    void setTimeout(std::int32_t ms) { timeoutMs_ = ms; }
    std::int32_t timeout() const { return timeoutMs_; }

    // An operation (an acquisition, a relay press) has one deadline for all
    // its transactions (nullopt: TimeOut alone bounds each wait) and makes
    // at most MaxConnects connects: each read may go once more on a new link
    // when the unit closed the old one under it, while that bound allows.
    void beginOperation(std::optional<Clock::time_point> deadline = std::nullopt);
    static constexpr int MaxConnects = 3;

    // Whether the unit may be tried when the last connect was refused.
    enum class Need { Retry, IfUp };
    // Starts one transaction. True when it ended at once, without traffic
    // (Retrying, NotConnected, DeadlinePassed, Cancelled): result() holds
    // it and no Done follows. A look may run meanwhile; nothing else may.
    bool request(const ModbusRequest& request, Need need, Clock::time_point now);
    // The status acquisition's transactions, as one: the process image,
    // then the identification unless this link already gave it. Done when
    // both are in (result().image, result().info) or at the first failure.
    bool acquire(Clock::time_point now);
    // A look for the unit: connect, read the status register, close. An
    // answer (an exception too) ends the outage; otherwise another Look.
    void look(Clock::time_point now);

    // The next action, or nullopt while the engine waits for an event.
    std::optional<Action> next();

    // Events.
    void connected(Clock::time_point now);
    void connectFailed(ConnectFailure why, Clock::time_point now);
    void fit(Clock::time_point now);                                      // after Check: the link may carry it
    void received(std::span<const std::uint8_t> bytes, Clock::time_point now);
    void ended(Clock::time_point now);                                    // end of stream or reset
    void broke(Clock::time_point now);                                    // any other socket error
    void timedOut(Clock::time_point now);                                 // the wait's deadline passed
    // Another engine's look (the blocking driver's probe) found the unit.
    void lookAnswered();
    // Host or port changed: nothing of the old unit is kept, its outage
    // included. A request under way is dropped without a Done.
    void newTarget();
    // The program ends: what runs ends Cancelled, and so does every later request.
    void cancel();

    const Result& result() const { return result_; }
    // The frame to write (Send).
    const std::vector<std::uint8_t>& frame() const { return frame_; }
    // What a request with `need` would end in at once, or nullopt when it
    // would reach the unit.
    std::optional<Verdict> refusal(Need need) const;

    LinkState state() const { return state_; }
    bool linkOpen() const { return open_; }
    bool busy() const { return phase_ != Phase::None; }
    bool looking() const { return looking_; }
    // How long each look may take: as long as the wait that lost the unit
    // had, at most TimeOut.
    std::int32_t lookTimeout() const { return looking_ ? lookMs_ : timeoutMs_; }
    // The identification the unit gave on this link: kept until the next
    // connect (a new link may reach another unit at the address), a failure
    // or another unit. A link closed only because it went stale keeps it
    // until the connect that follows.
    const std::optional<UnitInfo>& info() const { return info_; }
    // Connects asked for since construction: for tests and diagnostics.
    std::uint64_t connects() const { return connects_; }

private:
    enum class Phase { None, Checking, Connecting, Reading };

    void apply(LinkEvent event);
    void closeLink(bool keepInfo = false);
    void startLook();
    void proceed(Clock::time_point now);
    void connect(Clock::time_point now);
    void send(Clock::time_point now);
    void finish(Verdict verdict, ModbusAnswer answer = {});
    void lookDone(bool answered);
    Clock::time_point waitEnd(Clock::time_point now, std::int32_t ms) const;
    void push(Action::Kind kind, Clock::time_point deadline = {}, std::chrono::milliseconds pause = {});

    std::int32_t timeoutMs_;
    Pause pause_;
    LinkState state_ = LinkState::Idle;
    bool open_ = false;
    bool reused_ = false;  // the link carried an answer
    bool cancelled_ = false;

    std::optional<Clock::time_point> opDeadline_;
    int opConnects_ = 0;
    bool renewed_ = false;  // the request went once more on a new link

    Phase phase_ = Phase::None;
    bool acquiring_ = false;
    ModbusRequest request_;
    Need need_ = Need::Retry;
    std::uint16_t tid_ = 0;
    std::vector<std::uint8_t> in_;
    bool sentOnReused_ = false;

    bool looking_ = false;      // the unit is being looked for
    bool lookRunning_ = false;  // a look's connect or read is under way
    std::int32_t lookMs_ = 0;  // how long a look may take: as long as the wait that lost the unit
    Clock::duration lastWait_{};

    Result result_;
    std::optional<UnitInfo> info_;
    std::deque<Action> actions_;
    std::uint64_t connects_ = 0;
    std::vector<std::uint8_t> frame_;
};

}  // namespace talvex
