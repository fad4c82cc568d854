/*
 * Routes a plain Esc to the registered button and records when a button ended the showing.
 */
#include "ui/common/FormDialog.h"

#include <QKeyEvent>
#include <QPushButton>

namespace talvex {

FormDialog::FormDialog(QWidget* owner, Qt::WindowFlags flags) : QDialog(owner, flags) {}

void FormDialog::endByButton() {
    // Set before hiding, because hide() lets exec() return to a caller that may ask
    // endedByButton().
    endedByButton_ = true;
    hide();
}

void FormDialog::keyPressEvent(QKeyEvent* event) {
    if (escapeButton_ && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        escapeButton_->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace talvex
