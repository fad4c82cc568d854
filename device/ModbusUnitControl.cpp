#include "ModbusUnitControl.h"

#include "RegisterMap.h"

#include <modbus/modbus.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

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

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// getaddrinfo for names runs on a thread of its own, so that a slow
// resolver cannot hold the caller beyond its deadline; the thread cleans up
// after itself if the caller has given up.
struct Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* result = nullptr;
    ~Lookup() {
        if (result)
            freeaddrinfo(result);
    }
};

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// 0 and the addresses, or the getaddrinfo error (EAI_AGAIN on timeout).
int resolve(const std::string& host, const std::string& service, Clock::time_point deadline,
            std::shared_ptr<Lookup>& keep, addrinfo** out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, out) == 0)
        return 0;
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service] {
        addrinfo h{};
        h.ai_family = AF_UNSPEC;
        h.ai_socktype = SOCK_STREAM;
        h.ai_flags = AI_NUMERICSERV;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(host.c_str(), service.c_str(), &h, &res);
        std::lock_guard lock(lookup->m);
        lookup->rc = rc;
        lookup->result = res;
        lookup->done = true;
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->m);
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; }))
        return EAI_AGAIN;
    if (lookup->rc != 0)
        return lookup->rc;
    *out = lookup->result;
    keep = lookup;  // owns the list
    return 0;
}

// A connected non-blocking socket, or -1.
int connectWithin(const addrinfo* ai, Clock::time_point deadline) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0)
        return -1;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
            rc = poll(&p, 1, remainingMs(deadline));
        } while (rc < 0 && errno == EINTR);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (rc <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            close(fd);
            return -1;
        }
    }
    // Requests are single small writes; do not let Nagle hold them.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

ModbusUnitControl::ModbusUnitControl() {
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
    closeLink();
    modbus_free(ctx_);
}

QString ModbusUnitControl::target() const {
    QString host = host_.trimmed();
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return host + QLatin1Char(':') + QString::number(port_);
}

void ModbusUnitControl::checkSettings() const {
    if (host_.trimmed().isEmpty())
        throw UnitError(err::BadHost, QStringLiteral("リモートホストが指定されていません"));
    if (port_ < 1 || port_ > 65535)
        throw UnitError(err::BadPort, QStringLiteral("リモートポートが不正です（%1）").arg(port_));
    if (timeout_ <= 0)
        throw UnitError(err::BadTimeout, QStringLiteral("タイムアウトが不正です（%1）").arg(timeout_));
}

void ModbusUnitControl::ensureConnected(Need need) {
    checkSettings();
    if (open_ && !idleLinkHealthy())
        closeLink();
    if (!open_) {
        if (down_ && need == Need::IfUp)
            throw UnitError(err::NotConnected, QStringLiteral("ユニットと接続していません（%1）").arg(target()));
        connectNow();
    }
    modbus_set_response_timeout(ctx_, quint32(timeout_ / 1000), quint32(timeout_ % 1000) * 1000u);
}

// An idle link must have nothing to read: end of stream means the unit
// closed it meanwhile, and stray bytes would be taken for the next answer.
// Either way a fresh connection is the cure.
bool ModbusUnitControl::idleLinkHealthy() const {
    pollfd p{modbus_get_socket(ctx_), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

void ModbusUnitControl::connectNow() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_);
    QString host = host_.trimmed();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);

    std::shared_ptr<Lookup> keep;
    addrinfo* list = nullptr;
    const int gai = resolve(host.toStdString(), std::to_string(port_), deadline, keep, &list);
    if (gai != 0) {
        down_ = true;
        throw UnitError(err::BadHost, QStringLiteral("ホストが見つかりません（%1）").arg(host));
    }
    // Numeric results are ours to free; a name lookup's belong to `keep`.
    AddrList owned(keep ? nullptr : list, &freeaddrinfo);

    int fd = -1;
    for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = connectWithin(ai, deadline);
    if (fd < 0) {
        down_ = true;
        throw UnitError(err::ConnectFailed, QStringLiteral("ユニットに接続できません（%1）").arg(target()));
    }
    modbus_set_socket(ctx_, fd);
    open_ = true;
    down_ = false;
}

