/*
 * Lets a push button be greyed without losing the focus, and pressed with Return or Enter.
 * setEnabledKeepingFocus() picks between two ways of being off: Qt's own disabling or, for the
 * focus widget of its window, the flag greyed_ with Qt's enabled state left on. Since Qt would
 * still let presses through then, the key, mouse, paint and accessibility code each check the
 * flag. focusOutEvent() turns greying into real disabling once another widget of the window has
 * the focus.
 */
#include "ui/main/CommandButton.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace talvex {

namespace {

// Qt's push button, less its press while greyed, and disabled then.
class CommandButtonAccessible : public QAccessibleWidget {
public:
    explicit CommandButtonAccessible(CommandButton* b) : QAccessibleWidget(b, QAccessible::Button) {}

    CommandButton* button() const { return static_cast<CommandButton*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && button()->accessibleName().isEmpty())
            return button()->text().remove(QLatin1Char('&'));
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // The base class goes by isEnabled(), which stays true while the button is greyed.
        if (!button()->isAvailable())
            s.disabled = true;
        s.pressed = button()->isDown();
        return s;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (button()->isAvailable())
            names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (action == pressAction()) {
            // Returns at once; the click follows when the short press animation ends.
            if (button()->isAvailable())
                button()->animateClick();
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* commandButtonFactory(const QString& key, QObject* object) {
    if (key == QLatin1String(CommandButton::staticMetaObject.className()) && object && object->isWidgetType())
        return new CommandButtonAccessible(static_cast<CommandButton*>(object));
    return nullptr;
}

bool pressKey(const QKeyEvent* event) {
    const int key = event->key();
    return key == Qt::Key_Space || key == Qt::Key_Select || key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

CommandButton::CommandButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    static const bool installed = [] {
        QAccessible::installFactory(commandButtonFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void CommandButton::setEnabledKeepingFocus(bool enabled) {
    if (enabled) {
        // Only one of these two calls has an effect, depending on which way the button was
        // switched off.
        setGreyed(false);
        setEnabled(true);
        return;
    }
    if (!isAvailable())
        return;
    // window()->focusWidget(), not hasFocus(): the window need not be the
    // active one, and this is the widget Qt would move the focus away from.
    if (window()->focusWidget() == this)
        setGreyed(true);
    else
        setEnabled(false);
}

void CommandButton::setGreyed(bool greyed) {
    if (greyed == greyed_)
        return;
    greyed_ = greyed;
    // Ends a press under way. Its release is then no click, and the button does not stay sunken.
    if (greyed)
        setDown(false);
    update();
    // The event carries which states changed, not their new values, so disabled is set for greying
    // and for its end alike.
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void CommandButton::keyPressEvent(QKeyEvent* event) {
    // Accepted, so that the key does not travel on to the parent. Other keys, such as Tab, still
    // work.
    if (greyed_ && pressKey(event)) {
        event->accept();
        return;
    }
    const int key = event->key();
    // Enter on the number pad carries KeypadModifier, which must not count as a modifier here.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && mods == Qt::NoModifier) {
        // A held key presses once, like Space.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void CommandButton::keyReleaseEvent(QKeyEvent* event) {
    if (greyed_ && pressKey(event)) {
        event->accept();
        return;
    }
    QPushButton::keyReleaseEvent(event);
}

// QAbstractButton asks this before it takes a mouse press.
bool CommandButton::hitButton(const QPoint& pos) const { return !greyed_ && QPushButton::hitButton(pos); }

void CommandButton::focusOutEvent(QFocusEvent* event) {
    QPushButton::focusOutEvent(event);
    // The operator moved the focus on (not a menu or another window taking
    // it for a while): from now on disabled as any other.
    if (greyed_ && window()->focusWidget() != this) {
        // Not through setGreyed(), which would send a state event of its own though the button
        // reads as disabled before and after.
        greyed_ = false;
        setEnabled(false);
    }
}

void CommandButton::paintEvent(QPaintEvent* event) {
    if (!greyed_) {
        QPushButton::paintEvent(event);
        return;
    }
    // Drawn as a disabled button, with the focus frame it still has.
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // initStyleOption() goes by isEnabled() and so describes a live button; State_HasFocus is left
    // in for the frame.
    option.state &= ~(QStyle::State_Enabled | QStyle::State_MouseOver | QStyle::State_Sunken | QStyle::State_On);
    option.palette.setCurrentColorGroup(QPalette::Disabled);
    painter.drawControl(QStyle::CE_PushButton, option);
}

}  // namespace talvex
