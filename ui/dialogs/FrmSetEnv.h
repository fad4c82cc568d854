#pragma once

#include "core/DialogFields.h"
#include "ui/common/FormWindow.h"

#include <QString>
#include <QtGlobal>

#include <functional>

class QWidget;

namespace talvex {

class SetEnvWindow;

// The connection settings dialog "設定". The object lives for the run and
// keeps its public fields (SetEnvFields); its window is built at each
// showing and torn down by the caller with Unload().
class FrmSetEnv : public SetEnvFields {
public:
    FrmSetEnv();
    ~FrmSetEnv();

    // Builds the window, fills the boxes from the fields and runs it modally
    // until OK or Cancel hides it. Any other close acts as Cancel.
    void Show(QWidget* owner = nullptr);
    // Tears the window down; the fields stay. Harmless when not loaded.
    void Unload();
    // The window while loaded (between Show and Unload), else nullptr.
    SetEnvWindow* window() const;

    // The sound made for a rejected entry; QApplication::beep unless replaced
    // (tests count the beeps). Applies from the next showing on.
    using Beep = std::function<void()>;
    void setBeep(Beep beep);

private:
    FormWindow<SetEnvWindow> window_;
    Beep beep_;
};

}  // namespace talvex
