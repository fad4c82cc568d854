/*
 * Turns control calls into Modbus transactions and their answers into variants or UnitError.
 * Traffic funnels through transact(): it checks the settings, hands the request to the engine,
 * lets drive() carry out the engine's actions on the socket, then returns the answer or raises.
 * Process values come from a cached image that readImage() replaces. Two flags go with it: one
 * says a GetAin may still use it, the other that its relay part is outdated.
 */
#include "device/ModbusUnitControl.h"

#include "core/HostPort.h"
#include "device/LinkVerdict.h"
#include "modbus/RegisterMap.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace talvex {

namespace rm = regmap;

// The engine takes its pause from options_ because the parameter has been moved from by then. This
// relies on timeout_ and options_ being declared before engine_ in the class.
ModbusUnitControl::ModbusUnitControl(LinkOptions options)
    : options_(std::move(options)), engine_(timeout_, options_.probePause) {
    // Without it cancel() still fails every later call; only a wait under
    // way runs on to its end.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ModbusUnitControl::~ModbusUnitControl() {
    probe_.reset();
    modbus_.close();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void ModbusUnitControl::cancel() noexcept {
    // The flag fails later calls; the write ends a wait under way. Nothing here reads the
    // descriptor back, so it stays readable, and a call that passed the flag test just before
    // still finds its wait ended.
    cancelled_ = true;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
    }
}

QString ModbusUnitControl::target() const {
    return QString::fromStdString(hostPort(host_.trimmed().toStdString(), port_));
}

std::string ModbusUnitControl::lookupHost() const {
    QString host = host_.trimmed();
    // Brackets go only as a pair: "[::1]" is looked up as "::1", while "[::1" stays as written.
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
    // Checked while still 32 bits wide, since drive() narrows the port to 16: 65537 would turn
    // into port 1.
    if (port_ < 1 || port_ > 65535)
        throw UnitError(err::BadPort, QStringLiteral("リモートポートが不正です（%1）").arg(port_));
    if (timeout_ <= 0)
        throw UnitError(err::BadTimeout, QStringLiteral("タイムアウトが不正です（%1）").arg(timeout_));
}

bool ModbusUnitControl::probeEnded() const {
    // An outage without a probe counts as ended too; otherwise calls would go on failing with
    // nothing left to notice the unit's return.
    return engine_.state() == LinkState::Outage && (!probe_ || probe_->ended());
}

void ModbusUnitControl::drive() {
    const ModbusLink::Peer peer{lookupHost(), std::uint16_t(port_), options_.resolver, options_.startThread};
    modbus_.drive(engine_, peer, [this](const LinkEngine::Action& a) {
        // Only Look and StopLook arrive here, so anything that is not StopLook starts a probe.
        if (a.kind == LinkEngine::Action::Kind::StopLook) {
            probe_.reset();  // stops it promptly
            return;
        }
        probe_ = std::make_unique<LinkProbe>(lookupHost(), std::uint16_t(port_), engine_.lookTimeout(),
                                             options_.resolver, options_.probePause, options_.startThread, a.pause);
    }, wakeFd_);
}

void ModbusUnitControl::setDeadline(std::optional<LinkClock::time_point> deadline) {
    // Kept here as well as in the engine, because transact() must know whether an operation is
    // already open.
    deadline_ = deadline;
    engine_.beginOperation(deadline);
}

ModbusAnswer ModbusUnitControl::transact(Need need, const ModbusRequest& request, bool takeException) {
    checkSettings();
    // cancel() may run on any thread, so it leaves the engine alone; the engine learns of it here,
    // on the caller's thread.
    if (cancelled_)
        engine_.cancel();
    // The probe's answer is noticed at the next call: from then on that
    // call connects for itself.
    if (probeEnded())
        engine_.lookAnswered();
    // Without a deadline each transaction begins its own operation, so a SetBo with four codes to
    // write begins four. Under setDeadline() they share the one begun there.
    if (!deadline_)
        engine_.beginOperation();
    engine_.setTimeout(timeout_);
    engine_.request(request, need, LinkClock::now());
    drive();
    const LinkEngine::Result& r = engine_.result();
    if (!r.answered())
        throw verdictError(r.verdict, target(), QString::fromStdString(lookupHost()));
    if (r.answer.kind == ModbusAnswer::Kind::Exception && !takeException)
        throw exceptionError(r.answer.exceptionCode);
    return r.answer;
}

void ModbusUnitControl::readImage(Need need) {
    // Whatever happens, the old image is no longer this acquisition's.
    image_.reset();
    imageFresh_ = false;
    transact(need, imageRequest());
    image_ = engine_.result().image;
    imageFresh_ = true;
    // A failed read throws before this line, so the relays stay marked stale and the next BoVal
    // tries again.
    relaysStale_ = false;
}

const UnitInfo& ModbusUnitControl::readInfo(Need need) {
    transact(need, infoRequest());
    // The reference points into the engine's result, so callers copy the texts before they make
    // another request.
    return *engine_.result().info;
}

