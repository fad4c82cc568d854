#include "ui/dialogs/NamedComboBox.h"

#include "ui/common/Announcer.h"
#include "ui/common/SpokenText.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

namespace talvex {

namespace {

// Qt's combo box as its bridge shows it on X11 (named by its item, that
// item its value, its popup list its one child, opened by either action),
// but for the item given in its speakable() form: Qt's gives the drawn text.
class NamedComboBoxAccessible : public QAccessibleWidget {
public:
    explicit NamedComboBoxAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ComboBox) {}

    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }

    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name || t == QAccessible::Value)
            return speakable(box()->currentText());
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = box()->view()->isVisible();
        return s;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    QString localizedActionDescription(const QString& action) const override {
        return actionNames().contains(action) ? QComboBox::tr("Open the combo box selection popup") : QString();
    }
    void doAction(const QString& action) override {
        if (!actionNames().contains(action))
            return;
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* comboFactory(const QString& key, QObject* object) {
    if (key == QLatin1String(NamedComboBox::staticMetaObject.className()) && object && object->isWidgetType())
        return new NamedComboBoxAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

NamedComboBox::NamedComboBox(const QString& name, QWidget* parent)
    : QComboBox(parent), name_(name), label_(new QLabel(parent)),
      announcer_(parent->findChild<Announcer*>()) {
    static const bool installed = [] {
        QAccessible::installFactory(comboFactory);
        return true;
    }();
    Q_UNUSED(installed);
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
