#pragma once

#include "ui/common/FormDialog.h"

#include <QtGlobal>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace talvex {

class FrmSetEnv;
class SelectAllLineEdit;

// The window of frmSetEnv for one showing. It reads the form's fields when
// built and writes them only on OK (values) and OK/Cancel (outcome).
class SetEnvWindow : public FormDialog {
    Q_OBJECT
public:
    SetEnvWindow(FrmSetEnv& form, std::function<void()> beep, QWidget* owner = nullptr);

    QLabel* Label1;
    SelectAllLineEdit* txtRmtHost;
    QLabel* Label2;
    SelectAllLineEdit* txtRmtPort;
    QLabel* Label3;
    SelectAllLineEdit* txtInterval;
    QLabel* Label4;
    QLabel* Label5;
    SelectAllLineEdit* txtTimeOut;
    QLabel* Label6;
    QPushButton* cmdOk;
    QPushButton* cmdCansel;

    // -1 when port, interval and timeout all read as numbers that fit their
    // fields, else 0 after a beep with the focus on the first bad box.
    qint16 ValidateInput();

    // Every end of the showing but OK counts as Cancel: Esc, and a close by
    // the window manager (its close box, Alt+F4), which the window's flags
    // cannot forbid everywhere.
    void reject() override;

private:
    // Port, interval and timeout as OK stores them.
    struct Entries {
        qint32 port;
        qint16 interval;
        qint32 timeOut;
    };
    // The entries, or nullopt after a beep with the focus on the first bad
    // box (the boxes after it are not read).
    std::optional<Entries> readEntries();

    void cmdOk_Click();
    void cmdCansel_Click();

    FrmSetEnv& form_;
    std::function<void()> beep_;
};

}  // namespace talvex
