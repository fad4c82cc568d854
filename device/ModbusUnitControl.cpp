#include "device/ModbusUnitControl.h"

#include "core/HostPort.h"
#include "modbus/RegisterMap.h"
#include "modbus/Mbap.h"

#include <chrono>

namespace talvex {

namespace rm = regmap;

namespace {

QString hex2(int code) { return QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0')).toUpper(); }

QString exceptionText(int code) {
    switch (code) {
    case rm::ExceptionIllegalFunction: return QStringLiteral("：不正な機能");
    case rm::ExceptionIllegalAddress: return QStringLiteral("：不正なアドレス");
    case rm::ExceptionIllegalValue: return QStringLiteral("：不正な値");
    case rm::ExceptionDeviceFailure: return QStringLiteral("：ユニットの障害");
    default: return {};
    }
}

}  // namespace

ModbusUnitControl::ModbusUnitControl(LinkOptions options) : options_(std::move(options)) {}

ModbusUnitControl::~ModbusUnitControl() = default;

QString ModbusUnitControl::target() const {
    return QString::fromStdString(hostPort(host_.trimmed().toStdString(), port_));
}

std::string ModbusUnitControl::lookupHost() const {
    QString host = host_.trimmed();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host.toStdString();
}

void ModbusUnitControl::checkSettings() const {
    if (host_.trimmed().isEmpty())
        throw UnitError(err::BadHost, QStringLiteral("リモートホストが指定されていません"));
    // A NUL would cut the name short and reach another host.
    for (const QChar c : host_)
        if (c.category() == QChar::Other_Control)
            throw UnitError(err::BadHost, QStringLiteral("リモートホストに制御文字が含まれています"));
    if (port_ < 1 || port_ > 65535)
        throw UnitError(err::BadPort, QStringLiteral("リモートポートが不正です（%1）").arg(port_));
    if (timeout_ <= 0)
        throw UnitError(err::BadTimeout, QStringLiteral("タイムアウトが不正です（%1）").arg(timeout_));
}

LinkAction ModbusUnitControl::apply(LinkEvent event) {
    const LinkStep step = linkStep(state_, event);
    switch (step.action) {
    case LinkAction::Close: closeLink(); break;
    case LinkAction::StartProbe:
        closeLink();
        probe_ = std::make_unique<LinkProbe>(lookupHost(), std::uint16_t(port_), timeout_, options_.resolver,
                                             options_.probePause, options_.startThread);
        break;
    case LinkAction::StopProbe: probe_.reset(); break;  // stops it promptly
    case LinkAction::Reset:
        probe_.reset();
        closeLink();
        break;
    default: break;  // what a call does is the caller's
    }
    state_ = step.next;
    return step.action;
}

bool ModbusUnitControl::probeEnded() const {
    return state_ == LinkState::Outage && (!probe_ || probe_->ended());
}

LinkAction ModbusUnitControl::callAction(Need need) {
    // The probe's answer is noticed at the next call: from then on that
    // call connects for itself.
    if (probeEnded())
        apply(LinkEvent::ProbeAnswered);
    return apply(need == Need::Retry ? LinkEvent::Call : LinkEvent::CallIfUp);
}

void ModbusUnitControl::ensureConnected(Need need) {
    checkSettings();
    for (;;) {
        switch (callAction(need)) {
        case LinkAction::RaiseRetrying: raiseRetrying();
        case LinkAction::RaiseNotConnected: raiseNotConnected();
        case LinkAction::Connect: connectNow(); return;
        default:
            if (modbus_.fitForReuse())
                return;
            apply(LinkEvent::Stale);  // and connect afresh
        }
    }
}

void ModbusUnitControl::raiseRetrying() const {
    throw UnitError(err::Retrying, QStringLiteral("ユニットが応答しません（再試行中：%1）").arg(target()));
}

void ModbusUnitControl::raiseNotConnected() const {
    throw UnitError(err::NotConnected, QStringLiteral("ユニットと接続していません（%1）").arg(target()));
}

// A refused or unreachable address, a name that does not resolve and a
// lookup without a thread answer at once; a lookup or connect that used up
// TimeOut is an outage, so that the next calls do not wait again.
void ModbusUnitControl::connectNow() {
    using Opened = ModbusLink::Opened;
    raiseIfDeadlinePassed();
    const std::string host = lookupHost();
    const Opened opened =
        modbus_.open(host, std::uint16_t(port_), options_.resolver, options_.startThread, callDeadline());
    const bool timedOut = opened == Opened::NameTimedOut || opened == Opened::TimedOut;
    apply(opened == Opened::Connected ? LinkEvent::Connected
          : timedOut                  ? LinkEvent::ConnectTimedOut
                                      : LinkEvent::Refused);
    if (opened == Opened::Connected)
        return;
    if (opened == Opened::NameNotFound || opened == Opened::NameTimedOut)
        throw UnitError(err::BadHost, QStringLiteral("ホストが見つかりません（%1）").arg(QString::fromStdString(host)));
    throw UnitError(err::ConnectFailed, QStringLiteral("ユニットに接続できません（%1）").arg(target()));
}

LinkClock::time_point ModbusUnitControl::callDeadline() const {
    const LinkClock::time_point own = LinkClock::now() + std::chrono::milliseconds(timeout_);
    return deadline_ && *deadline_ < own ? *deadline_ : own;
}

void ModbusUnitControl::raiseIfDeadlinePassed() const {
    // Nothing was sent, so the link is left as it is.
    if (deadline_ && LinkClock::now() >= *deadline_)
        throw UnitError(err::Timeout, QStringLiteral("ユニットが応答しません（%1）").arg(target()));
}

void ModbusUnitControl::setDeadline(std::optional<LinkClock::time_point> deadline) { deadline_ = deadline; }

void ModbusUnitControl::closeLink() {
    modbus_.close();
    info_.reset();
}

void ModbusUnitControl::raiseException(int code) const {
    if (code == rm::ExceptionBusy)
        throw unitBusyError();
    // The codes the protocol names, 01 to 0B.
    if (code >= 1 && code <= modbus::LastNamedException)
        throw UnitError(err::UnitException,
                        QStringLiteral("ユニットが要求を拒否しました（例外 %1%2）").arg(hex2(code), exceptionText(code)));
    throw UnitError(err::UnitException, QStringLiteral("ユニットが要求を拒否しました（不明な例外）"));
}

ModbusAnswer ModbusUnitControl::transact(Need need, const ModbusRequest& request, bool takeException) {
    using Outcome = ModbusLink::Exchange::Outcome;
    for (int attempt = 0;; ++attempt) {
        ensureConnected(need);
        raiseIfDeadlinePassed();
        const bool reused = modbus_.reused();
        ModbusLink::Exchange e = modbus_.exchange(request, callDeadline());
        if (e.outcome == Outcome::ClosedBeforeAnswer && reused && attempt == 0 && request.isRead()) {
            // A unit that closes idle links may do so just after the idle
            // check: the request went nowhere. Only a read is safe to send
            // again; a write or a command may have reached the unit.
            apply(LinkEvent::Stale);
            continue;
        }
        const QString where = target();
        if (e.outcome == Outcome::TimedOut) {
            apply(LinkEvent::Lost);
            throw UnitError(err::Timeout, QStringLiteral("ユニットが応答しません（%1）").arg(where));
        }
        if (e.outcome != Outcome::Answered) {
            apply(LinkEvent::Lost);
            throw UnitError(err::LinkLost, QStringLiteral("ユニットとの接続が切れました（%1）").arg(where));
        }
        if (e.answer.kind == ModbusAnswer::Kind::Malformed) {
            apply(LinkEvent::Malformed);
            throw UnitError(err::BadResponse, QStringLiteral("ユニットの応答が不正です（%1）").arg(where));
        }
        apply(LinkEvent::Answered);
        if (e.answer.kind == ModbusAnswer::Kind::Exception && !takeException)
            raiseException(e.answer.exceptionCode);
        return std::move(e.answer);
    }
}

void ModbusUnitControl::readImage(Need need) {
    // Whatever happens, the old image is no longer this acquisition's.
    image_.reset();
    imageFresh_ = false;
    const ModbusAnswer a = transact(need, ModbusRequest::readInputRegisters(rm::UnitId, rm::ImageFirst, rm::ImageCount));
    const quint16* regs = a.registers.data();
    Image im;
    for (int ch = 0; ch < rm::AnalogChannels; ++ch)
        im.analog[std::size_t(ch)] = rm::getInt32(regs + rm::AnalogFirst + 2 * ch);
    im.contacts = regs[rm::ContactInputs];
    im.relays = regs[rm::RelayOutputs];
    im.status = regs[rm::Status];
    image_ = im;
    imageFresh_ = true;
    relaysStale_ = false;
}

void ModbusUnitControl::readInfo(Need need) {
    info_.reset();
    const ModbusAnswer a = transact(need, ModbusRequest::readInputRegisters(rm::UnitId, rm::InfoFirst, rm::InfoCount));
    std::array<QString, 6> texts;
    for (int i = 0; i < rm::InfoTexts; ++i)
        texts[std::size_t(i)] =
            QString::fromStdString(rm::getText(a.registers.data() + rm::InfoTextRegisters * i));
    info_ = texts;
}

const ModbusUnitControl::Image& ModbusUnitControl::image() const {
    if (image_)
        return *image_;
    // Without an image, what a call that reads it would meet, but no traffic.
    const LinkState now = probeEnded() ? linkStep(state_, LinkEvent::ProbeAnswered).next : state_;
    switch (linkStep(now, LinkEvent::CallIfUp).action) {
    case LinkAction::RaiseRetrying: raiseRetrying();
    case LinkAction::RaiseNotConnected: raiseNotConnected();
    default: throw UnitError(err::NoData, QStringLiteral("ユニットの状態を取得していません"));
    }
}

QVariant ModbusUnitControl::info(int n) {
    if (!info_)
        readInfo(Need::IfUp);
    return (*info_)[std::size_t(n - 1)];
}

QVariant ModbusUnitControl::MachineInfo1() { return info(1); }
QVariant ModbusUnitControl::MachineInfo2() { return info(2); }
QVariant ModbusUnitControl::MachineInfo6() { return info(6); }

void ModbusUnitControl::setRemoteHost(const QString& host) {
    host_ = host;
    newTarget();
}

void ModbusUnitControl::setRemotePort(qint32 port) {
    port_ = port;
    newTarget();
}

void ModbusUnitControl::newTarget() {
    // A new unit: nothing known about the old one applies, its outage
    // included.
    apply(LinkEvent::NewTarget);
    image_.reset();
    imageFresh_ = false;
    relaysStale_ = false;
}

void ModbusUnitControl::setTimeOut(qint32 ms) {
    timeout_ = ms;
    if (probe_)
        probe_->setTimeOut(ms);
}

QVariant ModbusUnitControl::TimeOut() { return QVariant(qint32(timeout_)); }

QVariant ModbusUnitControl::GetMachineInfo() {
    readInfo(Need::Retry);
    return QVariant(qint32(-1));
}

QVariant ModbusUnitControl::GetBin() {
    readImage(Need::Retry);
    return QVariant(qint32(-1));
}

QVariant ModbusUnitControl::GetAin() {
    if (!imageFresh_)
        readImage(Need::IfUp);
    imageFresh_ = false;
    const quint16 status = image_->status;
    const bool ready = (status & rm::StatusAnalogValid) && !(status & rm::StatusCalibrating);
    return QVariant(qint32(ready ? -1 : 0));
}

QVariant ModbusUnitControl::SetBo(qint16 ch1, qint16 ch2, qint16 ch3, qint16 ch4) {
    const std::array<qint16, 4> codes = {ch1, ch2, ch3, ch4};
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] < -1 || codes[i] > 1)
            throw UnitError(err::InvalidArgument,
                            QStringLiteral("リレー出力の指定が不正です（Ch.%1：%2）").arg(i + 1).arg(codes[i]));
    // Even a partial failure may have switched some: read all back.
    relaysStale_ = true;
    for (int i = 0; i < rm::RelayChannels; ++i) {
        const int code = codes[std::size_t(i)];
        if (code == -1)
            continue;
        transact(Need::Retry, ModbusRequest::writeCoil(rm::UnitId, rm::RelayFirst + i, code == 1));
    }
    return QVariant(qint32(-1));
}

