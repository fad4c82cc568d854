#include "ui/dialogs/SelectAllLineEdit.h"

#include <QFocusEvent>

namespace talvex {

void SelectAllLineEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Back from the box's own context menu the focus never really left: keep
    // the selection that Cut, Copy or Paste is about to act on.
    if (event->reason() == Qt::PopupFocusReason)
        return;
    selectAll();
    // The press that gave the focus is delivered after this event and would
    // place the caret; reselect once it has.
    selectOnPress_ = event->reason() == Qt::MouseFocusReason;
}

void SelectAllLineEdit::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    if (selectOnPress_) {
        selectOnPress_ = false;
        selectAll();
    }
}

}  // namespace talvex
