#include "ui/main/StatusText.h"

#include "core/ShownText.h"

#include <QRegularExpression>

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

namespace {

const QString Ellipsis = QStringLiteral("…");

// "…" and the longest end of `text` after it that is `width` wide at most;
// none fits: empty.
QString endThatFits(const QString& text, int width, const std::function<int(const QString&)>& widthOf) {
    qsizetype low = 0;
    qsizetype high = text.size();
    while (low < high) {
        const qsizetype mid = (low + high + 1) / 2;
        if (widthOf(Ellipsis + text.right(mid)) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    return low > 0 || widthOf(Ellipsis) <= width ? Ellipsis + text.right(low) : QString();
}

// Cut in the middle, as the line was before any error came to be told apart.
QString middleElided(const QString& line, int width, const std::function<int(const QString&)>& widthOf) {
    qsizetype low = 0;
    qsizetype high = line.size();
    while (low < high) {
        const qsizetype mid = (low + high + 1) / 2;
        const qsizetype head = (mid + 1) / 2;
        if (widthOf(line.left(head) + Ellipsis + line.right(mid - head)) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    const qsizetype head = (low + 1) / 2;
    return line.left(head) + Ellipsis + line.right(low - head);
}

}  // namespace

QString elidedStatusLine(const QString& line, int width, const std::function<int(const QString&)>& widthOf) {
    if (widthOf(line) <= width)
        return line;
    static const QRegularExpression error(
        QStringLiteral("^(エラー：')(.*?)((?:（[^（）]*）)?)(' \\(-?[0-9]+\\))$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = error.match(line);
    if (m.hasMatch()) {
        // The words before the address in the parenthesis give way first
        // ("（再試行中：127.0.0.1:25020）" to "（…127.0.0.1:25020）"); then the
        // message its start, as it ends in its reason ("…が応答しません").
        const QString head = m.captured(1);
        const QString message = m.captured(2);
        const QString number = m.captured(4);
        QString parenthesis = m.captured(3);
        static const QRegularExpression wordsBeforeAddress(QStringLiteral("^（[^（）：]*：(.+)）$"));
        if (const QRegularExpressionMatch a = wordsBeforeAddress.match(parenthesis); a.hasMatch())
            parenthesis = QStringLiteral("（…") + a.captured(1) + QStringLiteral("）");
        const QString kept = parenthesis + number;
        const int room = width - widthOf(head + kept);
        if (room >= 0) {
            const QString reason = widthOf(message) <= room ? message : endThatFits(message, room, widthOf);
            if (!reason.isEmpty())
                return head + reason + kept;
        }
    }
    return middleElided(line, width, widthOf);
}

}  // namespace talvex
