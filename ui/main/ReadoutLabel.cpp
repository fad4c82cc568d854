#include "ui/main/ReadoutLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QStyle>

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

void ReadoutLabel::setFresh(const QDateTime& at) {
    refreshedAt_ = at;
    if (staleness_ == Staleness::Fresh)
        return;
    staleness_ = Staleness::Fresh;
    applyColour();
}

void ReadoutLabel::setStale(Staleness why) {
    const bool wasStale = isStale();
    staleness_ = why;
    if (isStale() != wasStale)
        applyColour();
}

void ReadoutLabel::applyColour() {
    // Only the text colour is set here; every other role stays inherited.
    QPalette own;
    if (isStale()) {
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

// --- StatusPanel -------------------------------------------------------------

QRect StatusPanel::textRect() const {
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

QString StatusPanel::drawnText() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, textRect().width());
}

// The status bar gives the panel its width; a long line never asks for more.
QSize StatusPanel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void StatusPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, textRect(), int(QStyle::visualAlignment(layoutDirection(), alignment())),
                          palette(), isEnabled(), drawnText(), foregroundRole());
}

}  // namespace talvex