QVariant ModbusUnitControl::command(int address, const quint16* values, int count) {
    const ModbusRequest request =
        count == 1 ? ModbusRequest::writeRegister(rm::UnitId, address, values[0])
                   : ModbusRequest::writeRegisters(rm::UnitId, address, std::span<const quint16>(values, std::size_t(count)));
    const ModbusAnswer a = transact(Need::Retry, request, true);
    if (a.kind == ModbusAnswer::Kind::Values)
        return QVariant(qint32(-1));
    if (a.exceptionCode == rm::ExceptionBusy)
        return QVariant(qint32(0));
    raiseException(a.exceptionCode);
}

QVariant ModbusUnitControl::Calibrate() {
    const quint16 value = rm::CommandCalibrate;
    return command(rm::CommandRegister, &value, 1);
}

QVariant ModbusUnitControl::SetAinRange(const std::array<qint16, 8>& codes) {
    std::array<quint16, 8> values{};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (!rm::isValidChannelCode(codes[i]))
            throw UnitError(err::InvalidArgument,
                            QStringLiteral("チャンネル設定が不正です（Ch.%1：%2）").arg(i + 1).arg(codes[i]));
        values[i] = quint16(codes[i]);
    }
    return command(rm::ChannelCodeFirst, values.data(), int(values.size()));
}

