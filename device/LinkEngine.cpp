#include "device/LinkEngine.h"

#include "modbus/RegisterMap.h"

#include <algorithm>
#include <stdexcept>

namespace talvex {

namespace rm = regmap;

bool UnitImage::analogReady() const { return (status & rm::StatusAnalogValid) && !(status & rm::StatusCalibrating); }
bool UnitImage::calibrating() const { return status & rm::StatusCalibrating; }

UnitImage decodeImage(std::span<const std::uint16_t> regs) {
    UnitImage im;
    for (int ch = 0; ch < rm::AnalogChannels; ++ch)
        im.analog[std::size_t(ch)] = rm::getInt32(regs.data() + rm::AnalogFirst + 2 * ch);
    im.contacts = regs[rm::ContactInputs];
    im.relays = regs[rm::RelayOutputs];
    im.status = regs[rm::Status];
    return im;
}

UnitInfo decodeInfo(std::span<const std::uint16_t> regs) {
    UnitInfo texts;
    for (int i = 0; i < rm::InfoTexts; ++i)
        texts[std::size_t(i)] = rm::getText(regs.data() + rm::InfoTextRegisters * i);
    return texts;
}

const ModbusRequest& imageRequest() {
    static const ModbusRequest r = ModbusRequest::readInputRegisters(rm::UnitId, rm::ImageFirst, rm::ImageCount);
    return r;
}
const ModbusRequest& infoRequest() {
    static const ModbusRequest r = ModbusRequest::readInputRegisters(rm::UnitId, rm::InfoFirst, rm::InfoCount);
    return r;
}
const ModbusRequest& lookRequest() {
    static const ModbusRequest r = ModbusRequest::readInputRegisters(rm::UnitId, rm::Status, 1);
    return r;
}

const char* verdictName(Verdict v) {
    switch (v) {
    case Verdict::Answered: return "answered";
    case Verdict::BadAnswer: return "bad-answer";
    case Verdict::Timeout: return "timeout";
    case Verdict::Closed: return "closed";
    case Verdict::Lost: return "lost";
    case Verdict::Refused: return "refused";
    case Verdict::ConnectTimeout: return "connect-timeout";
    case Verdict::NameNotFound: return "name-not-found";
    case Verdict::NameTimeout: return "name-timeout";
    case Verdict::Resources: return "resources";
    case Verdict::Retrying: return "retrying";
    case Verdict::NotConnected: return "not-connected";
    case Verdict::DeadlinePassed: return "deadline-passed";
    case Verdict::Cancelled: return "cancelled";
    }
    return "?";
}

std::chrono::milliseconds LinkEngine::defaultPause(std::int32_t timeoutMs) {
    return std::chrono::milliseconds(std::clamp<std::int64_t>(timeoutMs, 1000, 5000));
}

LinkEngine::LinkEngine(std::int32_t timeoutMs, Pause pause)
    : timeoutMs_(timeoutMs), pause_(pause ? std::move(pause) : Pause(&LinkEngine::defaultPause)) {}

void LinkEngine::push(Action::Kind kind, Clock::time_point deadline, std::chrono::milliseconds pause) {
    actions_.push_back(Action{kind, deadline, pause});
}

std::optional<LinkEngine::Action> LinkEngine::next() {
    if (actions_.empty())
        return std::nullopt;
    Action a = actions_.front();
    actions_.pop_front();
    return a;
}

void LinkEngine::beginOperation(std::optional<Clock::time_point> deadline) {
    opDeadline_ = deadline;
    opConnects_ = 0;
}

void LinkEngine::apply(LinkEvent event) {
    const LinkStep step = linkStep(state_, event);
    switch (step.action) {
    case LinkAction::Close: closeLink(event == LinkEvent::Stale); break;
    case LinkAction::StartProbe:
        closeLink();
        startLook();
        break;
    case LinkAction::StopProbe:
        looking_ = false;
        push(Action::Kind::StopLook);
        break;
    case LinkAction::Reset:
        if (looking_)
            push(Action::Kind::StopLook);
        looking_ = false;
        closeLink();
        break;
    default: break;  // what a call does is proceed()'s
    }
    state_ = step.next;
}

void LinkEngine::closeLink(bool keepInfo) {
    if (open_)
        push(Action::Kind::Close);
    open_ = false;
    reused_ = false;
    // A stale link's unit gave good answers; after anything else it may be
    // another unit, or none.
    if (!keepInfo)
        info_.reset();
}

void LinkEngine::startLook() {
    looking_ = true;
    // A look may take as long as the wait that lost the unit had, so that a
    // short deadline's operation does not make every look wait TimeOut.
    const auto lost = std::chrono::duration_cast<std::chrono::milliseconds>(lastWait_).count();
    lookMs_ = std::int32_t(std::clamp<std::int64_t>(lost, 1, std::max<std::int32_t>(timeoutMs_, 1)));
    // Each look after a pause, the first too: a unit that just failed
    // seldom answers at once, and a unit that fails at once (closing every
    // link) must not be met with a connection a moment.
    push(Action::Kind::Look, {}, pause_(lookMs_));
}

std::optional<Verdict> LinkEngine::refusal(Need need) const {
    if (cancelled_)
        return Verdict::Cancelled;
    switch (linkStep(state_, need == Need::Retry ? LinkEvent::Call : LinkEvent::CallIfUp).action) {
    case LinkAction::RaiseRetrying: return Verdict::Retrying;
    case LinkAction::RaiseNotConnected: return Verdict::NotConnected;
    default: return std::nullopt;
    }
}

bool LinkEngine::request(const ModbusRequest& request, Need need, Clock::time_point now) {
    if (phase_ != Phase::None && !lookRunning_)
        throw std::logic_error("LinkEngine: a request while another runs");
    result_ = {};
    if (const auto refused = refusal(need)) {
        result_.verdict = *refused;
        return true;
    }
    if (opDeadline_ && now >= *opDeadline_) {
        result_.verdict = Verdict::DeadlinePassed;  // nothing sent: the link stays as it is
        return true;
    }
    if (phase_ != Phase::None)
        throw std::logic_error("LinkEngine: a request while a look runs, outside an outage");
    request_ = request;
    need_ = need;
    renewed_ = false;
    proceed(now);
    return false;
}

bool LinkEngine::acquire(Clock::time_point now) {
    const bool atOnce = request(imageRequest(), Need::Retry, now);
    acquiring_ = !atOnce;
    return atOnce;
}

void LinkEngine::proceed(Clock::time_point now) {
    if (cancelled_)
        return finish(Verdict::Cancelled);
    if (opDeadline_ && now >= *opDeadline_)
        return finish(Verdict::DeadlinePassed);
    switch (linkStep(state_, need_ == Need::Retry ? LinkEvent::Call : LinkEvent::CallIfUp).action) {
    case LinkAction::RaiseRetrying: return finish(Verdict::Retrying);
    case LinkAction::RaiseNotConnected: return finish(Verdict::NotConnected);
    case LinkAction::Connect: return connect(now);
    default:
        if (!open_) {  // cannot be while up; mend it rather than send nowhere
            apply(LinkEvent::Stale);
            return proceed(now);
        }
        phase_ = Phase::Checking;
        push(Action::Kind::Check);
    }
}

LinkEngine::Clock::time_point LinkEngine::waitEnd(Clock::time_point now, std::int32_t ms) const {
    const Clock::time_point own = now + std::chrono::milliseconds(ms);
    return !lookRunning_ && opDeadline_ && *opDeadline_ < own ? *opDeadline_ : own;
}

void LinkEngine::connect(Clock::time_point now) {
    phase_ = Phase::Connecting;
    ++connects_;
    if (!lookRunning_)
        ++opConnects_;
    const Clock::time_point end = waitEnd(now, lookRunning_ ? lookMs_ : timeoutMs_);
    lastWait_ = end - now;
    push(Action::Kind::Connect, end);
}

void LinkEngine::send(Clock::time_point now) {
    frame_ = requestFrame(lookRunning_ ? lookRequest() : request_, ++tid_);
    in_.clear();
    sentOnReused_ = reused_;
    phase_ = Phase::Reading;
    const Clock::time_point end = waitEnd(now, lookRunning_ ? lookMs_ : timeoutMs_);
    lastWait_ = end - now;
    push(Action::Kind::Send, end);
}

void LinkEngine::finish(Verdict verdict, ModbusAnswer answer) {
    phase_ = Phase::None;
    acquiring_ = false;
    result_.verdict = verdict;
    result_.answer = std::move(answer);
    push(Action::Kind::Done);
}

void LinkEngine::look(Clock::time_point now) {
    if (phase_ != Phase::None || cancelled_)
        return;
    if (state_ != LinkState::Outage)  // an engine that only looks (the blocking driver's probe)
        lookMs_ = std::max<std::int32_t>(timeoutMs_, 1);
    looking_ = true;
    result_ = {};
    lookRunning_ = true;
    connect(now);
}

void LinkEngine::lookDone(bool answered) {
    closeLink();
    phase_ = Phase::None;
    lookRunning_ = false;
    result_ = {};
    if (answered) {
        if (state_ == LinkState::Outage)
            apply(LinkEvent::ProbeAnswered);
        looking_ = false;
    } else {
        result_.verdict = Verdict::Timeout;
        if (looking_)  // not when another's look ended the outage meanwhile
            push(Action::Kind::Look, {}, pause_(lookMs_));
    }
    push(Action::Kind::Done);
}

void LinkEngine::connected(Clock::time_point now) {
    if (phase_ != Phase::Connecting)
        return;
    open_ = true;
    reused_ = false;
    info_.reset();
    if (!lookRunning_)
        apply(LinkEvent::Connected);
    send(now);
}

void LinkEngine::connectFailed(ConnectFailure why, Clock::time_point) {
    if (phase_ != Phase::Connecting)
        return;
    open_ = false;
    info_.reset();  // no unit answers there now
    if (lookRunning_)
        return lookDone(false);
    switch (why) {
    case ConnectFailure::Refused: apply(LinkEvent::Refused); return finish(Verdict::Refused);
    case ConnectFailure::NameNotFound: apply(LinkEvent::Refused); return finish(Verdict::NameNotFound);
    case ConnectFailure::TimedOut: apply(LinkEvent::ConnectTimedOut); return finish(Verdict::ConnectTimeout);
    case ConnectFailure::NameTimedOut: apply(LinkEvent::ConnectTimedOut); return finish(Verdict::NameTimeout);
    case ConnectFailure::Resources: return finish(Verdict::Resources);  // ours, not the unit's
    }
}

void LinkEngine::fit(Clock::time_point now) {
    if (phase_ == Phase::Checking)
        send(now);
}

void LinkEngine::received(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    if (phase_ == Phase::Checking) {
        // Bytes nobody asked for would be taken for the next answer.
        apply(LinkEvent::Stale);
        return proceed(now);
    }
    if (phase_ != Phase::Reading)
        return;
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    const ModbusRequest& sent = lookRunning_ ? lookRequest() : request_;
    const std::size_t size = answerSize(sent, in_);
    if (size == 0 || in_.size() < size)
        return;
    // Bytes after the answer: the answer is taken, and the link closed after
    // it, so that they are never taken for a later one.
    const bool stray = in_.size() > size;
    ModbusAnswer answer = checkAnswer(sent, tid_, std::span<const std::uint8_t>(in_.data(), size));
    if (lookRunning_)
        return lookDone(answer.kind != ModbusAnswer::Kind::Malformed);
    if (answer.kind == ModbusAnswer::Kind::Malformed) {
        apply(LinkEvent::Malformed);
        return finish(Verdict::BadAnswer);
    }
    reused_ = true;
    apply(LinkEvent::Answered);
    const bool values = answer.kind == ModbusAnswer::Kind::Values;
    const bool isImage = values && sent.pdu == imageRequest().pdu && sent.unit == imageRequest().unit;
    const bool isInfo = values && sent.pdu == infoRequest().pdu && sent.unit == infoRequest().unit;
    if (isImage)
        result_.image = decodeImage(answer.registers);
    if (isInfo) {
        result_.info = decodeInfo(answer.registers);
        info_ = result_.info;
    }
    if (stray)
        apply(LinkEvent::Stale);
    if (acquiring_ && isImage) {
        if (!info_) {
            request_ = infoRequest();
            need_ = Need::IfUp;
            renewed_ = false;
            return proceed(now);
        }
        result_.info = info_;
    }
    finish(Verdict::Answered, std::move(answer));
}

void LinkEngine::ended(Clock::time_point now) {
    if (phase_ == Phase::Checking) {
        apply(LinkEvent::Stale);
        return proceed(now);
    }
    if (phase_ == Phase::Connecting)
        return connectFailed(ConnectFailure::Refused, now);
    if (phase_ != Phase::Reading)
        return;
    if (lookRunning_)
        return lookDone(false);
    if (!in_.empty()) {
        apply(LinkEvent::Lost);
        return finish(Verdict::Lost);
    }
    // A unit that closes idle links may do so just after the check: the
    // request went nowhere. Once per request, and only one that is safe to
    // send again (a read, a coil set to a value; a command may have reached
    // the unit and would run twice); and never beyond MaxConnects in one
    // operation, so that a unit that closes every link it answers on is not
    // stormed.
    if (sentOnReused_ && request_.mayRepeat() && !renewed_ && opConnects_ < MaxConnects) {
        renewed_ = true;
        apply(LinkEvent::Stale);
        return proceed(now);
    }
    apply(LinkEvent::Lost);
    finish(Verdict::Closed);
}

void LinkEngine::broke(Clock::time_point now) {
    if (phase_ == Phase::Connecting)
        return connectFailed(ConnectFailure::Refused, now);
    if (phase_ == Phase::Checking) {
        apply(LinkEvent::Stale);
        return proceed(now);
    }
    if (phase_ != Phase::Reading)
        return;
    if (lookRunning_)
        return lookDone(false);
    apply(LinkEvent::Lost);
    finish(Verdict::Lost);
}

void LinkEngine::timedOut(Clock::time_point now) {
    if (phase_ == Phase::Connecting)
        return connectFailed(ConnectFailure::TimedOut, now);
    if (phase_ != Phase::Reading)
        return;
    if (lookRunning_)
        return lookDone(false);
    apply(LinkEvent::Lost);
    finish(Verdict::Timeout);
}

void LinkEngine::lookAnswered() {
    if (state_ == LinkState::Outage)
        apply(LinkEvent::ProbeAnswered);
}

void LinkEngine::newTarget() {
    apply(LinkEvent::NewTarget);
    phase_ = Phase::None;
    acquiring_ = false;
    lookRunning_ = false;
    actions_.erase(std::remove_if(actions_.begin(), actions_.end(),
                                  [](const Action& a) { return a.kind != Action::Kind::Close && a.kind != Action::Kind::StopLook; }),
                   actions_.end());
}

void LinkEngine::cancel() {
    cancelled_ = true;
    if (phase_ == Phase::None)
        return;
    closeLink();
    lookRunning_ = false;
    finish(Verdict::Cancelled);
}

}  // namespace talvex
