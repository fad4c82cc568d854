#include "ctl/Writers.h"

#include "core/Convert.h"
#include "core/ShownText.h"
#include "ctl/PlainText.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace talvex::ctl {

QString jsonLine(const Record& record) {
    QJsonObject o;
    for (const Field& f : record)
        o.insert(f.key, f.value);
    const QString json = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    // Qt escapes C0 only. Outside the texts JSON is printable ASCII, so any
    // other hidden character here is inside a string, where its escape
    // (one per UTF-16 unit, a surrogate pair as two) means the same.
    if (!hasHiddenCharacters(json))
        return json;
    QString line;
    line.reserve(json.size() + 16);
    for (qsizetype i = 0; i < json.size(); ++i) {
        const bool pair = json[i].isHighSurrogate() && i + 1 < json.size() && json[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(json[i], json[i + 1]) : json[i].unicode();
        if (!isHiddenCharacter(c)) {
            line += json[i];
            continue;
        }
        for (int k = 0; k <= int(pair); ++k)
            line += QStringLiteral("\\u%1").arg(json[i + k].unicode(), 4, 16, QLatin1Char('0'));
        i += int(pair);
    }
    return line;
}

QString csvHeader(const Record& record) {
    QStringList keys;
    keys.reserve(record.size());
    for (const Field& f : record)
        keys << f.key;
    return csvLine(keys);
}

QString csvValues(const Record& record) {
    QString line;
    line.reserve(16 * record.size());
    for (qsizetype i = 0; i < record.size(); ++i) {
        if (i > 0)
            line += QLatin1Char(',');
        const QJsonValue& v = record[i].value;
        switch (v.type()) {
        case QJsonValue::Bool: line += v.toBool() ? QLatin1Char('1') : QLatin1Char('0'); break;
        case QJsonValue::Double: line += formatGeneral(v.toInteger()); break;
        case QJsonValue::String: line += csvText(v.toString()); break;
        default: break;  // null: nothing could be read
        }
    }
    return line;
}

QString csvField(const QString& text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString csvText(const QString& text) {
    // The formula check comes first: a text that begins with TAB or CR
    // keeps its apostrophe when they become U+FFFD.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    if (!text.isEmpty() && formulaStarts.contains(text.front()))
        return csvField(shownText(QLatin1Char('\'') + text));
    return csvField(shownText(text));
}

QString csvLine(const QStringList& fields) {
    QStringList out;
    out.reserve(fields.size());
    for (const QString& f : fields)
        out << csvField(f);
    return out.join(QLatin1Char(','));
}


int displayWidth(const QString& text) {
    int width = 0;
    for (char32_t c : text.toUcs4())
        width += plain::isWideCharacter(c) ? 2 : 1;
    return width;
}

QString padded(const QString& text, int width, bool alignRight) {
    const QString fill(std::max(0, width - displayWidth(text)), QLatin1Char(' '));
    return alignRight ? fill + text : text + fill;
}

QString table(const QList<QStringList>& rows, bool alignValuesRight) {
    QList<QStringList> shown = rows;
    QList<int> widths;
    for (QStringList& row : shown)
        for (int c = 0; c < row.size(); ++c) {
            row[c] = shownText(row[c]);
            if (c >= widths.size())
                widths << 0;
            widths[c] = std::max(widths[c], displayWidth(row[c]));
        }
    QString out;
    for (const QStringList& row : shown) {
        QString line;
        for (int c = 0; c < row.size(); ++c) {
            if (c > 0)
                line += QStringLiteral("  ");
            line += padded(row[c], widths[c], alignValuesRight && c > 0);
        }
        // No blanks at the end of a line.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out += line + QLatin1Char('\n');
    }
    return out;
}

}  // namespace talvex::ctl
