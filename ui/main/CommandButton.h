#pragma once

#include <QPointer>
#include <QPushButton>

namespace talvex {

// A command button of the main window. Return and Enter press it while it
// has the focus, as Space does; nothing else changes. (A QPushButton does
// that only as a dialog's auto-default button, which would also draw it
// with a default frame.)
class CommandButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

    // Disables or enables the button. A button that had the focus when it
    // was disabled takes it back when enabled again, so the focus never stays
    // on the control Qt moved it to meanwhile; but not when the operator
    // has moved it on since (a Tab while the unit was slow).
    void setEnabledKeepingFocus(bool enabled);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool focusToRestore_ = false;
    QPointer<QWidget> focusMovedTo_;  // where Qt put it at the disable
};

}  // namespace talvex
