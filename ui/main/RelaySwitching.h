#pragma once

#include <QtGlobal>

namespace talvex {

class MainView;
class StatusLine;
class UnitControl;

// The ON and OFF buttons under the relay readouts (cmdBoOn, cmdBoOff, index
// 0 to 3 for Ch.1 to Ch.4). A press switches the one relay, asks the unit to
// keep the other three, then reads all four back, and announces the pressed
// relay's read-back ("リレー出力 Ch.1 ON"), or the status line when it could
// not be read.
class RelaySwitching {
public:
    RelaySwitching(UnitControl& unit, MainView& view, StatusLine& status)
        : unit_(unit), view_(view), status_(status) {}

    void cmdBoOn_Click(qint16 index) { switchRelay(index, 1); }
    void cmdBoOff_Click(qint16 index) { switchRelay(index, 0); }

private:
    // The one handler of both groups; `code` is what the pressed relay gets.
    // Every statement is guarded on its own: a failure is reported and the
    // press goes on with the next statement; nothing is raised.
    void switchRelay(qint16 index, qint32 code);

    UnitControl& unit_;
    MainView& view_;
    StatusLine& status_;
};

}  // namespace talvex
