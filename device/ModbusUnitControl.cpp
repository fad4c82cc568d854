#include "device/ModbusUnitControl.h"

#include "device/RegisterMap.h"

#include <modbus/modbus.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace talvex {

namespace rm = regmap;
using Clock = std::chrono::steady_clock;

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

ModbusUnitControl::ModbusUnitControl(LinkOptions options) : options_(std::move(options)) {
    // The node and service are never used: the socket is connected here and
    // handed to libmodbus, so that the connect honours TimeOut for every
    // address family and the errors can tell lookup from connect.
    ctx_ = modbus_new_tcp_pi("::", "502");
    if (!ctx_)
        throw UnitError(err::ConnectFailed, QStringLiteral("通信を準備できません"));
    modbus_set_slave(ctx_, rm::UnitId);
    // No byte timeout: the response timeout bounds the whole answer.
    modbus_set_byte_timeout(ctx_, 0, 0);
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
}

ModbusUnitControl::~ModbusUnitControl() {
    endOutage();
    closeLink();
    modbus_free(ctx_);
}

QString ModbusUnitControl::target() const {
    QString host = host_.trimmed();
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return host + QLatin1Char(':') + QString::number(port_);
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

void ModbusUnitControl::ensureConnected(Need need) {
    checkSettings();
    if (inOutage())
        raiseRetrying();
    if (link_ == LinkState::Up && !idleLinkHealthy())
        closeLink();
    if (link_ != LinkState::Up) {
        if (link_ == LinkState::Down && need == Need::IfUp)
            throw UnitError(err::NotConnected, QStringLiteral("ユニットと接続していません（%1）").arg(target()));
        connectNow();
    }
    modbus_set_response_timeout(ctx_, quint32(timeout_ / 1000), quint32(timeout_ % 1000) * 1000u);
}

bool ModbusUnitControl::inOutage() {
    if (link_ != LinkState::Outage)
        return false;
    if (probe_ && !probe_->answered())
        return true;
    // The unit answers again: the caller connects for itself.
    endOutage();
    return false;
}

void ModbusUnitControl::raiseRetrying() const {
    throw UnitError(err::Retrying, QStringLiteral("ユニットが応答しません（再試行中：%1）").arg(target()));
}

void ModbusUnitControl::beginOutage() {
    closeLink();
    link_ = LinkState::Outage;
    probe_ = std::make_unique<LinkProbe>(lookupHost(), std::uint16_t(port_), timeout_, options_.resolver,
                                         options_.probePause);
}

void ModbusUnitControl::endOutage() {
    probe_.reset();  // stops it promptly
    if (link_ == LinkState::Outage)
        link_ = LinkState::Idle;
}

// An idle link must have nothing to read: end of stream means the unit
// closed it meanwhile, and stray bytes would be taken for the next answer.
// Either way a fresh connection is the cure.
bool ModbusUnitControl::idleLinkHealthy() const {
    pollfd p{modbus_get_socket(ctx_), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// A refused or unreachable address and a name that does not resolve answer
// at once and leave the link Down; a lookup or connect that used up TimeOut
// starts an outage, so that the next calls do not wait again.
void ModbusUnitControl::connectNow() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_);
    const std::string host = lookupHost();
    const Lookup found = lookUp(host, std::uint16_t(port_), options_.resolver, deadline);
    if (found.outcome != Lookup::Outcome::Found) {
        if (found.outcome == Lookup::Outcome::TimedOut)
            beginOutage();
        else
            link_ = LinkState::Down;
        throw UnitError(err::BadHost, QStringLiteral("ホストが見つかりません（%1）").arg(QString::fromStdString(host)));
    }
    const Connection c = connectFirst(found.addresses, deadline);
    if (c.fd < 0) {
        if (c.timedOut)
            beginOutage();
        else
            link_ = LinkState::Down;
        throw UnitError(err::ConnectFailed, QStringLiteral("ユニットに接続できません（%1）").arg(target()));
    }
    modbus_set_socket(ctx_, c.fd);
    link_ = LinkState::Up;
}

void ModbusUnitControl::closeLink() {
    if (link_ == LinkState::Up) {
        modbus_close(ctx_);
        link_ = LinkState::Idle;
    }
    modbus_set_socket(ctx_, -1);
    info_.reset();
}

void ModbusUnitControl::raiseFailure(int error) {
    const QString where = target();
    if (error > MODBUS_ENOBASE && error <= EMBXGTAR) {
        const int code = error - MODBUS_ENOBASE;
        if (code == rm::ExceptionBusy)
            throw UnitError(err::UnitException, QStringLiteral("ユニットが使用中です（例外 06）"));
        throw UnitError(err::UnitException,
                        QStringLiteral("ユニットが要求を拒否しました（例外 %1%2）").arg(hex2(code), exceptionText(code)));
    }
    if (error == EMBBADEXC)
        throw UnitError(err::UnitException, QStringLiteral("ユニットが要求を拒否しました（不明な例外）"));
    // Anything else may leave the stream out of step: drop the link.
    closeLink();
    if (error == ETIMEDOUT) {
        beginOutage();
        throw UnitError(err::Timeout, QStringLiteral("ユニットが応答しません（%1）").arg(where));
    }
    if (error == EMBBADDATA || error == EMBBADCRC || error == EMBUNKEXC || error == EMBMDATA ||
        error == EMBBADSLAVE)
        throw UnitError(err::BadResponse, QStringLiteral("ユニットの応答が不正です（%1）").arg(where));
    beginOutage();
    throw UnitError(err::LinkLost, QStringLiteral("ユニットとの接続が切れました（%1）").arg(where));
}

namespace {

// What a sent request met before any byte of its answer.
enum class Wait { Answer, Closed, Error };

// Sends the whole frame before `deadline`; 0 or the errno.
int sendFrame(int fd, const std::vector<std::uint8_t>& frame, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        pollfd p{fd, POLLOUT, 0};
        const int rc = poll(&p, 1, remainingMs(deadline));
        if (rc == 0)
            return ETIMEDOUT;
        if (rc < 0 && errno != EINTR)
            return errno;
    }
    return 0;
}

// Waits until the first byte of the answer is there (Answer), the unit has
// closed or reset the link without a byte (Closed), or anything else
// happened (Error, with *error set).
Wait awaitAnswer(int fd, Clock::time_point deadline, int* error) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, remainingMs(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            *error = errno;
            return Wait::Error;
        }
        if (rc == 0) {
            *error = ETIMEDOUT;
            return Wait::Error;
        }
        std::uint8_t byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK);
        if (n > 0)
            return Wait::Answer;
        if (n == 0 || errno == ECONNRESET || errno == EPIPE)
            return Wait::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *error = errno;
            return Wait::Error;
        }
    }
}

