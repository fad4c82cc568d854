#pragma once

#include <QDialog>

class QPushButton;

namespace talvex {

// A dialog window for one showing of a form. Esc presses the form's cancel
// button instead of a bare reject, so that only the button decides the
// outcome; endByButton() hides the window, which ends a modal showing.
class FormDialog : public QDialog {
    Q_OBJECT
public:
    FormDialog(QWidget* owner, Qt::WindowFlags flags);

    // True once a button has ended the showing.
    bool endedByButton() const { return endedByButton_; }

protected:
    // The button Esc presses.
    void setEscapeButton(QPushButton* button) { escapeButton_ = button; }
    void endByButton();

    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* escapeButton_ = nullptr;
    bool endedByButton_ = false;
};

}  // namespace talvex
