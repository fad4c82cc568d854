#pragma once

#include "ui/main/MainView.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "core/UnitError.h"

namespace talvex {

class UnitControl;

// Panel 1 of sbrMain: plain texts, error lines and the connection line.
class StatusLine {
public:
    StatusLine(MainView& view, UnitControl& unit) : view_(view), unit_(unit) {}

    void SetStatusText(const QString& text);

    // A handler starts. Its first status write drops the reports of the run
    // before, so the reports always belong to the run that wrote the current
    // line; a run that writes nothing leaves them standing with that line.
    void beginRun() { newRun_ = true; }
    // The error lines since then, first first.
    const QStringList& reports() const { return reports_; }

    // "エラー：'<description>' (<number>)". No beep, no box, no log.
    void ReportError(qint32 number, const QString& description);

    // "CONNECT TALVEX28   <info1>  <info2>  <info6>". A failed read leaves
    // the line untouched and raises to the caller.
    void ShowConnectLine();

    // Runs one guarded step: a UnitError it raises is reported at once and
    // swallowed, so the caller goes on with its next step. True when the
    // step ran to its end, false when it was reported.
    template <class Step>
    bool guarded(Step&& step) {
        try {
            step();
            return true;
        } catch (const UnitError& e) {
            ReportError(e.number(), e.description());
            return false;
        }
    }

private:
    void startWrite();

    MainView& view_;
    UnitControl& unit_;
    QStringList reports_;
    bool newRun_ = false;
};

}  // namespace talvex
