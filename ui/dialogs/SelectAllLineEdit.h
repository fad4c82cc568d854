#pragma once

#include <QLineEdit>

namespace talvex {

// A text box that selects its whole text whenever it gains the focus, by
// keyboard, by mouse or from code. A plain QLineEdit selects on tab focus
// only, and a mouse press would put the caret where it landed.
//
// Its accessible text is the box's own (LineEditAccessible in the .cpp)
// rather than Qt's: Qt 6.4 answers a text attribute query with an empty run
// at the offset asked, and Orca 43, which cuts the line it speaks into runs
// of one language, then speaks the text without its last character
// ("192.168.0.20 selected" for 192.168.0.200). One run spans the whole text.
class SelectAllLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit SelectAllLineEdit(QWidget* parent = nullptr);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool selectOnPress_ = false;  // focus arrived with this press
};

}  // namespace talvex
