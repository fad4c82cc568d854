#pragma once

#include "core/DialogFields.h"
#include "core/EnvSettings.h"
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
class SetupSequences {
public:
    SetupSequences(UnitControl& unit, MainView& view, StatusLine& status, Polling& polling, EnvSettings& env)
        : unit_(unit), view_(view), status_(status), polling_(polling), env_(env) {}

    // Edits host, port, interval and timeout. The timeout lives in the unit
    // control after start-up: it is read from and written to TimeOut, never
    // to gTimeOut.
    void mnuSetupEnv_Click(SetEnvFields& dialog);

    // Sends the eight channel codes of an OK in one SetAinRange call.
    void mnuSetupRange_Click(SetRangeFields& dialog);

private:
    template <class Form, class Fill, class Act>
    void runDialog(Form& dialog, Fill fill, Act act);
    // Draws all sixteen readouts grey for `why`, texts kept.
    void greyAll(Staleness why);

    UnitControl& unit_;
    MainView& view_;
    StatusLine& status_;
    Polling& polling_;
    EnvSettings& env_;
    // The last timeout known to be in the control, for when TimeOut cannot
    // be read; until a read or write says more, gTimeOut, which loading
    // wrote.
    std::optional<qint32> timeOutInForce_;
};

}  // namespace talvex
