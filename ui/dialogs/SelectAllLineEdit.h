#pragma once

#include <QLineEdit>

namespace talvex {

// A text box that selects its whole text whenever it gains the focus, by
// keyboard, by mouse or from code. A plain QLineEdit selects on tab focus
// only, and a mouse press would put the caret where it landed.
class SelectAllLineEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool selectOnPress_ = false;  // focus arrived with this press
};

}  // namespace talvex
