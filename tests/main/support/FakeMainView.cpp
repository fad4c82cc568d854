/*
 * Stands in for the main window in the sequence tests by keeping its visible state in plain fields
 * and a text record of calls. A logged setter passes its event text to log() and changes its field
 * only after that returns, so a failure arranged with failOn() leaves the old state in place
 * although the event is recorded. Readout texts and readout staleness live in separate arrays, and
 * of these two only the texts are logged. statusTexts() and reports() are read back out of the
 * recorded events.
 */
#include "tests/main/support/FakeMainView.h"

#include "core/UnitError.h"

namespace talvex {

namespace {
QString flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }
const QString StatusPrefix = QStringLiteral("setStatusText(");
}  // namespace

const char* readoutName(Readout group) {
    switch (group) {
    case Readout::Ain:
        return "Ain";
    case Readout::Bi:
        return "Bi";
    case Readout::Bo:
        return "Bo";
    }
    return "?";
}

// The match is on the whole event text and the entry stays in place, so each later call with the
// same text raises again; a second failOn() for one event replaces the first.
void FakeMainView::failOn(const QString& event, qint32 number, const QString& description) {
    failures_.insert(event, {number, description});
}

void FakeMainView::log(const QString& event) {
    events << event;
    if (auto it = failures_.constFind(event); it != failures_.constEnd())
        throw UnitError(it->number, it->description);
}

QStringList FakeMainView::statusTexts() const {
    QStringList texts;
    // Cuts the prefix and the closing bracket: "setStatusText(busy)" has 19 characters, the prefix
    // 14, so 19 - 14 - 1 = 4 are kept, "busy". A text whose setting raised is in the list too.
    for (const QString& e : events)
        if (e.startsWith(StatusPrefix))
            texts << e.mid(StatusPrefix.size(), e.size() - StatusPrefix.size() - 1);
    return texts;
}

QStringList FakeMainView::reports() const {
    QStringList lines;
    for (const QString& t : statusTexts())
        if (t.startsWith(QStringLiteral("エラー：")))
            lines << t;
    return lines;
}

QString* FakeMainView::slot(Readout group, int index) {
    // A negative or too large index yields null, so setReadout() logs such a call and changes
    // nothing, while readout() returns an empty string.
    auto in = [index](auto& arr) -> QString* {
        return index >= 0 && std::size_t(index) < arr.size() ? &arr[std::size_t(index)] : nullptr;
    };
    switch (group) {
    case Readout::Ain:
        return in(ain);
    case Readout::Bi:
        return in(bi);
    case Readout::Bo:
        return in(bo);
    }
    return nullptr;
}

// Bypasses the log and leaves staleness alone, so a test can arrange texts without adding events.
// The loop bound matches the array sizes, which is why the pointer is used unchecked.
void FakeMainView::setAll(Readout group, const QString& text) {
    for (int i = 0; i < (group == Readout::Ain ? 8 : 4); ++i)
        *slot(group, i) = text;
}

QString FakeMainView::readout(Readout group, int index) const {
    QString* s = const_cast<FakeMainView*>(this)->slot(group, index);
    return s ? *s : QString();
}

void FakeMainView::setReadout(Readout group, int index, const QString& text) {
    log(QStringLiteral("setReadout(%1,%2,%3)").arg(QLatin1String(readoutName(group))).arg(index).arg(text));
    if (QString* s = slot(group, index))
        *s = text;
}

Staleness* FakeMainView::stateSlot(Readout group, int index) {
    // Unlike slot(), a bad index raises std::out_of_range here, as at() checks it.
    auto in = [index](auto& arr) { return &arr.at(std::size_t(index)); };
    switch (group) {
    case Readout::Ain:
        return in(ainState);
    case Readout::Bi:
        return in(biState);
    case Readout::Bo:
        break;
    }
    return in(boState);
}

Staleness FakeMainView::readoutStaleness(Readout group, int index) const {
    return *const_cast<FakeMainView*>(this)->stateSlot(group, index);
}

void FakeMainView::setReadoutFresh(Readout group, int index, const QDateTime& at) {
    *stateSlot(group, index) = Staleness::Fresh;
    refreshedAt[{group, index}] = at;
}

void FakeMainView::setReadoutStale(Readout group, int index, Staleness why) { *stateSlot(group, index) = why; }

bool FakeMainView::stale(Readout group, int index) const {
    return readoutStaleness(group, index) != Staleness::Fresh;
}

void FakeMainView::setStatusReports(const QStringList& reports) { statusReports = reports; }
void FakeMainView::setStatusHistory(const StatusHistory& history) { statusHistory = history.lines(); }

QString FakeMainView::statusText() const { return status; }
void FakeMainView::setStatusText(const QString& text) {
    log(StatusPrefix + text + QLatin1Char(')'));
    status = text;
}

void FakeMainView::setBusyCursor(bool b) {
    log(QStringLiteral("setBusyCursor(") + flag(b) + QLatin1Char(')'));
    busy = b;
}
void FakeMainView::setGetEnabled(bool e) {
    log(QStringLiteral("setGetEnabled(") + flag(e) + QLatin1Char(')'));
    getEnabled = e;
}
void FakeMainView::setCalEnabled(bool e) {
    log(QStringLiteral("setCalEnabled(") + flag(e) + QLatin1Char(')'));
    calEnabled = e;
}

bool FakeMainView::timerChecked() const { return checked; }
void FakeMainView::setTimerChecked(bool c) {
    log(QStringLiteral("setTimerChecked(") + flag(c) + QLatin1Char(')'));
    checked = c;
}
bool FakeMainView::timerEnabled() const { return enabled; }
void FakeMainView::setTimerEnabled(bool e) {
    log(QStringLiteral("setTimerEnabled(") + flag(e) + QLatin1Char(')'));
    enabled = e;
}
void FakeMainView::setTimerInterval(int ms) {
    log(QStringLiteral("setTimerInterval(%1)").arg(ms));
    interval = ms;
}

void FakeMainView::showModal(SetEnvFields& dialog) {
    log(QStringLiteral("showModal(FrmSetEnv)"));
    // Set before the hook runs, so the hook already finds the dialog loaded; it stays set until
    // unload(). An arranged failure raises in log() and reaches neither the flag nor the hook.
    setEnvLoaded = true;
    if (onShowSetEnv)
        onShowSetEnv(dialog);
}
void FakeMainView::showModal(SetRangeFields& dialog) {
    log(QStringLiteral("showModal(FrmSetRange)"));
    setRangeLoaded = true;
    if (onShowSetRange)
        onShowSetRange(dialog);
}

}  // namespace talvex
