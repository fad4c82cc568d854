#include "ui/main/StatusLine.h"

#include "core/Convert.h"
#include "device/UnitControl.h"

namespace talvex {

void StatusLine::startWrite() {
    if (!newRun_)
        return;
    newRun_ = false;
    if (!reports_.isEmpty()) {
        reports_.clear();
        view_.setStatusReports(reports_);
    }
}

void StatusLine::SetStatusText(const QString& text) {
    startWrite();
    view_.setStatusText(text);
}

void StatusLine::ReportError(qint32 number, const QString& description) {
    const QString line = errorLine(number, description);
    startWrite();
    reports_ << line;
    view_.setStatusText(line);
    view_.setStatusReports(reports_);
}

void StatusLine::ShowConnectLine() {
    // All three are read before anything is shown, so a failed read leaves
    // the previous line standing.
    const QString info1 = toText(unit_.MachineInfo1());
    const QString info2 = toText(unit_.MachineInfo2());
    const QString info6 = toText(unit_.MachineInfo6());
    SetStatusText(QStringLiteral("CONNECT TALVEX28   ") + info1 + QStringLiteral("  ") + info2 +
                  QStringLiteral("  ") + info6);
}

}  // namespace talvex
