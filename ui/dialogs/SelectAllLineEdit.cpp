/*
 * Makes a line edit select its whole text on gaining the focus, and answers assistive tools for
 * it. The first box built installs a factory with Qt; from then on an accessibility query for a
 * box yields a LineEditAccessible, which keeps no copy of the text but asks the box at each call.
 * Its edits end in QLineEdit::setText() and are dropped on a read-only box. On the widget's side
 * focusInEvent() selects and leaves a flag for mousePressEvent(), which selects again after the
 * caret is placed.
 */
#include "ui/dialogs/SelectAllLineEdit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QFontMetrics>

namespace talvex {

namespace {

// The box's text, caret, selection and geometry through QLineEdit's public
// API, as Qt's own interface gives them, but for the attribute runs.
class LineEditAccessible : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
public:
    explicit LineEditAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::EditableText) {
        addControllingSignal(QStringLiteral("textChanged(const QString&)"));
        addControllingSignal(QStringLiteral("returnPressed()"));
    }

    // The cast holds because lineEditFactory() makes this object only for a SelectAllLineEdit or a
    // class derived from it.
    QLineEdit* edit() const { return static_cast<QLineEdit*>(widget()); }

    // The casts matter: each interface is a base at its own offset in the object, which a bare
    // void* of this would lose.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (t == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QString text(QAccessible::Text t) const override {
        QString s;
        if (t == QAccessible::Value)
            s = shown();
        if (s.isEmpty())
            s = QAccessibleWidget::text(t);
        // The placeholder stands in only when the base class finds no description.
        if (s.isEmpty() && t == QAccessible::Description)
            s = edit()->placeholderText();
        return s;
    }

    void setText(QAccessible::Text t, const QString& text) override {
        if (t != QAccessible::Value) {
            QAccessibleWidget::setText(t, text);
            return;
        }
        // QLineEdit::setText() works on a read-only box too, so the check must be made here.
        if (!edit()->isReadOnly())
            edit()->setText(text);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (edit()->isReadOnly())
            s.readOnly = true;
        else
            s.editable = true;
        if (edit()->echoMode() != QLineEdit::Normal)
            s.passwordEdit = true;
        s.selectableText = true;
        return s;
    }

    // --- QAccessibleTextInterface
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        // Offsets 0 and 0 stand for no selection. With "168" selected in "192.168" the answer is 4
        // and 7, the end being exclusive.
        if (selectionIndex != 0 || !edit()->hasSelectedText())
            return;
        *startOffset = edit()->selectionStart();
        *endOffset = *startOffset + edit()->selectionLength();
    }
    int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int selectionIndex) override {
        if (selectionIndex == 0)
            edit()->deselect();
    }
    // QLineEdit wants a length, not an end: 2 to 5 becomes start 2, length 3.
    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex == 0)
            edit()->setSelection(startOffset, endOffset - startOffset);
    }
    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }

    QString text(int startOffset, int endOffset) const override {
        if (startOffset > endOffset || edit()->echoMode() != QLineEdit::Normal)
            return QString();
        return edit()->text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(edit()->text().size()); }

    QRect characterRect(int offset) const override {
        const QString all = edit()->text();
        if (offset < 0 || offset >= all.size() || edit()->echoMode() != QLineEdit::Normal)
            return QRect();
        // From the caret, which the box knows scrolled and aligned, along
        // the line's advances; the caret runs down the middle of its
        // rectangle.
        const QRect caret = edit()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        const QFontMetrics fm(edit()->font());
        // With advances of 7 pixels, the caret at position 3 and its middle at x = 24, the
        // character at offset 5 starts at 24 + 35 - 21 = 38.
        const int x = caret.x() + caret.width() / 2 + fm.horizontalAdvance(all.left(offset)) -
                      fm.horizontalAdvance(all.left(edit()->cursorPosition()));
        const QRect r(x, caret.y(), fm.horizontalAdvance(all.mid(offset, 1)), caret.height());
        return QRect(edit()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        return edit()->cursorPositionAt(edit()->mapFromGlobal(point));
    }
    // The box has no call to scroll but keeps its caret in view. The start is set last, so the
    // caret stays there; a selection is lost.
    void scrollToSubstring(int startIndex, int endIndex) override {
        edit()->setCursorPosition(endIndex);
        edit()->setCursorPosition(startIndex);
    }
    // No attributes, in one run over the whole text.
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        Q_UNUSED(offset);
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

    // --- QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override {
        replaceText(startOffset, endOffset, QString());
    }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        // Sets the text anew, which also clears the undo history and puts the caret at the end.
        // Replacing 0 to 3 of "192.168" with "10" gives "10.168".
        if (!edit()->isReadOnly())
            edit()->setText(edit()->text().replace(startOffset, endOffset - startOffset, text));
    }

private:
    // The value as drawn: nothing of a password.
    QString shown() const {
        switch (edit()->echoMode()) {
        case QLineEdit::Normal:
            return edit()->text();
        case QLineEdit::NoEcho:
            return QString();
        // Both password modes: "abc" reads as "***".
        default:
            return QString(edit()->text().size(), QLatin1Char('*'));
        }
    }
};

// Qt asks with the object's class name, then with those of its base classes. Null lets it go on to
// other factories, so other widgets keep their usual interface.
QAccessibleInterface* lineEditFactory(const QString& key, QObject* object) {
    if (key == QLatin1String(SelectAllLineEdit::staticMetaObject.className()) && object && object->isWidgetType())
        return new LineEditAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

SelectAllLineEdit::SelectAllLineEdit(QWidget* parent) : QLineEdit(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(lineEditFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void SelectAllLineEdit::focusInEvent(QFocusEvent* event) {
    // The base class goes first, as it handles the selection in its own way for each focus reason;
    // selectAll() below then has the last word.
    QLineEdit::focusInEvent(event);
    // Back from the box's own context menu the focus never really left: keep
    // the selection that Cut, Copy or Paste is about to act on.
    if (event->reason() == Qt::PopupFocusReason)
        return;
    selectAll();
    // The press that gave the focus is delivered after this event and would
    // place the caret; reselect once it has.
    selectOnPress_ = event->reason() == Qt::MouseFocusReason;
}

void SelectAllLineEdit::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    if (selectOnPress_) {
        // Cleared at once, so the next click in the focused box places the caret as usual.
        selectOnPress_ = false;
        selectAll();
    }
}

}  // namespace talvex
