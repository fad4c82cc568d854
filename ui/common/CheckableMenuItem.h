#pragma once

#include <QAction>

class QMenu;

namespace talvex {

// A checkable item of a menu whose state a screen reader tells both ways:
// its accessible name ends in " オン" or " オフ" ("タイマー(T) オフ"). Qt's
// own menu item tells assistive tools only that it is checked, so an
// unchecked one sounds like a plain command.
class CheckableMenuItem : public QAction {
    Q_OBJECT
public:
    // Added to `menu` with `text` ("タイマー(&T)"), checkable, unchecked.
    CheckableMenuItem(const QString& text, QMenu* menu);

    QMenu* menu() const { return menu_; }

protected:
    // Tells assistive tools of a new state.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QMenu* menu_;
    bool toldChecked_ = false;
};

}  // namespace talvex
