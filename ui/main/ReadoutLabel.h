#pragma once

#include "ui/main/ReadoutState.h"
#include "ui/main/StatusHistory.h"

#include <QDateTime>
#include <QLabel>
#include <QStringList>

#include <optional>
#include <utility>

namespace talvex {

// A readout of the main window (and, as StatusPanel, the status line): a
// label whose accessible value is the text it shows and whose accessible
// name and description, made when asked, carry it too, since Qt's Linux
// bridge passes on only those two. A stale readout keeps its text and is
// drawn in the palette's disabled text colour.
class ReadoutLabel : public QLabel {
    Q_OBJECT
public:
    // Readout `index` of `group`: named by readoutSpokenName, its tooltip
    // and description readoutToolTip.
    ReadoutLabel(Readout group, int index, QWidget* parent);

    // Sets the text and tells assistive tools that the value changed.
    void showText(const QString& text);

    bool isStale() const { return staleness_ != Staleness::Fresh; }
    Staleness staleness() const { return staleness_; }
    // Fresh at `at`, or stale for a reason; the time of the last refresh
    // stays with a stale readout.
    void setFresh(const QDateTime& at);
    void setStale(Staleness why);
    const QDateTime& refreshedAt() const { return refreshedAt_; }

    // What a screen reader names the label.
    virtual QString spokenName() const;
    // The tooltip and the accessible description, plain text; empty: none.
    virtual QString details() const;

protected:
    // Named `accessibleName`, with no readout behind it.
    ReadoutLabel(const QString& accessibleName, QWidget* parent);

    // The tooltip is made when it is about to show.
    bool event(QEvent* event) override;
    // Tells assistive tools that the name and the description changed.
    void describedChanged();

private:
    void applyColour();

    std::optional<std::pair<Readout, int>> readout_;
    Staleness staleness_ = Staleness::Fresh;
    QDateTime refreshedAt_;
};

// Panel 1 of the status bar: a line too long for it is drawn elided in the
// middle with "…", so that the start and the error number stay in view;
// text() stays whole. Its tooltip is statusToolTip of the line the
// sequences wrote, the reports and the history.
class StatusPanel : public ReadoutLabel {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent);

    // The line as the sequences wrote it; the panel shows shownText() of it.
    void setLine(const QString& line);
    const QString& line() const { return line_; }
    void setReports(const QStringList& reports);
    void setHistory(const StatusHistory& history);

    // The text as drawn now, elided to the panel's width.
    QString drawnText() const;
    QSize minimumSizeHint() const override;

    QString spokenName() const override;
    QString details() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;

    QString line_;
    QStringList reports_;
    StatusHistory history_;
};

}  // namespace talvex
