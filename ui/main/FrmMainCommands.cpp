// Handlers of the relay buttons, the calibration button, Setup > Environment,
// Setup > Range and Help > Version information. Each forwards to its
// sequence object, as cmdGet_Click does.
#include "FrmMain.h"

#include <FrmAbout.h>

namespace talvex {

void FrmMain::cmdBoOn_Click(int index) { relays_.cmdBoOn_Click(qint16(index)); }
void FrmMain::cmdBoOff_Click(int index) { relays_.cmdBoOff_Click(qint16(index)); }
void FrmMain::cmdCal_Click() { calibration_.cmdCal_Click(); }
void FrmMain::mnuSetupEnv_Click() { setup_.mnuSetupEnv_Click(setEnv_); }
void FrmMain::mnuSetupRange_Click() { setup_.mnuSetupRange_Click(frmSetRange()); }
// Modal with no owner given; the event loop runs on, and so does polling.
void FrmMain::mnuHelpAbout_Click() { frmAbout().Show(); }

FrmAbout& FrmMain::frmAbout() {
    if (!about_)
        about_ = std::make_unique<FrmAbout>();
    return *about_;
}

}  // namespace talvex
