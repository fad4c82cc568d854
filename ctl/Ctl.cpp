#include "ctl/Ctl.h"

#include "core/ChannelCodes.h"
#include "core/Convert.h"
#include "core/EnvSettings.h"
#include "core/UnitError.h"
#include "ctl/Reading.h"
#include "ctl/WatchClock.h"
#include "device/ModbusUnitControl.h"
#include "device/RegisterMap.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

namespace talvex::ctl {

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// What the window shows when the unit does not answer -1.
const QString BusyText = QStringLiteral("busy");

constexpr int MinIntervalMs = 100;
constexpr qint64 MaxIntervalMs = 2'147'483'647;
constexpr int CalibrationPollMs = 100;
constexpr double DefaultMaxWaitS = 30;

struct UsageError {
    QString message;
};

[[noreturn]] void usage(const QString& message) { throw UsageError{message}; }

// ---- options and help texts ------------------------------------------------

struct OptionSpec {
    QStringList names;
    QString valueName;  // empty: a switch
    QString description;

    QCommandLineOption option() const {
        return valueName.isEmpty() ? QCommandLineOption(names, description)
                                   : QCommandLineOption(names, description, valueName);
    }
    QString flags() const {
        QStringList shown;
        for (const QString& n : names)
            shown << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
        QString text = shown.join(QStringLiteral(", "));
        if (!valueName.isEmpty())
            text += QStringLiteral(" <") + valueName + QLatin1Char('>');
        return text;
    }
};

const OptionSpec HostOpt{{QStringLiteral("host")}, QStringLiteral("H"),
                         QStringLiteral("ユニットのホスト（既定 %1、環境変数 TALVEX28_HOST）").arg(defaults::HostIP)};
const OptionSpec PortOpt{{QStringLiteral("port")}, QStringLiteral("P"),
                         QStringLiteral("ユニットのポート（既定 %1、環境変数 TALVEX28_PORT）").arg(defaults::RemotePort)};
const OptionSpec TimeoutOpt{{QStringLiteral("timeout")}, QStringLiteral("MS"),
                            QStringLiteral("応答を待つ時間、ミリ秒（既定 %1）").arg(defaults::TimeOut)};
const OptionSpec HelpOpt{{QStringLiteral("h"), QStringLiteral("help")}, {}, QStringLiteral("この説明を表示します")};
const OptionSpec VersionOpt{{QStringLiteral("version")}, {}, QStringLiteral("版数を表示します")};
const OptionSpec JsonOpt{{QStringLiteral("json")}, {}, QStringLiteral("JSON のオブジェクト一つで書き出します")};
const OptionSpec CsvOpt{{QStringLiteral("csv")}, {}, QStringLiteral("CSV（見出しと値）で書き出します")};
const OptionSpec IntervalOpt{{QStringLiteral("interval")}, QStringLiteral("S"),
                             QStringLiteral("読み取りの間隔、秒（0.1 以上、小数可）")};
const OptionSpec CountOpt{{QStringLiteral("count")}, QStringLiteral("N"),
                          QStringLiteral("N 行書いたら終わります（既定 止めるまで）")};
const OptionSpec WaitOpt{{QStringLiteral("wait")}, {}, QStringLiteral("校正が終わるまで待ち、かかった時間を表示します")};
const OptionSpec MaxWaitOpt{{QStringLiteral("max-wait")}, QStringLiteral("S"),
                            QStringLiteral("--wait で待つ最長の時間、秒（既定 30）")};

const QList<OptionSpec> CommonOpts = {HostOpt, PortOpt, TimeoutOpt, HelpOpt};

enum class Cmd { Read, Watch, Relay, Calibrate, Range, Info, Help };

struct CommandSpec {
    Cmd cmd;
    QString name;
    QString synopsis;  // after the program name
    QString summary;
    QString description;
    QList<OptionSpec> options;
};

const QString ExitText = QStringLiteral(
    "終了ステータス:\n"
    "  0  完了\n"
    "  1  ユニットが失敗または拒否した（エラーの文と番号を標準エラーに、画面と同じ形で）\n"
    "  2  使い方の誤り\n"
    "  3  ユニットが使用中（busy）\n");

const QList<CommandSpec>& commands() {
    static const QList<CommandSpec> list = {
        {Cmd::Read, QStringLiteral("read"), QStringLiteral("read [--json | --csv]"),
         QStringLiteral("状態を一度読み取ります"),
         QStringLiteral("識別情報（機種名、ファームウェア版、ユニット名）、アナログ入力 8 点（µV）、\n"
                        "接点入力 4 点、リレー出力 4 点を一度読み取ります。既定は人が読む表、\n"
                        "--json はオブジェクト一つ、--csv は見出しと 1 行です（接点とリレーは 1/0）。\n"
                        "アナログ値が用意できていない（A/D 校正中など）ときは値を空にし、\n"
                        "status を busy として終了ステータス 3 で終わります。\n"),
         {JsonOpt, CsvOpt}},
        {Cmd::Watch, QStringLiteral("watch"), QStringLiteral("watch --interval S [--count N]"),
         QStringLiteral("一定の間隔で読み取り、CSV で書き出します"),
         QStringLiteral("S 秒ごとに状態を読み取り、CSV で 1 行ずつ書き出します。見出しは最初に一度。\n"
                        "列は time（現地時刻、ISO 8601、ミリ秒と UTC からの差付き）、ain1～ain8\n"
                        "（µV）、di1～di4、relay1～relay4（1/0）、status（ok、busy、error）、\n"
                        "error（エラーの文と番号）です。\n"
                        "最初の行はすぐに、あとは時計どおりずれない周期で読みます。読み取りが\n"
                        "周期より長引いたときは、間に合わなかった回をまとめて一度すぐに読み、\n"
                        "追いかけません。失敗した読み取りは値を空にした行になり、監視は続きます。\n"
                        "Ctrl-C（SIGINT）か SIGTERM で、書き終えた行までで終わります\n"
                        "（終了ステータス 0）。\n"),
         {IntervalOpt, CountOpt}},
        {Cmd::Relay, QStringLiteral("relay"), QStringLiteral("relay CH on|off [CH on|off ...] [--json | --csv]"),
         QStringLiteral("リレー出力を切り替えます"),
         QStringLiteral("リレー出力 CH（1～4）を on（入）または off（切）にします。いくつ指定しても\n"
                        "一度のリレー指令で送り、指定しないリレーはそのままです。そのあと読み戻した\n"
                        "4 点のリレー出力を表示します。\n"),
         {JsonOpt, CsvOpt}},
        {Cmd::Calibrate, QStringLiteral("calibrate"), QStringLiteral("calibrate [--wait [--max-wait S]]"),
         QStringLiteral("A/D 校正を開始します"),
         QStringLiteral("ユニットの A/D 校正を開始します。--wait では、ユニットが校正を終えたと\n"
                        "知らせる（アナログ値がまた用意できる）まで待ち、かかった時間を表示します。\n"
                        "ユニットが使用中のとき、また --max-wait 秒のうちに終わらなかったときは\n"
                        "終了ステータス 3 です。\n"),
         {WaitOpt, MaxWaitOpt}},
        {Cmd::Range, QStringLiteral("range"),
         QStringLiteral("range [CH RANGE RATE | CH off] ... [--json | --csv]"),
         QStringLiteral("アナログ入力のレンジとレートを設定・表示します"),
         QStringLiteral("アナログ入力 CH（1～8）のレンジとレートを設定します。RANGE は 0-2.5\n"
                        "（０～＋２．５Ｖ）か pm2.5（－２．５～＋２．５Ｖ）、RATE は 1.88、3.76、7.51、\n"
                        "15.0、30.0、61.6、84.5、101.1 のいずれか（Hz、設定画面の名前）、off はその\n"
                        "チャンネルを計測しない設定です。指定しないチャンネルはユニットの今の設定を\n"
                        "読んでそのまま送るので変わりません。そのあと読み戻した 8 チャンネルの設定を\n"
                        "表示します。引数がなければ今の設定を表示するだけです。\n"),
         {JsonOpt, CsvOpt}},
        {Cmd::Info, QStringLiteral("info"), QStringLiteral("info [--json | --csv]"),
         QStringLiteral("ユニットの識別情報を表示します"),
         QStringLiteral("ユニットの識別情報 6 項目（機種名、ファームウェア版、シリアル番号、\n"
                        "ハードウェア版、MAC アドレス、ユニット名）を表示します。\n"),
         {JsonOpt, CsvOpt}},
        {Cmd::Help, QStringLiteral("help"), QStringLiteral("help [COMMAND]"), QStringLiteral("コマンドの説明を表示します"),
         QStringLiteral("プログラムまたはコマンド COMMAND の説明を表示します。\n"), {}},
    };
    return list;
}

const CommandSpec* findCommand(const QString& name) {
    for (const CommandSpec& c : commands())
        if (c.name == name)
            return &c;
    return nullptr;
}

QString optionLines(const QList<OptionSpec>& opts) {
    int width = 0;
    for (const OptionSpec& o : opts)
        width = std::max(width, displayWidth(o.flags()));
    QString out;
    for (const OptionSpec& o : opts)
        out += QStringLiteral("  ") + padded(o.flags(), width) + QStringLiteral("  ") + o.description +
               QLatin1Char('\n');
    return out;
}

QString programHelp() {
    QString out = QStringLiteral("使い方: %1 [--host H] [--port P] [--timeout MS] COMMAND ...\n\n"
                                 "TALVEX28 リモート I/O ユニットをコマンドラインから扱います。\n\n"
                                 "コマンド:\n")
                      .arg(QLatin1String(ProgramName));
    int width = 0;
    for (const CommandSpec& c : commands())
        width = std::max(width, displayWidth(c.name));
    for (const CommandSpec& c : commands())
        out += QStringLiteral("  ") + padded(c.name, width) + QStringLiteral("  ") + c.summary + QLatin1Char('\n');
    out += QStringLiteral("\nオプション:\n") + optionLines({HostOpt, PortOpt, TimeoutOpt, HelpOpt, VersionOpt});
    out += QStringLiteral("\n") + ExitText;
    out += QStringLiteral("\n各コマンドの説明: %1 COMMAND --help\n").arg(QLatin1String(ProgramName));
    return out;
}

QString commandHelp(const CommandSpec& c) {
    QString out = QStringLiteral("使い方: %1 [オプション] %2\n\n")
                      .arg(QLatin1String(ProgramName), c.synopsis);
    out += c.description;
    out += QStringLiteral("\nオプション:\n") + optionLines(c.options + CommonOpts);
    out += QStringLiteral("\n") + ExitText;
    return out;
}

// ---- argument values ---------------------------------------------------------

std::optional<qint64> wholeNumber(const QString& text) {
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    return ok ? std::optional(v) : std::nullopt;
}

qint32 int32Value(const QString& text, const QString& what) {
    const auto v = wholeNumber(text);
    if (!v || *v < std::numeric_limits<qint32>::min() || *v > std::numeric_limits<qint32>::max())
        usage(QStringLiteral("%1が数ではありません（%2）").arg(what, text));
    return qint32(*v);
}

// Seconds as a decimal, to whole milliseconds.
std::optional<qint64> millisecondsOf(const QString& text) {
    const auto s = parseDecimal(text);
    if (!s || !std::isfinite(*s) || *s * 1000 > double(MaxIntervalMs))
        return std::nullopt;
    return qint64(std::llround(*s * 1000));
}

int channelNumber(const QString& text, int count, const QString& what) {
    const auto v = wholeNumber(text);
    if (!v || *v < 1 || *v > count)
        usage(QStringLiteral("%1のチャンネル番号が不正です（%2）：1～%3 で指定します").arg(what, text).arg(count));
    return int(*v);
}

// The dialog's name of a rate without its unit, in half-width: "1.88".
QString rateName(const channelcodes::Item& item) {
    QString t = QString::fromUtf16(item.text).normalized(QString::NormalizationForm_KC);
    if (t.endsWith(QStringLiteral("Hz")))
        t.chop(2);
    return t;
}

struct RangeName {
    int code;
    const char* name;
};
constexpr RangeName RangeNames[] = {{0, "0-2.5"}, {1, "pm2.5"}};

int rangeCode(const QString& text) {
    for (const RangeName& r : RangeNames)
        if (text.compare(QLatin1String(r.name), Qt::CaseInsensitive) == 0)
            return r.code;
    usage(QStringLiteral("レンジが不正です（%1）：0-2.5 か pm2.5 で指定します").arg(text));
}

int rateCode(const QString& text) {
    QString t = text.normalized(QString::NormalizationForm_KC).trimmed();
    if (t.endsWith(QStringLiteral("hz"), Qt::CaseInsensitive))
        t.chop(2);
    if (const auto hz = parseDecimal(t))
        for (const channelcodes::Item& item : channelcodes::Rates)
            if (std::abs(rateName(item).toDouble() - *hz) < 1e-9)
                return item.code;
    QStringList names;
    for (const channelcodes::Item& item : channelcodes::Rates)
        names << rateName(item);
    usage(QStringLiteral("レートが不正です（%1）：%2 のいずれかで指定します").arg(text, names.join(QStringLiteral("、"))));
}

// ---- decoding channel codes ----------------------------------------------------

struct Decoded {
    bool measured = false;
    bool known = false;
    const channelcodes::Item* range = nullptr;
    const channelcodes::Item* rate = nullptr;
    const char* rangeName = nullptr;
};

Decoded decode(qint16 code) {
    Decoded d;
    if (code == -1) {
        d.known = true;
        return d;
    }
    d.measured = true;
    if (!regmap::isValidChannelCode(code))
        return d;
    for (const channelcodes::Item& item : channelcodes::Ranges)
        if (item.code == (code & channelcodes::RangeMask))
            d.range = &item;
    for (const channelcodes::Item& item : channelcodes::Rates)
        if (item.code == (code & channelcodes::RateMask))
            d.rate = &item;
    for (const RangeName& r : RangeNames)
        if (r.code == (code & channelcodes::RangeMask))
            d.rangeName = r.name;
    d.known = d.range && d.rate && d.rangeName;
    return d;
}

// ---- the commands ----------------------------------------------------------------

enum class Format { Table, Json, Csv };

QString jsonLine(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

QString onOff(bool on) { return on ? QStringLiteral("ON") : QStringLiteral("OFF"); }

QStringList channelHeads(int count) {
    QStringList heads{QString()};
    for (int i = 1; i <= count; ++i)
        heads << QStringLiteral("Ch.%1").arg(i);
    return heads;
}

const QStringList InfoKeys = {QStringLiteral("model"),  QStringLiteral("firmware"), QStringLiteral("serial"),
                              QStringLiteral("hardware"), QStringLiteral("mac"),     QStringLiteral("name")};
const QStringList InfoLabels = {QStringLiteral("機種名"),       QStringLiteral("ファームウェア版"),
                                QStringLiteral("シリアル番号"), QStringLiteral("ハードウェア版"),
                                QStringLiteral("MACアドレス"),  QStringLiteral("ユニット名")};

class Runner {
public:
    Runner(ModbusUnitControl& unit, QTextStream& out, QTextStream& err, WatchClock& clock)
        : unit_(unit), out_(out), err_(err), clock_(clock) {}

    int read(Format format);
    int watch(qint64 intervalMs, std::optional<qint64> count);
    int relay(const std::array<qint16, 4>& codes, Format format);
    int calibrate(bool wait, qint64 maxWaitMs);
    int range(const std::map<int, qint16>& changes, Format format);
    int info(Format format);

private:
    void printRelays(const std::array<bool, 4>& relays, Format format);
    void printCodes(const std::array<qint16, 8>& codes, Format format);
    int busy() {
        err_ << BusyText << '\n';
        return ExitBusy;
    }

    ModbusUnitControl& unit_;
    QTextStream& out_;
    QTextStream& err_;
    WatchClock& clock_;
};

int Runner::read(Format format) {
    const Reading r = acquire(unit_);
    const QStringList values = valueFields(r);
    switch (format) {
    case Format::Csv:
        out_ << csvLine(QStringList{QStringLiteral("model"), QStringLiteral("firmware"), QStringLiteral("name")} +
                        valueColumns() + QStringList{QStringLiteral("status")})
             << '\n'
             << csvLine(QStringList{r.model, r.firmware, r.name} + values + QStringList{statusOf(r)}) << '\n';
        break;
    case Format::Json: {
        QJsonObject o{{QStringLiteral("model"), r.model},
                      {QStringLiteral("firmware"), r.firmware},
                      {QStringLiteral("name"), r.name},
                      {QStringLiteral("status"), statusOf(r)}};
        for (int i = 0; i < 8; ++i)
            o.insert(QStringLiteral("ain%1").arg(i + 1),
                     r.analogReady ? QJsonValue(qint64(r.analog[std::size_t(i)])) : QJsonValue());
        for (int i = 0; i < 4; ++i) {
            o.insert(QStringLiteral("di%1").arg(i + 1), r.contacts[std::size_t(i)]);
            o.insert(QStringLiteral("relay%1").arg(i + 1), r.relays[std::size_t(i)]);
        }
        out_ << jsonLine(o) << '\n';
        break;
    }
    case Format::Table: {
        out_ << table({{InfoLabels[0], r.model}, {InfoLabels[1], r.firmware}, {InfoLabels[5], r.name}}, false)
             << '\n';
        QStringList ain{QStringLiteral("アナログ入力(µV)")}, di{QStringLiteral("接点入力")},
            relay{QStringLiteral("リレー出力")};
        ain << values.mid(0, 8);
        for (int i = 0; i < 4; ++i) {
            di << onOff(r.contacts[std::size_t(i)]);
            relay << onOff(r.relays[std::size_t(i)]);
        }
        out_ << table({channelHeads(8), ain, di, relay});
        break;
    }
    }
    out_.flush();
    return r.analogReady ? ExitDone : busy();
}

int Runner::watch(qint64 intervalMs, std::optional<qint64> count) {
    clock_.catchStopSignals();
    const int columns = int(valueColumns().size());
    out_ << csvLine(QStringList{QStringLiteral("time")} + valueColumns() +
                    QStringList{QStringLiteral("status"), QStringLiteral("error")})
         << '\n';
    out_.flush();

    // Ticks lie on a grid from the start, so the period does not drift with
    // the time the acquisitions take. One that falls due while an
    // acquisition still runs comes at once when it ends; the others missed
    // meanwhile are not made up.
    const Ms period(intervalMs);
    const auto start = clock_.now();
    qint64 tick = 0;
    TimestampFormatter timestamp;
    for (qint64 rows = 0; !count || rows < *count; ++rows) {
        if (!clock_.sleepUntil(start + tick * period))
            break;
        QString line = timestamp(clock_.wallNow());
        line.reserve(256);
        try {
            const Reading r = acquire(unit_);
            appendValueFields(line, r);
            line += QLatin1Char(',') + statusOf(r) + QLatin1Char(',');
        } catch (const UnitError& e) {
            line += QString(columns, QLatin1Char(',')) + QStringLiteral(",error,") +
                    csvField(errorLine(e.number(), e.description()));
        }
        line += QLatin1Char('\n');
        out_ << line;
        out_.flush();

        ++tick;
        const auto now = clock_.now();
        if (start + tick * period < now)
            tick = (now - start) / period;
    }
    return ExitDone;
}

void Runner::printRelays(const std::array<bool, 4>& relays, Format format) {
    QStringList names, fields, cells{QStringLiteral("リレー出力")};
    QJsonObject o;
    for (int i = 0; i < 4; ++i) {
        const bool on = relays[std::size_t(i)];
        names << QStringLiteral("relay%1").arg(i + 1);
        fields << QString(on ? QLatin1Char('1') : QLatin1Char('0'));
        cells << onOff(on);
        o.insert(names.last(), on);
    }
    switch (format) {
    case Format::Csv: out_ << csvLine(names) << '\n' << csvLine(fields) << '\n'; break;
    case Format::Json: out_ << jsonLine(o) << '\n'; break;
    case Format::Table: out_ << table({channelHeads(4), cells}); break;
    }
    out_.flush();
}

int Runner::relay(const std::array<qint16, 4>& codes, Format format) {
    // Like the window, the relays are read back even when the command
    // failed: a partial failure may have switched some.
    bool failed = false;
    try {
        unit_.SetBo(codes[0], codes[1], codes[2], codes[3]);
    } catch (const UnitError& e) {
        failed = true;
        err_ << errorLine(e.number(), e.description()) << '\n';
    }
    std::array<bool, 4> relays{};
    for (qint16 i = 0; i <= 3; ++i)
        relays[std::size_t(i)] = toInt16(unit_.BoVal(i)) == 1;
    printRelays(relays, format);
    return failed ? ExitFailed : ExitDone;
}

int Runner::calibrate(bool wait, qint64 maxWaitMs) {
    const auto begun = clock_.now();
    if (toInt32(unit_.Calibrate()) != -1)
        return busy();
    if (!wait) {
        out_ << QStringLiteral("A/D校正を開始しました") << '\n';
        out_.flush();
        return ExitDone;
    }
    // The unit reports the calibration over by having analog values again.
    for (qint64 k = 1;; ++k) {
        const auto due = begun + k * Ms(CalibrationPollMs);
        if (due - begun > Ms(maxWaitMs) || !clock_.sleepUntil(due))
            break;
        unit_.GetBin();
        if (toInt32(unit_.GetAin()) == -1) {
            const double s = std::chrono::duration<double>(clock_.now() - begun).count();
            out_ << QStringLiteral("A/D校正が終わりました（%1 秒）").arg(QString::number(s, 'f', 1)) << '\n';
            out_.flush();
            return ExitDone;
        }
    }
    err_ << QStringLiteral("A/D校正が %1 秒のうちに終わりませんでした")
                .arg(QString::number(double(maxWaitMs) / 1000, 'g', 10))
         << '\n';
    return ExitBusy;
}

void Runner::printCodes(const std::array<qint16, 8>& codes, Format format) {
    QList<QStringList> rows{{QString(), QStringLiteral("レンジ"), QStringLiteral("レート")}};
    QStringList csv{csvLine({QStringLiteral("channel"), QStringLiteral("code"), QStringLiteral("range"),
                             QStringLiteral("rate")})};
    QJsonArray channels;
    for (int i = 0; i < 8; ++i) {
        const qint16 code = codes[std::size_t(i)];
        const Decoded d = decode(code);
        QString range, rate;
        QJsonObject o{{QStringLiteral("channel"), i + 1}, {QStringLiteral("code"), code}};
        QStringList row{QStringLiteral("Ch.%1").arg(i + 1)};
        if (!d.measured) {
            range = QStringLiteral("off");
            row << QStringLiteral("計測しない");
            o.insert(QStringLiteral("range"), range);
            o.insert(QStringLiteral("rate"), QJsonValue());
        } else if (!d.known) {
            row << QStringLiteral("不明な設定（%1）").arg(code);
            o.insert(QStringLiteral("range"), QJsonValue());
            o.insert(QStringLiteral("rate"), QJsonValue());
        } else {
            range = QLatin1String(d.rangeName);
            rate = rateName(*d.rate);
            row << QString::fromUtf16(d.range->text) << QString::fromUtf16(d.rate->text);
            o.insert(QStringLiteral("range"), range);
            o.insert(QStringLiteral("rate"), rate);
        }
        rows << row;
        csv << csvLine({QString::number(i + 1), QString::number(code), range, rate});
        channels.append(o);
    }
    switch (format) {
    case Format::Csv: out_ << csv.join(QLatin1Char('\n')) << '\n'; break;
    case Format::Json: out_ << jsonLine(QJsonObject{{QStringLiteral("channels"), channels}}) << '\n'; break;
    case Format::Table: out_ << table(rows, false); break;
    }
    out_.flush();
}

int Runner::range(const std::map<int, qint16>& changes, Format format) {
    std::array<qint16, 8> codes = unit_.readChannelCodes();
    if (!changes.empty()) {
        for (const auto& [ch, code] : changes)
            codes[std::size_t(ch - 1)] = code;
        if (toInt32(unit_.SetAinRange(codes)) != -1)
            return busy();
        codes = unit_.readChannelCodes();
    }
    printCodes(codes, format);
    return ExitDone;
}

int Runner::info(Format format) {
    const std::array<QString, 6> texts = unit_.readMachineInfo();
    QStringList fields(texts.begin(), texts.end());
    switch (format) {
    case Format::Csv: out_ << csvLine(InfoKeys) << '\n' << csvLine(fields) << '\n'; break;
    case Format::Json: {
        QJsonObject o;
        for (int i = 0; i < 6; ++i)
            o.insert(InfoKeys[i], fields[i]);
        out_ << jsonLine(o) << '\n';
        break;
    }
    case Format::Table: {
        QList<QStringList> rows;
        for (int i = 0; i < 6; ++i)
            rows << QStringList{InfoLabels[i], fields[i]};
        out_ << table(rows, false);
        break;
    }
    }
    out_.flush();
    return ExitDone;
}

// ---- parsing a command line --------------------------------------------------------

QString parseFailure(const QCommandLineParser& p) {
    if (!p.unknownOptionNames().isEmpty()) {
        const QString name = p.unknownOptionNames().first();
        return QStringLiteral("オプションが不明です（%1%2）")
            .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
    }
    // The parser's other complaints, in the tool's language.
    static const QRegularExpression quoted(QStringLiteral("'([^']*)'"));
    const QString text = p.errorText();
    const QString name = quoted.match(text).captured(1);
    if (text.startsWith(QLatin1String("Missing value")))
        return QStringLiteral("オプションの値がありません（%1）").arg(name);
    if (text.startsWith(QLatin1String("Unexpected value")))
        return QStringLiteral("オプションは値をとりません（%1）").arg(name);
    return QStringLiteral("オプションの指定が不正です（%1）").arg(text);
}

bool takes(const CommandSpec& c, const OptionSpec& o) {
    return std::any_of(c.options.begin(), c.options.end(), [&](const OptionSpec& x) { return x.names == o.names; });
}

Format formatOf(const QCommandLineParser& p, const CommandSpec& c) {
    const bool json = takes(c, JsonOpt) && p.isSet(JsonOpt.names.first());
    const bool csv = takes(c, CsvOpt) && p.isSet(CsvOpt.names.first());
    if (json && csv)
        usage(QStringLiteral("--json と --csv は一緒に指定できません"));
    return json ? Format::Json : csv ? Format::Csv : Format::Table;
}

void noArguments(const QStringList& args, const CommandSpec& c) {
    if (!args.isEmpty())
        usage(QStringLiteral("%1 は引数をとりません（%2）").arg(c.name, args.first()));
}

std::array<qint16, 4> relayCodes(const QStringList& args) {
    if (args.isEmpty() || args.size() % 2 != 0)
        usage(QStringLiteral("リレーは CH on|off の組で指定します"));
    std::array<qint16, 4> codes{-1, -1, -1, -1};
    for (qsizetype i = 0; i < args.size(); i += 2) {
        const int ch = channelNumber(args[i], regmap::RelayChannels, QStringLiteral("リレー"));
        const QString state = args[i + 1].toLower();
        if (state != QLatin1String("on") && state != QLatin1String("off"))
            usage(QStringLiteral("リレーの状態が不正です（%1）：on か off で指定します").arg(args[i + 1]));
        if (codes[std::size_t(ch - 1)] != -1)
            usage(QStringLiteral("リレー %1 が二度指定されています").arg(ch));
        codes[std::size_t(ch - 1)] = state == QLatin1String("on") ? 1 : 0;
    }
    return codes;
}

std::map<int, qint16> rangeChanges(const QStringList& args) {
    std::map<int, qint16> changes;
    for (qsizetype i = 0; i < args.size();) {
        const int ch = channelNumber(args[i], regmap::AnalogChannels, QStringLiteral("アナログ入力"));
        if (changes.count(ch))
            usage(QStringLiteral("チャンネル %1 が二度指定されています").arg(ch));
        if (i + 1 < args.size() && args[i + 1].compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
            changes[ch] = -1;
            i += 2;
            continue;
        }
        if (i + 2 >= args.size())
            usage(QStringLiteral("チャンネル %1 のレンジとレートがありません：CH RANGE RATE か CH off で指定します")
                      .arg(ch));
        changes[ch] = qint16(rangeCode(args[i + 1]) + rateCode(args[i + 2]));
        i += 3;
    }
    return changes;
}

}  // namespace

QString versionLine() { return QLatin1String(ProgramName) + QLatin1Char(' ') + QStringLiteral(TALVEX_CTL_VERSION); }

int run(const QStringList& arguments, ModbusUnitControl& unit, QTextStream& out, QTextStream& err,
        WatchClock& clock, const QProcessEnvironment& environment) {
    const CommandSpec* command = nullptr;
    try {
        QCommandLineParser global;
        // Everything from the command on is the command's.
        global.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
        for (const OptionSpec& o : {HostOpt, PortOpt, TimeoutOpt, HelpOpt, VersionOpt})
            global.addOption(o.option());
        if (!global.parse(arguments.isEmpty() ? QStringList{QLatin1String(ProgramName)} : arguments))
            usage(parseFailure(global));
        const QStringList positional = global.positionalArguments();
        if (positional.isEmpty()) {
            if (global.isSet(QStringLiteral("version"))) {
                out << versionLine() << '\n';
                return ExitDone;
            }
            if (global.isSet(QStringLiteral("help"))) {
                out << programHelp();
                return ExitDone;
            }
            usage(QStringLiteral("コマンドを指定してください"));
        }
        command = findCommand(positional.first());
        if (!command)
            usage(QStringLiteral("コマンドが不明です（%1）").arg(positional.first()));

        QCommandLineParser p;
        for (const OptionSpec& o : command->options + CommonOpts)
            p.addOption(o.option());
        if (!p.parse(QStringList{QLatin1String(ProgramName)} + positional.mid(1)))
            usage(parseFailure(p));
        const QStringList args = p.positionalArguments();
        if (global.isSet(QStringLiteral("help")) || p.isSet(QStringLiteral("help"))) {
            out << commandHelp(*command);
            return ExitDone;
        }
        if (command->cmd == Cmd::Help) {
            if (args.isEmpty()) {
                out << programHelp();
                return ExitDone;
            }
            const CommandSpec* about = findCommand(args.first());
            if (!about || args.size() > 1)
                usage(QStringLiteral("コマンドが不明です（%1）").arg(args.join(QLatin1Char(' '))));
            out << commandHelp(*about);
            return ExitDone;
        }

        // The unit's address: options (after the command or before it), then
        // the environment, then the factory setting.
        auto setting = [&](const OptionSpec& o, const char* variable, const QString& fallback) {
            const QString& name = o.names.first();
            if (p.isSet(name))
                return p.value(name);
            if (global.isSet(name))
                return global.value(name);
            const QString fromEnv = variable ? environment.value(QLatin1String(variable)) : QString();
            return fromEnv.isEmpty() ? fallback : fromEnv;
        };
        const QString host = setting(HostOpt, "TALVEX28_HOST", defaults::HostIP);
        const qint32 port =
            int32Value(setting(PortOpt, "TALVEX28_PORT", QString::number(defaults::RemotePort)), QStringLiteral("ポート"));
        const qint32 timeout =
            int32Value(setting(TimeoutOpt, nullptr, QString::number(defaults::TimeOut)), QStringLiteral("タイムアウト"));

        const Format format = formatOf(p, *command);
        Runner runner(unit, out, err, clock);
        std::function<int()> action;
        switch (command->cmd) {
        case Cmd::Read:
            noArguments(args, *command);
            action = [&] { return runner.read(format); };
            break;
        case Cmd::Info:
            noArguments(args, *command);
            action = [&] { return runner.info(format); };
            break;
        case Cmd::Watch: {
            noArguments(args, *command);
            if (!p.isSet(QStringLiteral("interval")))
                usage(QStringLiteral("--interval で間隔（秒）を指定してください"));
            const QString intervalText = p.value(QStringLiteral("interval"));
            const auto intervalMs = millisecondsOf(intervalText);
            if (!intervalMs || *intervalMs < MinIntervalMs)
                usage(QStringLiteral("間隔が不正です（%1）：0.1 秒以上で指定します").arg(intervalText));
            std::optional<qint64> count;
            if (p.isSet(QStringLiteral("count"))) {
                const QString countText = p.value(QStringLiteral("count"));
                count = wholeNumber(countText);
                if (!count || *count < 1)
                    usage(QStringLiteral("行数が不正です（%1）：1 以上で指定します").arg(countText));
            }
            action = [&, ms = *intervalMs, count] { return runner.watch(ms, count); };
            break;
        }
        case Cmd::Relay: {
            const auto codes = relayCodes(args);
            action = [&, codes] { return runner.relay(codes, format); };
            break;
        }
        case Cmd::Calibrate: {
            noArguments(args, *command);
            const bool wait = p.isSet(QStringLiteral("wait"));
            qint64 maxWaitMs = qint64(DefaultMaxWaitS * 1000);
            if (p.isSet(QStringLiteral("max-wait"))) {
                if (!wait)
                    usage(QStringLiteral("--max-wait は --wait と一緒に指定します"));
                const QString text = p.value(QStringLiteral("max-wait"));
                const auto ms = millisecondsOf(text);
                if (!ms || *ms <= 0)
                    usage(QStringLiteral("待つ時間が不正です（%1）：0 より大きい秒数で指定します").arg(text));
                maxWaitMs = *ms;
            }
            action = [&, wait, maxWaitMs] { return runner.calibrate(wait, maxWaitMs); };
            break;
        }
        case Cmd::Range: {
            const auto changes = rangeChanges(args);
            action = [&, changes] { return runner.range(changes, format); };
            break;
        }
        case Cmd::Help: break;
        }

        unit.setRemoteHost(host);
        unit.setRemotePort(port);
        unit.setTimeOut(timeout);
        try {
            const int status = action();
            out.flush();
            err.flush();
            return status;
        } catch (const UnitError& e) {
            out.flush();
            err << errorLine(e.number(), e.description()) << '\n';
            err.flush();
            return ExitFailed;
        }
    } catch (const UsageError& e) {
        err << QLatin1String(ProgramName) << ": " << e.message << '\n';
        if (command)
            err << QStringLiteral("使い方: %1 %2 --help").arg(QLatin1String(ProgramName), command->name) << '\n';
        else
            err << QStringLiteral("使い方: %1 --help").arg(QLatin1String(ProgramName)) << '\n';
        err.flush();
        return ExitUsage;
    }
}

}  // namespace talvex::ctl
