#include "ui/main/CommandButton.h"

#include <QKeyEvent>

namespace talvex {

void CommandButton::setEnabledKeepingFocus(bool enabled) {
    if (!enabled) {
        // window()->focusWidget(), not hasFocus(): the window need not be
        // the active one, and this is the widget Qt moves the focus away from.
        if (isEnabled())
            focusToRestore_ = window()->focusWidget() == this;
        setEnabled(false);
        focusMovedTo_ = window()->focusWidget();
        return;
    }
    setEnabled(true);
    if (focusToRestore_) {
        focusToRestore_ = false;
        if (window()->focusWidget() == focusMovedTo_.data())
            setFocus(Qt::OtherFocusReason);
    }
}

void CommandButton::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && mods == Qt::NoModifier) {
        // A held key presses once, like Space.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

}  // namespace talvex
