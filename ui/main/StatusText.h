#pragma once

#include <QString>
#include <QStringList>

namespace talvex {

// The panel's tooltip, plain text: the whole current line, then the reports
// of the last run (collapsedReports), then the history lines, each line as
// shownText() (core/ShownText.h) gives it. At most `maxLines` lines (a screenful) where
// the history leaves room; when the reports do not fit, the last of theirs
// says how many were left out. The history is always shown whole.
QString statusToolTip(const QString& current, const QStringList& reports, const QStringList& history,
                      int maxLines);

}  // namespace talvex