namespace {
void checkIndex(qint16 index, int count) {
    if (index < 0 || index >= count)
        throw UnitError(err::InvalidArgument, QStringLiteral("チャンネル番号が範囲外です（%1）").arg(index));
}
}  // namespace

QVariant ModbusUnitControl::AinVal(qint16& index) {
    checkIndex(index, rm::AnalogChannels);
    return QVariant(qint32(image().analog[std::size_t(index)]));
}

QVariant ModbusUnitControl::BiVal(qint16& index) {
    checkIndex(index, rm::ContactChannels);
    return QVariant(qint16((image().contacts >> index) & 1));
}

QVariant ModbusUnitControl::BoVal(qint16& index) {
    checkIndex(index, rm::RelayChannels);
    if (relaysStale_)
        readImage(Need::IfUp);
    return QVariant(qint16((image().relays >> index) & 1));
}

std::array<qint16, 8> ModbusUnitControl::readChannelCodes() {
    const ModbusAnswer a =
        transact(Need::Retry, ModbusRequest::readHoldingRegisters(rm::UnitId, rm::ChannelCodeFirst, rm::AnalogChannels));
    std::array<qint16, 8> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = qint16(a.registers[i]);
    return codes;
}

std::array<QString, 6> ModbusUnitControl::readMachineInfo() {
    readInfo(Need::Retry);
    return *info_;
}

std::array<QString, 6> ModbusUnitControl::machineInfo() {
    if (!info_)
        readInfo(Need::IfUp);
    return *info_;
}

bool ModbusUnitControl::calibrating() const { return image().status & rm::StatusCalibrating; }

}  // namespace talvex
