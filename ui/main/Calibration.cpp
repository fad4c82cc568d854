#include "Calibration.h"

#include "MainView.h"
#include "StatusLine.h"

#include <Convert.h>
#include <UnitControl.h>

namespace talvex {

void Calibration::cmdCal_Click() {
    status_.beginRun();
    view_.setBusyCursor(true);
    view_.setCalEnabled(false);
    status_.guarded([&] {
        if (toInt32(unit_.Calibrate()) != -1)
            status_.SetStatusText(QStringLiteral("busy"));
    });
    view_.setBusyCursor(false);
    view_.setCalEnabled(true);
}

}  // namespace talvex
