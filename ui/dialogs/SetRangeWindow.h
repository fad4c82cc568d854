#pragma once

#include "ui/common/FormDialog.h"

#include <QString>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace talvex {

class FrmSetRange;

// The window of frmSetRange for one showing; rows are Ch.1 to Ch.8.
class SetRangeWindow : public FormDialog {
    Q_OBJECT
public:
    explicit SetRangeWindow(FrmSetRange& form, QWidget* owner = nullptr);

    std::array<QLabel*, 8> lblCh{};
    std::array<QComboBox*, 8> cboRange{};
    std::array<QComboBox*, 8> cboRate{};
    std::array<QCheckBox*, 8> chkMeasure{};
    QLabel* lblRange;
    QLabel* lblRate;
    QLabel* lblMeasure;
    QPushButton* cmdOk;
    QPushButton* cmdCansel;

    // endedByButton(): OK or Cancel has hidden the window.

private:
    void chkMeasure_Click(int index);
    void cmdOk_Click();
    void cmdCansel_Click();

    FrmSetRange& form_;
};

}  // namespace talvex