// The error raiseFailure reports for a Modbus exception code.
int exceptionError(int code) {
    return code >= 1 && code <= EMBXGTAR - MODBUS_ENOBASE ? MODBUS_ENOBASE + code : EMBBADEXC;
}

}  // namespace

quint64 ModbusUnitControl::linkId() const {
    struct stat st {};
    if (link_ != LinkState::Up || fstat(modbus_get_socket(ctx_), &st) != 0)
        return 0;
    return quint64(st.st_ino);
}

ModbusAnswer ModbusUnitControl::transact(Need need, const ModbusRequest& request, bool takeException) {
    for (int attempt = 0;; ++attempt) {
        ensureConnected(need);
        const quint64 link = linkId();
        const bool reused = link != 0 && link == servedLink_;
        const int fd = modbus_get_socket(ctx_);
        // Our own transaction ids (libmodbus 3.1.6's raw request always
        // sends 0), so that an answer to an earlier request is told apart.
        const quint16 tid = ++tid_;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_);

        int error = sendFrame(fd, requestFrame(request, tid), deadline);
        Wait wait = Wait::Error;
        if (error == EPIPE || error == ECONNRESET)
            wait = Wait::Closed;
        else if (error == 0)
            wait = awaitAnswer(fd, deadline, &error);
        if (wait == Wait::Closed) {
            // A unit that closes idle links may do so just after the idle
            // check: the request went nowhere. Only a read is safe to send
            // again; a write or a command may have reached the unit.
            if (reused && attempt == 0 && request.isRead()) {
                closeLink();
                continue;
            }
            raiseFailure(ECONNRESET);
        }
        if (wait == Wait::Error)
            raiseFailure(error);

        // The first byte is there: libmodbus frames the rest within what
        // is left of the timeout.
        const int left = std::max(1, remainingMs(deadline));
        modbus_set_response_timeout(ctx_, quint32(left / 1000), quint32(left % 1000) * 1000u);
        std::uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
        errno = 0;
        const int size = modbus_receive_confirmation(ctx_, frame);
        if (size < 0)
            raiseFailure(errno);
        ModbusAnswer answer = checkAnswer(request, tid, std::span<const std::uint8_t>(frame, std::size_t(size)));
        if (answer.kind == ModbusAnswer::Kind::Malformed)
            raiseFailure(EMBBADDATA);
        servedLink_ = link;
        if (answer.kind == ModbusAnswer::Kind::Exception && !takeException)
            raiseFailure(exceptionError(answer.exceptionCode));
        return answer;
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
    if (link_ == LinkState::Outage && probe_ && !probe_->answered())
        raiseRetrying();
    if (link_ == LinkState::Down)
        throw UnitError(err::NotConnected, QStringLiteral("ユニットと接続していません（%1）").arg(target()));
    throw UnitError(err::NoData, QStringLiteral("ユニットの状態を取得していません"));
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
    endOutage();
    closeLink();
    link_ = LinkState::Idle;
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
    raiseFailure(exceptionError(a.exceptionCode));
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

bool ModbusUnitControl::calibrating() const { return image().status & rm::StatusCalibrating; }

}  // namespace talvex
