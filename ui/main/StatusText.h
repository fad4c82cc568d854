#pragma once

#include <QString>
#include <QStringList>

namespace talvex {

// What the status panel shows for a text: the text as plain characters,
// with every control character (C0, DEL, C1) and every bidirectional
// embedding, override or isolate (U+202A-U+202E, U+2066-U+2069) replaced by
// U+FFFD. Nothing a unit sends can then hide, reorder or restyle the rest of
// the line.
QString shownStatusText(const QString& text);

// The panel's tooltip, plain text: the whole current line, then the reports
// of the last run (collapsedReports), then the history lines, each line as
// shownStatusText gives it. At most `maxLines` lines (a screenful) where
// the history leaves room; when the reports do not fit, the last of theirs
// says how many were left out. The history is always shown whole.
QString statusToolTip(const QString& current, const QStringList& reports, const QStringList& history,
                      int maxLines);

}  // namespace talvex
