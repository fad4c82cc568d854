#pragma once

#include <QString>
#include <QStringList>

namespace talvex {

// What the status panel shows for a text: the text as plain characters,
// as shownText() (core/ShownText.h) gives it, which talvex28ctl's human
// output shares.
QString shownStatusText(const QString& text);

// The panel's tooltip, plain text: the whole current line, then every report
// of the last run, first first, each line as shownStatusText gives it. At
// most `maxLines` lines (a screenful); when the reports do not fit, the last
// line says how many were left out.
QString statusToolTip(const QString& current, const QStringList& reports, int maxLines);

}  // namespace talvex
