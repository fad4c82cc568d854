#include "ui/main/ReadoutLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace talvex {

namespace {

// Name from accessibleName, value from the label's text; a plain QLabel
// with a name set would hide its text from assistive tools.
class ReadoutAccessible : public QAccessibleWidget {
public:
    explicit ReadoutAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* readoutFactory(const QString& key, QObject* object) {
    if (key == QLatin1String(ReadoutLabel::staticMetaObject.className()) && object && object->isWidgetType())
        return new ReadoutAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

ReadoutLabel::ReadoutLabel(const QString& accessibleName, QWidget* parent) : QLabel(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(readoutFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setTextFormat(Qt::PlainText);
    setAccessibleName(accessibleName);
}

void ReadoutLabel::showText(const QString& text) {
    if (text == QLabel::text())
        return;
    setText(text);
    QAccessibleValueChangeEvent event(this, text);
    QAccessible::updateAccessibility(&event);
}

void ReadoutLabel::setStale(bool stale) {
    if (stale == stale_)
        return;
    stale_ = stale;
    applyColour();
}

void ReadoutLabel::applyColour() {
    // Only the text colour is set here; every other role stays inherited.
    QPalette own;
    if (stale_) {
        const QPalette inherited = parentWidget() ? parentWidget()->palette() : palette();
        const QColor grey = inherited.color(QPalette::Disabled, QPalette::WindowText);
        own.setColor(QPalette::Active, QPalette::WindowText, grey);
        own.setColor(QPalette::Inactive, QPalette::WindowText, grey);
        own.setColor(QPalette::Disabled, QPalette::WindowText, grey);
    } else {
        own.setResolveMask(0);
    }
    setPalette(own);
}

}  // namespace talvex