const UnitImage& ModbusUnitControl::image() const {
    if (image_)
        return *image_;
    // Without an image, what a call that reads it would meet, but no traffic.
    if (!probeEnded())
        if (const std::optional<Verdict> refused = engine_.refusal(Need::IfUp))
            throw verdictError(*refused, target(), QString::fromStdString(lookupHost()));
    // Reached when the engine would not refuse a read, or when the probe has ended and the next
    // call would try for itself.
    throw UnitError(err::NoData, QStringLiteral("ユニットの状態を取得していません"));
}

QVariant ModbusUnitControl::info(int n) {
    const UnitInfo& texts = engine_.info() ? *engine_.info() : readInfo(Need::IfUp);
    // `n` counts from one: info(6) takes texts[5].
    return QString::fromStdString(texts[std::size_t(n - 1)]);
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
    engine_.newTarget();
    // Run at once, with no request pending, so that what the engine asks for happens in the setter
    // and not at the next call.
    drive();
    image_.reset();
    imageFresh_ = false;
    relaysStale_ = false;
}

void ModbusUnitControl::setTimeOut(qint32 ms) {
    timeout_ = ms;
    engine_.setTimeout(ms);
    // A probe already looking gets the new value directly; a later one takes its own from the
    // engine's lookTimeout().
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
    // One image serves one GetAin: GetBin, GetAin, GetAin costs two reads. A fresh flag implies
    // that image_ is set, which the dereference below relies on.
    imageFresh_ = false;
    return QVariant(qint32(image_->analogReady() ? -1 : 0));
}

QVariant ModbusUnitControl::SetBo(qint16 ch1, qint16 ch2, qint16 ch3, qint16 ch4) {
    const std::array<qint16, 4> codes = {ch1, ch2, ch3, ch4};
    // All four codes are checked before the first write, so a bad Ch.4 leaves Ch.1 to Ch.3
    // unswitched.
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
        // SetBo(1, -1, 0, -1) makes two writes: RelayFirst on, then RelayFirst + 2 off. A failure
        // throws and skips the rest.
        transact(Need::Retry, ModbusRequest::writeCoil(rm::UnitId, rm::RelayFirst + i, code == 1));
    }
    return QVariant(qint32(-1));
}

QVariant ModbusUnitControl::command(int address, const quint16* values, int count) {
    const ModbusRequest request =
        count == 1 ? ModbusRequest::writeRegister(rm::UnitId, address, values[0])
                   : ModbusRequest::writeRegisters(rm::UnitId, address, std::span<const quint16>(values, std::size_t(count)));
    // Exceptions are taken here rather than raised, because busy is an ordinary result (0) for
    // these commands; the others are raised below.
    const ModbusAnswer a = transact(Need::Retry, request, true);
    if (a.kind == ModbusAnswer::Kind::Values)
        return QVariant(qint32(-1));
    if (a.exceptionCode == rm::ExceptionBusy)
        return QVariant(qint32(0));
    throw exceptionError(a.exceptionCode);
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
        // Registers are unsigned: -1 travels as 65535, and readChannelCodes() casts it back to -1.
        values[i] = quint16(codes[i]);
    }
    return command(rm::ChannelCodeFirst, values.data(), int(values.size()));
}

namespace {
void checkIndex(qint16 index, int count) {
    // Callers check before they ask for the image, so a bad index raises InvalidArgument even
    // without one. Negative values must stop here, as the conversion to size_t would make them
    // huge.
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
    return QVariant(qint16(image().contact(index)));
}

QVariant ModbusUnitControl::BoVal(qint16& index) {
    checkIndex(index, rm::RelayChannels);
    // The first BoVal after SetBo reads a whole image and later ones answer from it. That read
    // also marks the image fresh, so the next GetAin needs no traffic.
    if (relaysStale_)
        readImage(Need::IfUp);
    return QVariant(qint16(image().relay(index)));
}

std::array<qint16, 8> ModbusUnitControl::readChannelCodes() {
    const ModbusAnswer a =
        transact(Need::Retry, ModbusRequest::readHoldingRegisters(rm::UnitId, rm::ChannelCodeFirst, rm::AnalogChannels));
    // The loop takes eight registers from the answer, so AnalogChannels must match the array's
    // size.
    std::array<qint16, 8> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = qint16(a.registers[i]);
    return codes;
}

namespace {
std::array<QString, 6> toQt(const UnitInfo& texts) {
    std::array<QString, 6> out;
    for (std::size_t i = 0; i < texts.size(); ++i)
        out[i] = QString::fromStdString(texts[i]);
    return out;
}
}  // namespace

std::array<QString, 6> ModbusUnitControl::readMachineInfo() { return toQt(readInfo(Need::Retry)); }

std::array<QString, 6> ModbusUnitControl::machineInfo() {
    // Unlike readMachineInfo(), this goes to the unit only when the engine holds no texts.
    return toQt(engine_.info() ? *engine_.info() : readInfo(Need::IfUp));
}

bool ModbusUnitControl::calibrating() const { return image().calibrating(); }

}  // namespace talvex
