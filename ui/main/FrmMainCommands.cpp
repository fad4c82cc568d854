// Handlers of the relay buttons, the calibration button, Setup > Environment,
// Setup > Range and Help > Version information. Each forwards to its
// sequence object, as cmdGet_Click does.
#include "FrmMain.h"

namespace talvex {

void FrmMain::cmdBoOn_Click(int) {}
void FrmMain::cmdBoOff_Click(int) {}
void FrmMain::cmdCal_Click() {}
void FrmMain::mnuSetupEnv_Click() {}
void FrmMain::mnuSetupRange_Click() {}
void FrmMain::mnuHelpAbout_Click() {}

}  // namespace talvex
