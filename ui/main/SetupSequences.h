#pragma once

#include "core/DialogFields.h"
#include "core/EnvSettings.h"
#include "ui/main/Operation.h"
#include "ui/main/ReadoutState.h"

#include <QtGlobal>

#include <optional>

namespace talvex {

class MainView;
class Polling;
class StatusLine;
class UnitControl;

// Setup > Environment (mnuSetupEnv) and Setup > Range (mnuSetupRange). Both
// hold polling off around their dialog, act only on OK, unload the dialog
// and resume polling, whatever the unit control does in between: a failure
// is reported in the status line and the sequence goes on.
//
// Each is an operation of window steps (polling, the dialog, the run's
// settings) and unit steps (the unit calls, and what they show through
// `unitView`, the view the status line writes to); `window` shows the
// dialogs and holds the timer. Without a thread for the unit both are the
// same view and the steps run inline.
class SetupSequences {
public:
    SetupSequences(UnitControl& unit, MainView& window, MainView& unitView, StatusLine& status, Polling& polling,
                   EnvSettings& env)
        : unit_(unit), window_(window), unitView_(unitView), status_(status), polling_(polling), env_(env) {}
    SetupSequences(UnitControl& unit, MainView& view, StatusLine& status, Polling& polling, EnvSettings& env)
        : SetupSequences(unit, view, view, status, polling, env) {}

    // Edits host, port, interval and timeout. The timeout lives in the unit
    // control after start-up: it is read from and written to TimeOut, never
    // to gTimeOut.
    void mnuSetupEnv_Click(SetEnvFields& dialog) { runInline(mnuSetupEnv(dialog)); }
    Operation mnuSetupEnv(SetEnvFields& dialog);

    // Sends the eight channel codes of an OK in one SetAinRange call.
    void mnuSetupRange_Click(SetRangeFields& dialog) { runInline(mnuSetupRange(dialog)); }
    Operation mnuSetupRange(SetRangeFields& dialog);

private:
    // Draws all sixteen readouts grey for `why`, texts kept.
    void greyAll(Staleness why);

    UnitControl& unit_;
    MainView& window_;
    MainView& unitView_;
    StatusLine& status_;
    Polling& polling_;
    EnvSettings& env_;
    // The last timeout known to be in the control, for when TimeOut cannot
    // be read; until a read or write says more, gTimeOut, which loading
    // wrote.
    std::optional<qint32> timeOutInForce_;  // the unit's side only
};

}  // namespace talvex
