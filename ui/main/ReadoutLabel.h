#pragma once

#include "ui/main/ReadoutState.h"
#include "ui/main/StatusHistory.h"

#include <QColor>
#include <QDateTime>
#include <QAccessible>
#include <QLabel>
#include <QStringList>

#include <optional>
#include <utility>

namespace talvex {

// The contrast a stale readout keeps against the window's background: WCAG
// 2 AA's for text.
inline constexpr double MinStaleContrast = 4.5;
// The contrast its grey is chosen for: above the minimum, so that the
// anti-aliased stems of a short italic value ("15") keep the minimum too.
inline constexpr double StaleGreyContrast = 5.5;

// `grey`, or the first colour on the way from it to `text` that has
// `contrast` against `background`; `text` if none has.
QColor readableGrey(const QColor& grey, const QColor& text, const QColor& background,
                    double contrast = StaleGreyContrast);
// WCAG 2's contrast ratio of two colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

// A readout of the main window (and, as StatusPanel, the status line): a
// label whose accessible value is the text it shows and whose accessible
// name, made when asked, carries it too, since Qt's Linux bridge passes on
// only the name and the description. Assistive tools keep what they were
// told, so the label tells them once a turn of the event loop, and only
// what changed since it last told them: a poll that changes nothing says
// nothing. A stale readout keeps its text and is drawn in italics, in a
// grey that keeps MinStaleContrast against the window's background.
class ReadoutLabel : public QLabel {
    Q_OBJECT
public:
    // Readout `index` of `group`: named by readoutSpokenName, its tooltip
    // and description readoutToolTip.
    ReadoutLabel(Readout group, int index, QWidget* parent);

    // Sets the text.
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
    // The accessible description: readoutSpokenDetails.
    virtual QString spokenDetails() const;
    // The tooltip, plain text; empty: none.
    virtual QString details() const;

    // Records what the label handed to assistive tools as its name or
    // description (QAccessible::Name, QAccessible::Description) when they
    // asked; until they first ask, no change is told them.
    void told(QAccessible::Text which, const QString& text);

protected:
    // Named `accessibleName`, with no readout behind it.
    ReadoutLabel(const QString& accessibleName, QWidget* parent);

    // The tooltip is made when it is about to show, and made anew while it
    // shows when the label changes.
    bool event(QEvent* event) override;
    // The name or the description may have changed: assistive tools that
    // were told otherwise are told anew when the event loop next runs.
    void describedChanged();

private:
    void applyLook();
    void tellChanges();
    void makeToolTip();
    // Whether the tooltip shown now is this label's.
    bool showsToolTip() const;
    void followToolTip();

    struct Told {
        bool asked = false;
        QString text;
    };
    Told name_;
    Told description_;
    bool telling_ = false;
    bool following_ = false;

    std::optional<std::pair<Readout, int>> readout_;
    Staleness staleness_ = Staleness::Fresh;
    QDateTime refreshedAt_;
};

// Panel 1 of the status bar: a line too long for it is drawn cut with "…"
// (elidedStatusLine), so that its start, the unit's address and the error
// number stay in view; text() stays whole. Its tooltip is statusToolTip of the line the
// sequences wrote, the reports and the history.
class StatusPanel : public ReadoutLabel {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent);

    // The line as the sequences wrote it; the panel shows shownText() of it.
    void setLine(const QString& line);
    const QString& line() const { return line_; }
    void setReports(const QStringList& reports);
    // The reports the tooltip shows, first first ("GetBin: エラー：…").
    const QStringList& reports() const { return reports_; }
    void setHistory(const StatusHistory& history);

    // The text as drawn now, cut to the panel's width by elidedStatusLine.
    QString drawnText() const;
    QSize minimumSizeHint() const override;

    QString spokenName() const override;
    // The tooltip less what changes with each poll (StatusHistory::steadyLines).
    QString spokenDetails() const override;
    QString details() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
    QString lines(bool steady) const;

    QString line_;
    QStringList reports_;
    StatusHistory history_;
};

}  // namespace talvex
