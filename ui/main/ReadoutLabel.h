#pragma once

#include "ui/main/ReadoutState.h"

#include <QDateTime>
#include <QLabel>

namespace talvex {

// A readout of the main window (and the status panel): a label whose
// accessible name says what it shows and whose accessible value is the text
// it shows. A stale readout keeps its text and is drawn in the palette's
// disabled text colour.
class ReadoutLabel : public QLabel {
    Q_OBJECT
public:
    ReadoutLabel(const QString& accessibleName, QWidget* parent);

    // Sets the text and tells assistive tools that the value changed.
    void showText(const QString& text);

    bool isStale() const { return staleness_ != Staleness::Fresh; }
    Staleness staleness() const { return staleness_; }
    // Fresh at `at`, or stale for a reason; the time of the last refresh
    // stays with a stale readout.
    void setFresh(const QDateTime& at);
    void setStale(Staleness why);
    const QDateTime& refreshedAt() const { return refreshedAt_; }

private:
    void applyColour();

    Staleness staleness_ = Staleness::Fresh;
    QDateTime refreshedAt_;
};

// Panel 1 of the status bar: a line too long for it is drawn elided in the
// middle with "…", so that the start and the error number stay in view;
// text() stays whole.
class StatusPanel : public ReadoutLabel {
    Q_OBJECT
public:
    using ReadoutLabel::ReadoutLabel;

    // The text as drawn now, elided to the panel's width.
    QString drawnText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
};

}  // namespace talvex
