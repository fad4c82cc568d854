#include "ui/main/Calibration.h"

#include "core/Convert.h"
#include "device/UnitControl.h"
#include "ui/main/MainView.h"
#include "ui/main/StatusLine.h"

namespace talvex {

void Calibration::cmdCal_Click() {
    status_.beginRun();
    view_.setBusyCursor(true);
    view_.setCalEnabled(false);
    bool accepted = false;
    status_.guarded(QStringLiteral("Calibrate"), [&] {
        if (toInt32(unit_.Calibrate()) != -1) {
            status_.SetStatusText(QStringLiteral("busy"));
        } else {
            accepted = true;
            status_.calibrationStarted();
        }
    });
    // A refusal or a failure is told as the line shows it.
    if (!accepted)
        status_.announceLine();
    view_.setBusyCursor(false);
    view_.setCalEnabled(true);
}

}  // namespace talvex
