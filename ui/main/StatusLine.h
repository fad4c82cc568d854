#pragma once

#include "MainView.h"

#include <QString>
#include <QtGlobal>

#include <UnitError.h>

namespace talvex {

class UnitControl;

// Panel 1 of sbrMain: plain texts, error lines and the connection line.
class StatusLine {
public:
    StatusLine(MainView& view, UnitControl& unit) : view_(view), unit_(unit) {}

    void SetStatusText(const QString& text);

    // "エラー：'<description>' (<number>)". No beep, no box, no log.
    void ReportError(qint32 number, const QString& description);

    // "CONNECT TALVEX28   <info1>  <info2>  <info6>". A failed read leaves
    // the line untouched and raises to the caller.
    void ShowConnectLine();

    // Runs one guarded step: a UnitError it raises is reported at once and
    // swallowed, so the caller goes on with its next step.
    template <class Step>
    void guarded(Step&& step) {
        try {
            step();
        } catch (const UnitError& e) {
            ReportError(e.number(), e.description());
        }
    }

private:
    MainView& view_;
    UnitControl& unit_;
};

}  // namespace talvex
