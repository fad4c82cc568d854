/*
 * Turns the calls of a unit control into text and sends them through invoke, which logs the text
 * and picks the reply. The scripting methods store every reply as a callable, be it a value, a
 * function or an error, so invoke has one way to run them all. Property writes take the same path
 * and store their value afterwards. The log has a lock and cancelled_ is atomic, but the script
 * has neither and relies on no call running while it changes.
 */
#include "tests/support/FakeUnitControl.h"

namespace talvex {

namespace {
// Joins the numbers with commas and no spaces, and an exact script key has to match that: SetBo
// with {0, 1, -1, -1} becomes "SetBo(0,1,-1,-1)".
QString withArgs(const QString& member, std::initializer_list<qint64> args) {
    QStringList parts;
    for (qint64 a : args)
        parts << QString::number(a);
    return member + QLatin1Char('(') + parts.join(QLatin1Char(',')) + QLatin1Char(')');
}
}  // namespace

void FakeUnitControl::answer(const QString& key, QVariant value) {
    script_.insert(key, [value] { return value; });
}

void FakeUnitControl::answerWith(const QString& key, Answer fn) { script_.insert(key, std::move(fn)); }

void FakeUnitControl::fail(const QString& key, qint32 number, const QString& description) {
    script_.insert(key, [number, description]() -> QVariant { throw UnitError(number, description); });
}

QStringList FakeUnitControl::callLog() const {
    const std::lock_guard lock(callsMutex_);
    return calls;
}

// The flag goes up before the callback, so a call that starts once the held one has ended already
// finds it set. onCancel must not throw, since an exception leaving a noexcept function ends the
// program.
void FakeUnitControl::cancel() noexcept {
    cancelled_ = true;
    if (onCancel)
        onCancel();
}

void FakeUnitControl::failEverything(qint32 number) { failAll_ = number; }

// The log, the stored properties and a cancellation stay as they are.
void FakeUnitControl::clearScript() {
    script_.clear();
    failAll_.reset();
}

// The order of the checks decides what wins: failEverything goes before the script, and the exact
// text before the member name. With entries for "AinVal(3)" and "AinVal", index 3 takes the first
// and index 4 the second.
QVariant FakeUnitControl::invoke(const QString& call, const QString& member,
                                 const std::function<QVariant()>& fallback) {
    if (cancelled_)
        throw UnitError(err::Cancelled, QStringLiteral("キャンセルされました"));
    {
        // The lock ends with this block, before a reply runs, so callLog() still gets through
        // while an answer holds the call.
        const std::lock_guard lock(callsMutex_);
        calls << call;
    }
    if (failAll_)
        throw UnitError(*failAll_, call);
    // The answer runs from the entry itself, so it must not change the script.
    if (auto it = script_.constFind(call); it != script_.constEnd())
        return (*it)();
    if (auto it = script_.constFind(member); it != script_.constEnd())
        return (*it)();
    return fallback();
}

QVariant FakeUnitControl::MachineInfo1() {
    return invoke(QStringLiteral("MachineInfo1"), QStringLiteral("MachineInfo1"),
                  [] { return QVariant(QStringLiteral("TALVEX28-8A4D4R")); });
}
QVariant FakeUnitControl::MachineInfo2() {
    return invoke(QStringLiteral("MachineInfo2"), QStringLiteral("MachineInfo2"),
                  [] { return QVariant(QStringLiteral("Rev.1.00")); });
}
QVariant FakeUnitControl::MachineInfo6() {
    return invoke(QStringLiteral("MachineInfo6"), QStringLiteral("MachineInfo6"),
                  [] { return QVariant(QStringLiteral("UNIT-01")); });
}

void FakeUnitControl::setRemoteHost(const QString& host) {
    // If invoke raises, the assignment below is skipped and remoteHost keeps its former value. A
    // value scripted for the write is dropped.
    invoke(QStringLiteral("setRemoteHost(") + host + QLatin1Char(')'), QStringLiteral("setRemoteHost"), [] { return QVariant(); });
    remoteHost = host;
}
void FakeUnitControl::setRemotePort(qint32 port) {
    invoke(withArgs(QStringLiteral("setRemotePort"), {port}), QStringLiteral("setRemotePort"), [] { return QVariant(); });
    remotePort = port;
}
void FakeUnitControl::setTimeOut(qint32 ms) {
    invoke(withArgs(QStringLiteral("setTimeOut"), {ms}), QStringLiteral("setTimeOut"), [] { return QVariant(); });
    timeOut = ms;
}
QVariant FakeUnitControl::TimeOut() {
    // Reads timeOut when the fallback runs, so without a script entry the last setTimeOut that did
    // not raise comes back.
    return invoke(QStringLiteral("TimeOut"), QStringLiteral("TimeOut"), [this] { return QVariant(timeOut); });
}

QVariant FakeUnitControl::GetMachineInfo() {
    return invoke(QStringLiteral("GetMachineInfo"), QStringLiteral("GetMachineInfo"), [] { return QVariant(-1); });
}
QVariant FakeUnitControl::GetAin() {
    return invoke(QStringLiteral("GetAin"), QStringLiteral("GetAin"), [] { return QVariant(-1); });
}
QVariant FakeUnitControl::GetBin() {
    return invoke(QStringLiteral("GetBin"), QStringLiteral("GetBin"), [] { return QVariant(-1); });
}
QVariant FakeUnitControl::SetBo(qint16 ch1, qint16 ch2, qint16 ch3, qint16 ch4) {
    return invoke(withArgs(QStringLiteral("SetBo"), {ch1, ch2, ch3, ch4}), QStringLiteral("SetBo"),
                  [] { return QVariant(-1); });
}
QVariant FakeUnitControl::Calibrate() {
    return invoke(QStringLiteral("Calibrate"), QStringLiteral("Calibrate"), [] { return QVariant(-1); });
}
QVariant FakeUnitControl::SetAinRange(const std::array<qint16, 8>& c) {
    return invoke(withArgs(QStringLiteral("SetAinRange"), {c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]}),
                  QStringLiteral("SetAinRange"), [] { return QVariant(-1); });
}
// The index is only read, for the call text, and never written back.
QVariant FakeUnitControl::AinVal(qint16& index) {
    return invoke(withArgs(QStringLiteral("AinVal"), {index}), QStringLiteral("AinVal"), [] { return QVariant(0); });
}
QVariant FakeUnitControl::BiVal(qint16& index) {
    return invoke(withArgs(QStringLiteral("BiVal"), {index}), QStringLiteral("BiVal"), [] { return QVariant(0); });
}
QVariant FakeUnitControl::BoVal(qint16& index) {
    return invoke(withArgs(QStringLiteral("BoVal"), {index}), QStringLiteral("BoVal"), [] { return QVariant(0); });
}

}  // namespace talvex
