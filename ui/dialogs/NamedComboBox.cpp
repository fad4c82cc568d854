#include "ui/dialogs/NamedComboBox.h"

#include "ui/common/Announcer.h"
#include "ui/common/SpokenText.h"

#include <QAbstractItemView>
#include <QLabel>

namespace talvex {

NamedComboBox::NamedComboBox(const QString& name, QWidget* parent)
    : QComboBox(parent), name_(name), label_(new QLabel(parent)),
      announcer_(parent->findChild<Announcer*>(QString(), Qt::FindDirectChildrenOnly)) {
    // One announcer for the lists of a window.
    if (!announcer_)
        announcer_ = new Announcer(parent);
    setAccessibleName(name);
    label_->setTextFormat(Qt::PlainText);
    label_->hide();
    label_->setBuddy(this);
    follow();
    // The popup list's items are read by their accessible text.
    connect(model(), &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
        for (int row = first; row <= last; ++row)
            setItemData(row, speakable(itemText(row)), Qt::AccessibleTextRole);
    });
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        follow();
        // The open list tells of its own items.
        if (hasFocus() && !view()->isVisible())
            announcer_->announce(currentText());
    });
}

void NamedComboBox::follow() {
    const QString current = currentText();
    label_->setText(speakable(current.isEmpty() ? name_ : name_ + QLatin1Char(' ') + current));
}

}  // namespace talvex
