#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace talvex {

// The panel's tooltip, plain text: the whole current line, then the reports
// of the last run (collapsedReports), then the history lines, each line as
// shownText() (core/ShownText.h) gives it. At most `maxLines` lines (a screenful) where
// the history leaves room; when the reports do not fit, the last of theirs
// says how many were left out. The history is always shown whole.
QString statusToolTip(const QString& current, const QStringList& reports, const QStringList& history,
                      int maxLines);

// `line` cut to `width` as `widthOf` measures text, with "…". An error line
// ("エラー：'<message>（<where>）' (<number>)") keeps its start, the unit's
// address or whatever else its message's last parenthesis names, the error
// number, and the end of its message, where the reason is ("…応答しません"):
// the parenthesis loses the words before the address ("（…host:port）"),
// then the message before it its start.
// Any other line, and an error line whose kept parts alone are too wide, is
// cut in the middle. A line that fits is returned as it is.
QString elidedStatusLine(const QString& line, int width, const std::function<int(const QString&)>& widthOf);

}  // namespace talvex
