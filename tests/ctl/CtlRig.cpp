/*
 * Runs the command-line tool inside the test process against a simulated unit and turns what it
 * printed back into maps, so that tests compare fields rather than raw text. run() puts the
 * simulator's address in front of the test's words, hands the tool string-backed streams and a
 * clock, and returns status and text as an Outcome. In the default clock sleepUntil() moves time
 * to a deadline, and wallNow() stamps a row and then charges its cost. csvRows() feeds the CSV
 * branch of fieldsOf(); tableRows() and errorNumber() read the output meant for persons.
 */
#include "tests/ctl/CtlRig.h"

#include "tests/support/Eventually.h"

#include <chrono>

#include <QJsonArray>
#include <QRegularExpression>
#include <QTextStream>

namespace talvex::ctltest {

SimOptions fixedUnit() {
    SimOptions o;
    o.port = 0;
    o.contacts = {true, false, true, false};
    o.analog = {-250, 40000, 0, 2'500'000, -2'500'000, 1, -1, 123456};
    // The serial number holds a comma, so CSV output has to quote it, and the name is not ASCII,
    // so a wrong encoding shows.
    o.info = {"TALVEX28", "Rev.2.10", "S1, lot 7", "HW-B", "02:00:00:00:00:28", "第二工場ユニット"};
    o.calibrationMs = 60'000;
    return o;
}

FakeClock::wall_time FakeClock::wallNow() {
    const wall_time wall{std::chrono::milliseconds(WallStartMs + msOf(t_))};
    // With costs {250, 10} row 0 costs 250 and every later row 10. `costs` must hold at least one
    // entry: size() - 1 of an empty vector wraps around and the index would run past the end.
    const std::size_t i = std::min<std::size_t>(std::size_t(rows_), costs.size() - 1);
    // Added after the stamp is taken, so the stamp marks the start of the acquisition and the cost
    // shows in the next now().
    t_ += costs[i];
    ++rows_;
    return wall;
}

bool FakeClock::sleepUntil(time_point deadline) {
    deadlinesMs.push_back(msOf(deadline));
    const int row = waits_++;
    // Runs after the deadline is recorded but before the stop check and before time moves. An
    // exception from the hook leaves through sleepUntil() into the command.
    if (beforeRow)
        beforeRow(row);
    if (row == stopBeforeRow)
        stop_ = true;
    if (stop_)
        return false;
    // A deadline already past leaves the time as it is, so the clock never runs backwards.
    if (deadline > t_)
        t_ = deadline;
    return true;
}

CtlRig::CtlRig(const SimOptions& options) : sim(options) { sim.start(); }

QStringList CtlRig::target() const {
    return {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
            QString::number(sim.port()), QStringLiteral("--timeout"), QString::number(TimeoutMs)};
}

Outcome CtlRig::run(const QStringList& args) { return run(args, clock); }

Outcome CtlRig::run(const QStringList& args, Clock& c) {
    Outcome o;
    QTextStream out(&o.out), err(&o.err);
    // target() stands before the test's own words, so a test can name another --host after its
    // command and override it. The empty environment keeps TALVEX28_HOST and TALVEX28_PORT of the
    // calling shell out of the run.
    o.status = ctl::run(QStringList{QStringLiteral("talvex28ctl")} + target() + args, control, out, err, c,
                        QProcessEnvironment());
    out.flush();
    err.flush();
    return o;
}

Outcome CtlRig::runBare(const QStringList& args, const QProcessEnvironment& env) {
    Outcome o;
    QTextStream out(&o.out), err(&o.err);
    o.status = ctl::run(QStringList{QStringLiteral("talvex28ctl")} + args, control, out, err, clock, env);
    out.flush();
    err.flush();
    return o;
}

QStringList words(const char* line) { return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

std::string show(const Outcome& o) {
    return "status " + std::to_string(o.status) + "\n--- out\n" + o.out.toStdString() + "--- err\n" +
           o.err.toStdString();
}

QList<QStringList> csvRows(const QString& text) {
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false, any = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        any = true;
        if (quoted) {
            // Two quotes inside a quoted field are one literal quote: "say ""hi""" reads as say
            // "hi". The second is skipped, or it would be taken for the closing quote.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
        } else if (c == QLatin1Char('\n')) {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            any = false;
        } else {
            field += c;
        }
    }
    // `any` is still set only when text follows the last line break, so "a,b" and "a,b\n" both
    // give one row.
    if (any) {
        row << field;
        rows << row;
    }
    return rows;
}

namespace {
QString textOf(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: return QString::number(qint64(v.toDouble()));
    case QJsonValue::String: return v.toString();
    case QJsonValue::Null: return QString();
    default: return QStringLiteral("<unexpected>");
    }
}
}  // namespace

QMap<QString, QString> fieldsOf(const QString& text) {
    QMap<QString, QString> fields;
    if (text.startsWith(QLatin1Char('{'))) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            fields[QStringLiteral("<parse error>")] = error.errorString();
            return fields;
        }
        const QJsonObject o = doc.object();
        for (auto it = o.begin(); it != o.end(); ++it) {
            // {"channel":3,"code":513} becomes code3 = 513, the same key that the CSV branch makes
            // from its channel column.
            if (it.key() == QLatin1String("channels")) {
                for (const QJsonValue& ch : it.value().toArray()) {
                    const QJsonObject c = ch.toObject();
                    const QString n = textOf(c.value(QStringLiteral("channel")));
                    for (auto jt = c.begin(); jt != c.end(); ++jt)
                        if (jt.key() != QLatin1String("channel"))
                            fields[jt.key() + n] = textOf(jt.value());
                }
            } else {
                fields[it.key()] = textOf(it.value());
            }
        }
        return fields;
    }
    const QList<QStringList> rows = csvRows(text);
    if (rows.isEmpty())
        return fields;
    const QStringList& header = rows.first();
    const qsizetype channelColumn = header.indexOf(QStringLiteral("channel"));
    for (qsizetype r = 1; r < rows.size(); ++r) {
        // Kept under a marker key instead of being indexed by the header, which would read past
        // the end of a short row. Tests look for the marker.
        if (rows[r].size() != header.size()) {
            fields[QStringLiteral("<ragged row>")] = rows[r].join(QLatin1Char(','));
            continue;
        }
        for (qsizetype c = 0; c < header.size(); ++c) {
            if (c == channelColumn)
                continue;
            fields[header[c] + (channelColumn >= 0 ? rows[r][channelColumn] : QString())] = rows[r][c];
        }
    }
    return fields;
}

QMap<QString, QStringList> tableRows(const QString& text) {
    QMap<QString, QStringList> rows;
    static const QRegularExpression gap(QStringLiteral(" {2,}"));
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QStringList cells = line.trimmed().split(gap);
        // A line that starts with a blank has no label: it goes under the empty key with all its
        // cells, as a table's column headings do.
        const QString key = line.startsWith(QLatin1Char(' ')) ? QString() : cells.takeFirst();
        rows[key] = cells;
    }
    return rows;
}

qint32 errorNumber(const QString& line) {
    static const QRegularExpression re(QStringLiteral("^エラー：'(.+)' \\((-?\\d+)\\)$"));
    const auto m = re.match(line.trimmed());
    return m.hasMatch() ? m.captured(2).toInt() : 0;
}

bool CtlRig::waitForProbe() {
    return eventually([&] { return !control.probing(); });
}

}  // namespace talvex::ctltest
