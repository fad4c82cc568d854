#pragma once

// How a command ended: the failures it met, reported once each, and the
// status its record and its exit status give.

#include "core/UnitError.h"
#include "ctl/Writers.h"

#include <QList>
#include <QTextStream>

#include <optional>

namespace talvex::ctl {

// A record's last three fields, and the exit status that goes with them.
struct Verdict {
    bool busy = false;               // the unit answered busy
    std::optional<UnitError> error;  // the first failure

    // "busy", "error" or "ok".
    QString status() const;
    // ExitBusy, ExitFailed or ExitDone.
    int exitStatus() const;
    // Appends status, error_number and error_text (both null without an
    // error).
    void appendTo(Record& record) const;
};

// The failures of one command, in the order they came.
class ErrorReport {
public:
    // Notes `e` unless an equal one (number and text) is noted already.
    void add(const UnitError& e);
    bool empty() const { return errors_.isEmpty(); }

    // The verdict: the first failure, busy when that was the unit's busy
    // answer or when `busyAnswer` (an answer other than -1) says so.
    Verdict verdict(bool busyAnswer = false) const;

    // Writes every failure as its error line, first first, the unit's texts
    // as shownText() gives them. A failure the control raised at once
    // because of an earlier one (the link is being probed, or was refused)
    // is marked as that one's consequence. A busy verdict adds the line
    // "busy".
    void write(QTextStream& err, const Verdict& verdict) const;

private:
    QList<UnitError> errors_;
};

// The error line of `e` for a terminal: errorLine() as shownText() shows it.
QString shownErrorLine(const UnitError& e);

}  // namespace talvex::ctl
