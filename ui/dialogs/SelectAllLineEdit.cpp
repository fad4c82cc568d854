#include "SelectAllLineEdit.h"

#include <QFocusEvent>

namespace talvex {

void SelectAllLineEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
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