void ModbusUnitControl::closeLink() {
    if (open_)
        modbus_close(ctx_);
    modbus_set_socket(ctx_, -1);
    open_ = false;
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
        down_ = true;
        throw UnitError(err::Timeout, QStringLiteral("ユニットが応答しません（%1）").arg(where));
    }
    if (error == EMBBADDATA || error == EMBBADCRC || error == EMBUNKEXC || error == EMBMDATA ||
        error == EMBBADSLAVE)
        throw UnitError(err::BadResponse, QStringLiteral("ユニットの応答が不正です（%1）").arg(where));
    down_ = true;
    throw UnitError(err::LinkLost, QStringLiteral("ユニットとの接続が切れました（%1）").arg(where));
}

template <class Op>
int ModbusUnitControl::transact(Need need, Op op, int* exception) {
    ensureConnected(need);
    errno = 0;
    const int rc = op(ctx_);
    if (rc >= 0)
        return rc;
    const int error = errno;
    if (exception && error > MODBUS_ENOBASE && error <= EMBXGTAR) {
        *exception = error - MODBUS_ENOBASE;
        return -1;
    }
    raiseFailure(error);
}

void ModbusUnitControl::readImage(Need need) {
    // Whatever happens, the old image is no longer this acquisition's.
    image_.reset();
    imageFresh_ = false;
    quint16 regs[rm::ImageCount];
    const int n = transact(need, [&](modbus_t* ctx) {
        return modbus_read_input_registers(ctx, rm::ImageFirst, rm::ImageCount, regs);
    });
    if (n != rm::ImageCount)
        raiseFailure(EMBBADDATA);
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
    quint16 regs[rm::InfoCount];
    const int n = transact(need, [&](modbus_t* ctx) {
        return modbus_read_input_registers(ctx, rm::InfoFirst, rm::InfoCount, regs);
    });
    if (n != rm::InfoCount)
        raiseFailure(EMBBADDATA);
    std::array<QString, 6> texts;
    for (int i = 0; i < rm::InfoTexts; ++i)
        texts[std::size_t(i)] = QString::fromStdString(rm::getText(regs + rm::InfoTextRegisters * i));
    info_ = texts;
}

const ModbusUnitControl::Image& ModbusUnitControl::image() const {
    if (image_)
        return *image_;
    if (down_)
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
    closeLink();
    // A new unit: nothing known about the old one applies.
    down_ = false;
    image_.reset();
    imageFresh_ = false;
    relaysStale_ = false;
}

void ModbusUnitControl::setTimeOut(qint32 ms) { timeout_ = ms; }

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
        transact(Need::Retry, [&](modbus_t* ctx) { return modbus_write_bit(ctx, rm::RelayFirst + i, code); });
    }
    return QVariant(qint32(-1));
}

QVariant ModbusUnitControl::command(int address, const quint16* values, int count) {
    int exception = 0;
    const int rc = transact(
        Need::Retry,
        [&](modbus_t* ctx) {
            return count == 1 ? modbus_write_register(ctx, address, values[0])
                              : modbus_write_registers(ctx, address, count, values);
        },
        &exception);
    if (rc >= 0)
        return QVariant(qint32(-1));
    if (exception == rm::ExceptionBusy)
        return QVariant(qint32(0));
    raiseFailure(MODBUS_ENOBASE + exception);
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
    quint16 regs[rm::AnalogChannels];
    const int n = transact(Need::Retry, [&](modbus_t* ctx) {
        return modbus_read_registers(ctx, rm::ChannelCodeFirst, rm::AnalogChannels, regs);
    });
    if (n != rm::AnalogChannels)
        raiseFailure(EMBBADDATA);
    std::array<qint16, 8> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = qint16(regs[i]);
    return codes;
}

std::array<QString, 6> ModbusUnitControl::readMachineInfo() {
    readInfo(Need::Retry);
    return *info_;
}

}  // namespace talvex
