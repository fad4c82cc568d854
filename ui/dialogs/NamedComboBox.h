#pragma once

#include <QComboBox>

class QLabel;

namespace talvex {
class Announcer;
}

namespace talvex {

// A drop-down list that a screen reader names by its channel and column and
// the item it shows, in its speakable() form ("Ch.1 レンジ 0~+2.5V" for
// "０～＋２．５Ｖ"), and its popup list's items likewise. Its accessible
// answers as Qt's own combo box's does (named by its item, that item its
// value, its list, its selection events) but gives the item speakable()
// too, the drawn text kept. On X11 Qt
// names a combo box by its item alone and leaves the rest to the labels
// that label it, so the list has a label of its own, never drawn, that
// follows the item. The channel caption beside it labels nothing: it
// stands for two lists. An item chosen with the keys while the list is
// closed is announced (Announcer), as Qt 6.4's bridge offers no selection
// a screen reader could read it from.
class NamedComboBox : public QComboBox {
    Q_OBJECT
public:
    // `name`: the channel and column ("Ch.1 レンジ"). `parent` holds the
    // label too, as labels are looked for among the list's siblings.
    NamedComboBox(const QString& name, QWidget* parent);

    // The label as assistive tools read it.
    QLabel* spokenLabel() const { return label_; }

private:
    void follow();

    QString name_;
    QLabel* label_;
    Announcer* announcer_;
};

}  // namespace talvex
