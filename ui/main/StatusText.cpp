#include "ui/main/StatusText.h"

#include "core/ShownText.h"

namespace talvex {

QString statusToolTip(const QString& current, const QStringList& reports, const QStringList& history,
                      int maxLines) {
    QStringList lines{shownText(current)};
    const int room = qMax(maxLines - int(history.size()), 2) - 1;  // below the current line
    const bool cut = reports.size() > room;
    const int shownReports = cut ? room - 1 : int(reports.size());
    for (int i = 0; i < shownReports; ++i)
        lines << shownText(reports[i]);
    if (cut)
        lines << QStringLiteral("…（ほか %1 件）").arg(reports.size() - shownReports);
    for (const QString& line : history)
        lines << shownText(line);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace talvex
