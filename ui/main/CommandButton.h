#pragma once

#include <QPushButton>

namespace talvex {

// A command button of the main window. Return and Enter press it while it
// has the focus, as Space does; nothing else changes. (A QPushButton does
// that only as a dialog's auto-default button, which would also draw it
// with a default frame.)
class CommandButton : public QPushButton {
    Q_OBJECT
public:
    explicit CommandButton(const QString& text, QWidget* parent = nullptr);

    // Greys the button out or back. A button with the focus keeps it while
    // greyed: drawn and told to assistive tools as disabled, it takes no
    // press, but stays enabled for Qt, which would otherwise move the focus
    // to the next button and back, each move an event a screen reader
    // speaks. Once the operator moves the focus on, it is disabled as any
    // other, and so stays where the operator put it after the run.
    void setEnabledKeepingFocus(bool enabled);

    // Takes a press: enabled and not greyed.
    bool isAvailable() const { return isEnabled() && !greyed_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setGreyed(bool greyed);

    bool greyed_ = false;  // greyed with the focus, still enabled
};

}  // namespace talvex
