#include "ui/main/ReadoutLabel.h"

#include "core/ShownText.h"
#include "ui/main/StatusText.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QToolTip>

namespace talvex {

namespace {

// Value from the label's text, name and description from the label, made
// when a tool asks; a plain QLabel with a name set would hide its text.
class ReadoutAccessible : public QAccessibleWidget {
public:
    explicit ReadoutAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        const auto* label = static_cast<const ReadoutLabel*>(widget());
        switch (t) {
        case QAccessible::Value:
            return label->text();
        case QAccessible::Name:
            return label->spokenName();
        case QAccessible::Description:
            return label->details();
        default:
            return QAccessibleWidget::text(t);
        }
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

ReadoutLabel::ReadoutLabel(Readout group, int index, QWidget* parent)
    : ReadoutLabel(readoutName(group, index), parent) {
    readout_ = {group, index};
}

QString ReadoutLabel::spokenName() const {
    return readout_ ? readoutSpokenName(readout_->first, readout_->second, text(), staleness_) : accessibleName();
}

QString ReadoutLabel::details() const {
    return readout_ ? readoutToolTip(readout_->first, readout_->second, text(), staleness_, refreshedAt_) : QString();
}

bool ReadoutLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        // A tooltip that looks like markup is drawn as markup, so the plain
        // text goes in escaped, its blanks and line breaks kept.
        const QString plain = details();
        setToolTip(plain.isEmpty() ? QString()
                                   : QStringLiteral("<p style=\"white-space:pre\">") +
                                         plain.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
                                         QStringLiteral("</p>"));
    }
    return QLabel::event(event);
}

void ReadoutLabel::describedChanged() {
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent name(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&name);
    QAccessibleEvent description(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&description);
}

void ReadoutLabel::showText(const QString& text) {
    if (text == QLabel::text())
        return;
    setText(text);
    QAccessibleValueChangeEvent event(this, text);
    QAccessible::updateAccessibility(&event);
    describedChanged();
}

void ReadoutLabel::setFresh(const QDateTime& at) {
    refreshedAt_ = at;
    if (staleness_ != Staleness::Fresh) {
        staleness_ = Staleness::Fresh;
        applyColour();
    }
    describedChanged();
}

void ReadoutLabel::setStale(Staleness why) {
    const bool wasStale = isStale();
    staleness_ = why;
    if (isStale() != wasStale)
        applyColour();
    describedChanged();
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

StatusPanel::StatusPanel(QWidget* parent) : ReadoutLabel(QStringLiteral("ステータス"), parent) {}

void StatusPanel::setLine(const QString& line) {
    line_ = line;
    showText(shownText(line));
    describedChanged();
}

void StatusPanel::setReports(const QStringList& reports) {
    reports_ = reports;
    describedChanged();
}

void StatusPanel::setHistory(const StatusHistory& history) {
    history_ = history;
    describedChanged();
}

QString StatusPanel::spokenName() const {
    return text().isEmpty() ? accessibleName() : accessibleName() + QLatin1Char(' ') + text();
}

QString StatusPanel::details() const {
    const QStringList history = history_.lines();
    if (line_.isEmpty() && reports_.isEmpty() && history.isEmpty())
        return QString();
    // A screenful of tooltip lines, less a margin for the tip's frame.
    const QScreen* shownOn = screen();
    const int height = shownOn ? shownOn->availableGeometry().height() : 768;
    const int maxLines = (height - 32) / qMax(1, QFontMetrics(QToolTip::font()).lineSpacing());
    return statusToolTip(line_, reports_, history, maxLines);
}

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
