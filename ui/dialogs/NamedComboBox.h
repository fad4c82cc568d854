#pragma once

#include <QComboBox>

namespace talvex {

// A drop-down list that a screen reader names by its accessible name and
// its selected item ("Ch.1 レンジ ０～＋２．５Ｖ") on every platform. Qt's
// own combo box is named by its selected item alone on X11, leaving the
// rest to a label relation that one label per list cannot give.
class NamedComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit NamedComboBox(QWidget* parent = nullptr);
};

}  // namespace talvex
