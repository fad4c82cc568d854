#include "ctl/Reading.h"

#include "core/Convert.h"
#include "device/UnitControl.h"

#include <algorithm>
#include <ctime>

namespace talvex::ctl {

Reading acquire(UnitControl& unit) {
    Reading r;
    unit.GetBin();
    r.model = toText(unit.MachineInfo1());
    r.firmware = toText(unit.MachineInfo2());
    r.name = toText(unit.MachineInfo6());
    // The loop counter itself goes to the control, by reference.
    for (qint16 i = 0; i <= 3; ++i) {
        r.contacts[std::size_t(i)] = toInt16(unit.BiVal(i)) == 1;
        r.relays[std::size_t(i)] = toInt16(unit.BoVal(i)) == 1;
    }
    r.analogReady = toInt32(unit.GetAin()) == -1;
    if (r.analogReady)
        for (qint16 i = 0; i <= 7; ++i)
            r.analog[std::size_t(i)] = toInt32(unit.AinVal(i));
    return r;
}

QStringList valueColumns() {
    QStringList names;
    for (int i = 1; i <= 8; ++i)
        names << QStringLiteral("ain%1").arg(i);
    for (int i = 1; i <= 4; ++i)
        names << QStringLiteral("di%1").arg(i);
    for (int i = 1; i <= 4; ++i)
        names << QStringLiteral("relay%1").arg(i);
    return names;
}

QStringList valueFields(const Reading& r) {
    QStringList fields;
    for (qint32 v : r.analog)
        fields << (r.analogReady ? formatGeneral(v) : QString());
    for (bool on : r.contacts)
        fields << QString(on ? QLatin1Char('1') : QLatin1Char('0'));
    for (bool on : r.relays)
        fields << QString(on ? QLatin1Char('1') : QLatin1Char('0'));
    return fields;
}

void appendValueFields(QString& line, const Reading& r) {
    for (qint32 v : r.analog) {
        line += QLatin1Char(',');
        if (r.analogReady)
            line += formatGeneral(v);
    }
    for (bool on : r.contacts)
        line += on ? QLatin1String(",1") : QLatin1String(",0");
    for (bool on : r.relays)
        line += on ? QLatin1String(",1") : QLatin1String(",0");
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(qint64 z, int& y, int& m, int& d) {
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

qint64 floorDiv(qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

void put(char*& p, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = char('0' + value % 10);
        value /= 10;
    }
    p += digits;
}

}  // namespace

QString TimestampFormatter::operator()(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const qint64 ms = floor<milliseconds>(t.time_since_epoch()).count();
    const qint64 secs = floorDiv(ms, 1000);
    const qint64 minute = floorDiv(secs, 60);
    if (!known_ || minute != minute_) {
        const std::time_t tt = std::time_t(secs);
        std::tm local{};
        localtime_r(&tt, &local);
        offset_ = int(local.tm_gmtoff);
        minute_ = minute;
        known_ = true;
    }
    const qint64 localSecs = secs + offset_;
    const qint64 days = floorDiv(localSecs, 86400);
    const int daySecs = int(localSecs - days * 86400);
    int y, mo, d;
    civilFromDays(days, y, mo, d);
    char buf[32];
    char* p = buf;
    put(p, y, 4);
    *p++ = '-';
    put(p, mo, 2);
    *p++ = '-';
    put(p, d, 2);
    *p++ = 'T';
    put(p, daySecs / 3600, 2);
    *p++ = ':';
    put(p, daySecs / 60 % 60, 2);
    *p++ = ':';
    put(p, daySecs % 60, 2);
    *p++ = '.';
    put(p, int(ms - secs * 1000), 3);
    const int off = offset_ < 0 ? -offset_ : offset_;
    *p++ = offset_ < 0 ? '-' : '+';
    put(p, off / 3600, 2);
    *p++ = ':';
    put(p, off / 60 % 60, 2);
    return QString::fromLatin1(buf, p - buf);
}

QString isoTimestamp(std::chrono::system_clock::time_point t) { return TimestampFormatter{}(t); }

QString statusOf(const Reading& r) { return r.analogReady ? QStringLiteral("ok") : QStringLiteral("busy"); }

QString csvField(const QString& text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString csvLine(const QStringList& fields) {
    QStringList out;
    out.reserve(fields.size());
    for (const QString& f : fields)
        out << csvField(f);
    return out.join(QLatin1Char(','));
}

namespace {
bool wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}
}  // namespace

int displayWidth(const QString& text) {
    int width = 0;
    for (char32_t c : text.toUcs4())
        width += wide(c) ? 2 : 1;
    return width;
}

QString padded(const QString& text, int width, bool alignRight) {
    const QString fill(std::max(0, width - displayWidth(text)), QLatin1Char(' '));
    return alignRight ? fill + text : text + fill;
}

QString table(const QList<QStringList>& rows, bool alignValuesRight) {
    QList<int> widths;
    for (const QStringList& row : rows)
        for (int c = 0; c < row.size(); ++c) {
            if (c >= widths.size())
                widths << 0;
            widths[c] = std::max(widths[c], displayWidth(row[c]));
        }
    QString out;
    for (const QStringList& row : rows) {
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
