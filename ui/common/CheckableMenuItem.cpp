/*
 * Makes a checkable menu entry whose on or off state is part of its accessible name. The item
 * installs a factory that gives it its own accessible interface, which reads text, state and
 * position live from the action and its menu. The item also filters its menu's events, and when
 * its checked state has changed it reports a changed name, upon which assistive tools can ask the
 * interface again.
 */
#include "ui/common/CheckableMenuItem.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QActionEvent>
#include <QMenu>
#include <QPointer>

namespace talvex {

namespace {

// As Qt's menu item, named with its state: Qt 6.4's Linux bridge passes on
// no checkable state and has no check menu item role, so a screen reader
// says "checked" of a checked item and nothing of an unchecked one.
class CheckableMenuItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    explicit CheckableMenuItemAccessible(CheckableMenuItem* item) : item_(item) {}

    // Qt can keep an interface after its item is gone, so the methods that need the item or its
    // menu check this first.
    bool isValid() const override { return item_ && item_->menu(); }
    QObject* object() const override { return item_; }
    QWindow* window() const override {
        const QAccessibleInterface* menu = parent();
        return menu ? menu->window() : nullptr;
    }
    QAccessibleInterface* parent() const override {
        return isValid() ? QAccessible::queryAccessibleInterface(item_->menu()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!isValid())
            return QString();
        switch (t) {
        case QAccessible::Name:
            // An item "&Log" that is checked is named "Log オン", and "Log オフ" once unchecked.
            return withoutMnemonic(item_->text()) +
                   (item_->isChecked() ? QStringLiteral(" オン") : QStringLiteral(" オフ"));
        case QAccessible::Accelerator:
            return item_->shortcut().toString(QKeySequence::NativeText);
        default:
            return QString();
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid())
            return {};
        QMenu* menu = item_->menu();
        const QRect r = menu->actionGeometry(item_);
        // actionGeometry() is relative to the menu, while accessibility wants screen coordinates.
        return {menu->mapToGlobal(r.topLeft()), r.size()};
    }
    QAccessible::Role role() const override { return QAccessible::MenuItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid())
            return s;
        QMenu* menu = item_->menu();
        if (!menu->isVisible() || !item_->isVisible())
            s.invisible = true;
        s.focusable = true;
        // The menu keeps the keyboard focus itself; its active entry is what counts as focused.
        if (menu->activeAction() == item_)
            s.focused = true;
        if (!item_->isEnabled())
            s.disabled = true;
        s.checkable = true;
        s.checked = item_->isChecked();
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast matters: the action interface is the second base, so its address differs from
        // `this`, and a void pointer cannot be adjusted later.
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {toggleAction()}; }
    void doAction(const QString& action) override {
        if (action == toggleAction() && isValid() && item_->isEnabled())
            item_->trigger();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // "&&" is a literal "&"; any other "&" marks the mnemonic.
    static QString withoutMnemonic(QString text) {
        // After a removal the next character moves to `i` and is stepped over, which keeps the
        // second "&" of a pair: "A&&B" becomes "A&B", and "&Log" becomes "Log".
        for (qsizetype i = 0; i < text.size(); ++i)
            if (text[i] == QLatin1Char('&'))
                text.remove(i, 1);
        return text;
    }

    // Becomes null when the item is deleted, which isValid() relies on.
    QPointer<CheckableMenuItem> item_;
};

QAccessibleInterface* checkableMenuItemFactory(const QString& key, QObject* object) {
    if (key == QLatin1String(CheckableMenuItem::staticMetaObject.className()))
        return new CheckableMenuItemAccessible(static_cast<CheckableMenuItem*>(object));
    return nullptr;
}

}  // namespace

CheckableMenuItem::CheckableMenuItem(const QString& text, QMenu* menu) : QAction(text, menu), menu_(menu) {
    static const bool installed = [] {
        QAccessible::installFactory(checkableMenuItemFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setCheckable(true);
    menu->addAction(this);
    // The menu hears of every change, even one made with the signals blocked.
    menu->installEventFilter(this);
}

bool CheckableMenuItem::eventFilter(QObject* watched, QEvent* event) {
    // ActionChanged also comes for a new text or enabled state, and for the menu's other actions;
    // the comparison with `toldChecked_` lets only a real toggle through.
    if (watched == menu_ && event->type() == QEvent::ActionChanged &&
        static_cast<QActionEvent*>(event)->action() == this && isChecked() != toldChecked_) {
        toldChecked_ = isChecked();
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
    return QAction::eventFilter(watched, event);
}

}  // namespace talvex
