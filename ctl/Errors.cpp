/*
 * Gathers a command's failures and turns them into the record's last fields, the exit status and
 * the lines on the error stream. Failures enter through ErrorReport::add(), verdict() sums them
 * up, and write() takes that verdict back to decide on the closing busy line.
 */
#include "ctl/Errors.h"

#include "core/ShownText.h"
#include "ctl/Program.h"

#include <algorithm>

namespace talvex::ctl {

// Busy is tested before error since both can be set: a busy answer raised as an error still fills
// error_number and error_text.
QString Verdict::status() const {
    return busy ? QStringLiteral("busy") : error ? QStringLiteral("error") : QStringLiteral("ok");
}

int Verdict::exitStatus() const { return busy ? ExitBusy : error ? ExitFailed : ExitDone; }

void Verdict::appendTo(Record& record) const {
    record << Field{QStringLiteral("status"), status()}
           << Field{QStringLiteral("error_number"), error ? QJsonValue(error->number()) : QJsonValue()}
           << Field{QStringLiteral("error_text"), error ? QJsonValue(error->description()) : QJsonValue()};
}

void ErrorReport::add(const UnitError& e) {
    const bool known = std::any_of(errors_.begin(), errors_.end(), [&](const UnitError& x) {
        return x.number() == e.number() && x.description() == e.description();
    });
    if (!known)
        errors_ << e;
}

Verdict ErrorReport::verdict(bool busyAnswer) const {
    Verdict v;
    if (!errors_.isEmpty())
        v.error = errors_.first();
    // Only the first failure is judged, so a busy answer that follows another error leaves the
    // status at "error".
    v.busy = busyAnswer || (v.error && isUnitBusy(*v.error));
    return v;
}

QString shownErrorLine(const UnitError& e) { return shownText(errorLine(e.number(), e.description())); }

void ErrorReport::write(QTextStream& err, const Verdict& verdict) const {
    for (qsizetype i = 0; i < errors_.size(); ++i) {
        // The first entry has no earlier failure to blame, hence i > 0.
        const qint32 n = errors_[i].number();
        // These come without asking the unit, because an earlier call failed.
        const bool consequence = i > 0 && (n == err::Retrying || n == err::NotConnected);
        if (consequence)
            err << QStringLiteral("（前のエラーの結果）");
        err << shownErrorLine(errors_[i]) << '\n';
    }
    if (verdict.busy)
        err << QStringLiteral("busy") << '\n';
    err.flush();
}

}  // namespace talvex::ctl
