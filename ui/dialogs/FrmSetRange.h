#pragma once

#include "core/DialogFields.h"
#include "ui/common/FormWindow.h"

#include <QtGlobal>

class QWidget;

namespace talvex {

class SetRangeWindow;

// The analog range settings dialog "アナログ・レンジ設定". The object lives
// for the run and keeps its public fields (SetRangeFields); its window is
// built at each showing (always with the defaults) and torn down by the
// caller with Unload(), or by the close box.
class FrmSetRange : public SetRangeFields {
public:
    FrmSetRange();
    ~FrmSetRange();

    // Runs the window modally until OK or Cancel hides it. Any other end
    // (close box, Alt+F4) tears the window down and leaves every field as
    // it was.
    void Show(QWidget* owner = nullptr);
    void Unload();
    SetRangeWindow* window() const;

private:
    FormWindow<SetRangeWindow> window_;
};

}  // namespace talvex
