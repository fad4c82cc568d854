#include "ui/main/ReadoutLabel.h"

#include "core/ShownText.h"
#include "ui/common/SpokenText.h"
#include "ui/main/StatusText.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCursor>
#include <QEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QToolTip>

#include <cmath>

namespace talvex {

namespace {

// Value from the label's text, name and description from the label, made
// when a tool asks; a plain QLabel with a name set would hide its text.
class ReadoutAccessible : public QAccessibleWidget {
public:
    explicit ReadoutAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        auto* label = static_cast<ReadoutLabel*>(widget());
        switch (t) {
        case QAccessible::Value:
            return label->text();
        case QAccessible::Name: {
            const QString name = speakable(label->spokenName());
            label->told(t, name);
            return name;
        }
        case QAccessible::Description: {
            const QString description = speakable(label->spokenDetails());
            label->told(t, description);
            return description;
        }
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

QString ReadoutLabel::spokenDetails() const {
    return readout_ ? readoutSpokenDetails(staleness_, refreshedAt_) : QString();
}

QString ReadoutLabel::details() const {
    return readout_ ? readoutToolTip(readout_->first, readout_->second, text(), staleness_, refreshedAt_) : QString();
}

void ReadoutLabel::makeToolTip() {
    // A tooltip that looks like markup is drawn as markup, so the plain
    // text goes in escaped, its blanks and line breaks kept.
    // One face for every line: the label's own. Left to the tooltip's
    // default face, lines of Latin letters and of Japanese ones are each
    // drawn in a face of their own.
    const QString plain = details();
    setToolTip(plain.isEmpty() ? QString()
                               : QStringLiteral("<p style=\"white-space:pre; font-family:'%1'\">")
                                         .arg(font().family().toHtmlEscaped()) +
                                     plain.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
                                     QStringLiteral("</p>"));
}

bool ReadoutLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip)
        makeToolTip();
    return QLabel::event(event);
}

bool ReadoutLabel::showsToolTip() const {
    return QToolTip::isVisible() && !toolTip().isEmpty() && QToolTip::text() == toolTip();
}

void ReadoutLabel::followToolTip() {
    following_ = false;
    if (!showsToolTip())
        return;
    makeToolTip();
    // Shown anew in place; an empty one closes.
    QToolTip::showText(QCursor::pos(), toolTip(), this);
}

void ReadoutLabel::told(QAccessible::Text which, const QString& text) {
    Told& t = which == QAccessible::Name ? name_ : description_;
    t.asked = true;
    t.text = text;
}

void ReadoutLabel::describedChanged() {
    // An open tooltip follows the label, once a turn of the event loop.
    if (!following_ && showsToolTip()) {
        following_ = true;
        QMetaObject::invokeMethod(this, &ReadoutLabel::followToolTip, Qt::QueuedConnection);
    }
    if (telling_ || !QAccessible::isActive())
        return;
    telling_ = true;
    QMetaObject::invokeMethod(this, &ReadoutLabel::tellChanges, Qt::QueuedConnection);
}

void ReadoutLabel::tellChanges() {
    telling_ = false;
    // What an event tells counts as told, whether or not anyone listened:
    // a tool that keeps a copy takes the new text from the event or asks.
    const QString name = speakable(spokenName());
    if (name_.asked && name_.text != name) {
        name_.text = name;
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
    const QString description = speakable(spokenDetails());
    if (description_.asked && description_.text != description) {
        description_.text = description;
        QAccessibleEvent event(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void ReadoutLabel::showText(const QString& text) {
    if (text == QLabel::text())
        return;
    setText(text);
    describedChanged();
}

void ReadoutLabel::setFresh(const QDateTime& at) {
    refreshedAt_ = at;
    if (staleness_ != Staleness::Fresh) {
        staleness_ = Staleness::Fresh;
        applyLook();
    }
    describedChanged();
}

void ReadoutLabel::setStale(Staleness why) {
    const bool wasStale = isStale();
    staleness_ = why;
    if (isStale() != wasStale)
        applyLook();
    describedChanged();
}

namespace {

// WCAG 2's relative luminance and contrast ratio.
double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

}  // namespace

QColor readableGrey(const QColor& grey, const QColor& text, const QColor& background, double wanted) {
    // From the grey towards the text colour, in small steps, until it reads.
    for (int step = 0; step <= 32; ++step) {
        const double f = step / 32.0;
        const QColor c = QColor::fromRgbF(float(grey.redF() + (text.redF() - grey.redF()) * f),
                                          float(grey.greenF() + (text.greenF() - grey.greenF()) * f),
                                          float(grey.blueF() + (text.blueF() - grey.blueF()) * f));
        if (contrast(c, background) >= wanted)
            return c;
    }
    return text;
}

double contrastRatio(const QColor& a, const QColor& b) { return contrast(a, b); }

void ReadoutLabel::applyLook() {
    // Only the text colour and the slant are set here; everything else
    // stays inherited.
    QPalette own;
    QFont slant;
    if (isStale()) {
        const QPalette inherited = parentWidget() ? parentWidget()->palette() : palette();
        const QColor grey = readableGrey(inherited.color(QPalette::Disabled, QPalette::WindowText),
                                         inherited.color(QPalette::Active, QPalette::WindowText),
                                         inherited.color(QPalette::Active, QPalette::Window));
        own.setColor(QPalette::Active, QPalette::WindowText, grey);
        own.setColor(QPalette::Inactive, QPalette::WindowText, grey);
        own.setColor(QPalette::Disabled, QPalette::WindowText, grey);
        slant.setItalic(true);
    } else {
        own.setResolveMask(0);
        slant.setResolveMask(0);
    }
    setPalette(own);
    setFont(slant);
}

// --- StatusPanel -------------------------------------------------------------

StatusPanel::StatusPanel(QWidget* parent) : ReadoutLabel(QStringLiteral("ステータス"), parent) {}

void StatusPanel::setLine(const QString& line) {
    line_ = line;
    showText(shownText(line));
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

QString StatusPanel::lines(bool steady) const {
    const QStringList history = steady ? history_.steadyLines() : history_.lines();
    if (line_.isEmpty() && reports_.isEmpty() && history.isEmpty())
        return QString();
    // A screenful of tooltip lines, less a margin for the tip's frame.
    const QScreen* shownOn = screen();
    const int height = shownOn ? shownOn->availableGeometry().height() : 768;
    const int maxLines = (height - 32) / qMax(1, QFontMetrics(QToolTip::font()).lineSpacing());
    return statusToolTip(line_, reports_, history, maxLines);
}

QString StatusPanel::spokenDetails() const { return lines(true); }
QString StatusPanel::details() const { return lines(false); }

QRect StatusPanel::textRect() const {
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

QString StatusPanel::drawnText() const {
    const QFontMetrics metrics = fontMetrics();
    return elidedStatusLine(text(), textRect().width(),
                            [&](const QString& s) { return metrics.horizontalAdvance(s); });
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
