#include "ui/main/StatusText.h"

namespace talvex {

namespace {

bool hidesOrReorders(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString shownStatusText(const QString& text) {
    QString shown = text;
    for (QChar& c : shown)
        if (hidesOrReorders(c.unicode()))
            c = QChar::ReplacementCharacter;
    return shown;
}

QString statusToolTip(const QString& current, const QStringList& reports, const QStringList& history,
                      int maxLines) {
    QStringList lines{shownStatusText(current)};
    const int room = qMax(maxLines - int(history.size()), 2) - 1;  // below the current line
    const bool cut = reports.size() > room;
    const int shownReports = cut ? room - 1 : int(reports.size());
    for (int i = 0; i < shownReports; ++i)
        lines << shownStatusText(reports[i]);
    if (cut)
        lines << QStringLiteral("…（ほか %1 件）").arg(reports.size() - shownReports);
    for (const QString& line : history)
        lines << shownStatusText(line);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace talvex
