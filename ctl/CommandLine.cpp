/*
 * Turns the argument list into a Command in two passes. The first parser takes the options before
 * the command's name and stops there; the second, built from that command's own options and the
 * common ones, takes the rest. Help and version fill the reply and end the parse early, otherwise
 * address, output format and the command's arguments are checked in that order. The first failed
 * check throws UsageError through usage(), so a returned Command has passed them all.
 */
#include "ctl/CommandLine.h"

#include "core/Convert.h"
#include "core/EnvSettings.h"
#include "core/ShownText.h"
#include "ctl/ChannelNames.h"
#include "ctl/Program.h"
#include "modbus/RegisterMap.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace talvex::ctl {

namespace {

// The message in watchOptions() spells this limit out as 0.1 seconds, so the two must change
// together.
constexpr int MinIntervalMs = 100;
constexpr qint64 MaxIntervalMs = 2'147'483'647;

// Never returns, which is why callers may dereference an optional right after checking it with
// this.
[[noreturn]] void usage(const QString& message) { throw UsageError{message}; }

// ---- argument values ---------------------------------------------------------

std::optional<qint64> wholeNumber(const QString& text) {
    bool ok = false;
    // toLongLong() clears ok on overflow too, so a number too long for 64 bits gives nullopt like
    // any other bad text.
    const qint64 v = text.trimmed().toLongLong(&ok);
    return ok ? std::optional(v) : std::nullopt;
}

// A whole number from `low` to `high`; `what` names it in the messages.
qint32 boundedNumber(const QString& text, const QString& what, qint32 low, qint32 high) {
    const auto v = wholeNumber(text);
    // A value outside 32 bits is reported as no number, not as out of range: for a port,
    // 3000000000 ends here while 70000 reaches the range message below.
    if (!v || *v < std::numeric_limits<qint32>::min() || *v > std::numeric_limits<qint32>::max())
        usage(QStringLiteral("%1が数ではありません（%2）").arg(what, text));
    if (*v < low || *v > high)
        usage(QStringLiteral("%1が範囲外です（%2）：%3～%4 で指定します").arg(what, text).arg(low).arg(high));
    return qint32(*v);
}

// Seconds as a decimal, to whole milliseconds.
std::optional<qint64> millisecondsOf(const QString& text) {
    const auto s = parseDecimal(text);
    // The upper bound is tested before rounding, so llround() is not handed a huge or infinite
    // value. The callers set their own lower bounds on the rounded result: 0.0996 seconds becomes
    // 100 ms and passes as an interval.
    if (!s || !std::isfinite(*s) || *s * 1000 > double(MaxIntervalMs))
        return std::nullopt;
    return qint64(std::llround(*s * 1000));
}

// The result counts from 1, as the user types it; code that indexes an array with it subtracts 1.
int channelNumber(const QString& text, int count, const QString& what) {
    const auto v = wholeNumber(text);
    if (!v || *v < 1 || *v > count)
        usage(QStringLiteral("%1のチャンネル番号が不正です（%2）：1～%3 で指定します").arg(what, text).arg(count));
    return int(*v);
}

QString checkedHost(const QString& host) {
    // The host may come from the environment as well as from an option, so it is checked here,
    // after the choice between them.
    if (host.trimmed().isEmpty())
        usage(QStringLiteral("ホストが空です"));
    if (hasHiddenCharacters(host))
        usage(QStringLiteral("ホストに制御文字が含まれています（%1）").arg(shownText(host)));
    return host;
}

// ---- the parser's complaints -----------------------------------------------------

QString parseFailure(const QCommandLineParser& p) {
    if (!p.unknownOptionNames().isEmpty()) {
        const QString name = p.unknownOptionNames().first();
        // One-letter names are shown with one dash, longer ones with two, as the user would have
        // typed them.
        return QStringLiteral("オプションが不明です（%1%2）")
            .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
    }
    // The parser's other complaints, in the tool's language.
    static const QRegularExpression quoted(QStringLiteral("'([^']*)'"));
    // This relies on the English wording of Qt's messages and on the option's name being the first
    // quoted part. A message worded otherwise falls through to the last return, which shows it
    // whole.
    const QString text = p.errorText();
    const QString name = quoted.match(text).captured(1);
    if (text.startsWith(QLatin1String("Missing value")))
        return QStringLiteral("オプションの値がありません（%1）").arg(name);
    if (text.startsWith(QLatin1String("Unexpected value")))
        return QStringLiteral("オプションは値をとりません（%1）").arg(name);
    return QStringLiteral("オプションの指定が不正です（%1）").arg(text);
}

void parseWith(QCommandLineParser& p, const QList<OptionSpec>& options, const QStringList& arguments) {
    for (const OptionSpec& o : options)
        p.addOption(o.option());
    // parse() only reports failure, whereas process() would print its own message and exit,
    // bypassing UsageError.
    if (!p.parse(arguments))
        usage(parseFailure(p));
}

// ---- each command's arguments -----------------------------------------------------

void noArguments(const QStringList& args, const CommandSpec& c) {
    if (!args.isEmpty())
        usage(QStringLiteral("%1 は引数をとりません（%2）").arg(c.name, args.first()));
}

std::array<qint16, 4> relayCodes(const QStringList& args) {
    if (args.isEmpty() || args.size() % 2 != 0)
        usage(QStringLiteral("リレーは CH on|off の組で指定します"));
    // -1 means both "leave unchanged" and "not named yet", which is how a repeated relay is
    // noticed below. "1 on 3 off" gives {1, -1, 0, -1}.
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

qint16 channelCode(const QString& range, const QString& rate) {
    const auto rangeCode = rangeCodeOf(range);
    if (!rangeCode)
        usage(QStringLiteral("レンジが不正です（%1）：0-2.5 か pm2.5 で指定します").arg(range));
    const auto rateCode = rateCodeOf(rate);
    if (!rateCode)
        usage(QStringLiteral("レートが不正です（%1）：%2 のいずれかで指定します")
                  .arg(rate, rateNames().join(QStringLiteral("、"))));
    // The sum joins two parts that decodeChannelCode() separates again with RangeMask and
    // RateMask, so range and rate codes must not share bits.
    return qint16(*rangeCode + *rateCode);
}

std::map<int, qint16> rangeChanges(const QStringList& args) {
    std::map<int, qint16> changes;
    // The step depends on the form: "1 pm2.5 30 2 off" is read at positions 0 and 3 and ends at 5.
    // No arguments give an empty map, which Commands::range() takes as a request to read only.
    for (qsizetype i = 0; i < args.size();) {
        const int ch = channelNumber(args[i], regmap::AnalogChannels, QStringLiteral("アナログ入力"));
        if (changes.count(ch))
            usage(QStringLiteral("チャンネル %1 が二度指定されています").arg(ch));
        // "off" is looked for first because it is the shorter form: as the last pair on the line
        // it would fail the check for three arguments below.
        if (i + 1 < args.size() && args[i + 1].compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
            changes[ch] = -1;
            i += 2;
            continue;
        }
        if (i + 2 >= args.size())
            usage(QStringLiteral("チャンネル %1 のレンジとレートがありません：CH RANGE RATE か CH off で指定します")
                      .arg(ch));
        changes[ch] = channelCode(args[i + 1], args[i + 2]);
        i += 3;
    }
    return changes;
}

void formatOf(const QCommandLineParser& p, const CommandSpec& c, Command& command) {
    // takes() is asked first because the parser knows only the options this command was given, and
    // QCommandLineParser warns when asked about an undefined one.
    const auto set = [&](const OptionSpec& o) { return c.takes(o) && p.isSet(o.name()); };
    const bool json = set(opt::Json), csv = set(opt::Csv);
    if (json && csv)
        usage(QStringLiteral("--json と --csv は一緒に指定できません"));
    // watch writes CSV unless told otherwise; the others a table.
    command.format = json ? Format::Json : csv || c.cmd == Cmd::Watch ? Format::Csv : Format::Table;
    command.bom = set(opt::Bom);
    // Needs the format settled above: watch may take --bom alone since it defaults to CSV, while a
    // command that defaults to a table needs --csv with it.
    if (command.bom && command.format != Format::Csv)
        usage(QStringLiteral("--bom は CSV で書き出すときに指定します"));
}

void watchOptions(const QCommandLineParser& p, Command& command) {
    if (!p.isSet(opt::Interval.name()))
        usage(QStringLiteral("--interval で間隔（秒）を指定してください"));
    const QString intervalText = p.value(opt::Interval.name());
    const auto intervalMs = millisecondsOf(intervalText);
    // The comparison is on whole milliseconds: "0.1" gives 100 and passes, "0.05" gives 50 and is
    // refused.
    if (!intervalMs || *intervalMs < MinIntervalMs)
        usage(QStringLiteral("間隔が不正です（%1）：0.1 秒以上で指定します").arg(intervalText));
    command.intervalMs = *intervalMs;
    if (p.isSet(opt::Count.name())) {
        const QString countText = p.value(opt::Count.name());
        command.count = wholeNumber(countText);
        // A failed conversion also leaves count empty, which would look like no --count at all, so
        // it must be refused here.
        if (!command.count || *command.count < 1)
            usage(QStringLiteral("行数が不正です（%1）：1 以上で指定します").arg(countText));
    }
    command.quiet = p.isSet(opt::Quiet.name());
}

void calibrateOptions(const QCommandLineParser& p, Command& command) {
    command.wait = p.isSet(opt::Wait.name());
    // Without --max-wait the default in Command stays in force.
    if (!p.isSet(opt::MaxWait.name()))
        return;
    if (!command.wait)
        usage(QStringLiteral("--max-wait は --wait と一緒に指定します"));
    const QString text = p.value(opt::MaxWait.name());
    const auto ms = millisecondsOf(text);
    // Tested after rounding, so 0.0004 seconds, which becomes 0 ms, is refused as well.
    if (!ms || *ms <= 0)
        usage(QStringLiteral("待つ時間が不正です（%1）：0 より大きい秒数で指定します").arg(text));
    command.maxWaitMs = *ms;
}

void commandArguments(const QCommandLineParser& p, const CommandSpec& c, Command& command) {
    const QStringList args = p.positionalArguments();
    switch (c.cmd) {
    case Cmd::Read:
    case Cmd::Info: noArguments(args, c); break;
    case Cmd::Watch:
        noArguments(args, c);
        watchOptions(p, command);
        break;
    case Cmd::Relay: command.relayCodes = relayCodes(args); break;
    case Cmd::Calibrate:
        noArguments(args, c);
        calibrateOptions(p, command);
        break;
    case Cmd::Range: command.rangeChanges = rangeChanges(args); break;
    // parseCommand() answers help before it gets here; the case only completes the switch.
    case Cmd::Help: break;
    }
}

// help [COMMAND]
QString helpReply(const QStringList& args) {
    if (args.isEmpty())
        return programHelp();
    const CommandSpec* about = findCommand(args.first());
    // An extra word after a valid command name is refused too, and the message then quotes all the
    // words.
    if (!about || args.size() > 1)
        usage(QStringLiteral("コマンドが不明です（%1）").arg(args.join(QLatin1Char(' '))));
    return commandHelp(*about);
}

// Host, port and timeout: the command's options, the global ones, the
// environment, the factory setting.
void unitAddress(const QCommandLineParser& global, const QCommandLineParser& p, const QProcessEnvironment& env,
                 Command& command) {
    // The first source that has the option wins. An environment variable set to nothing counts as
    // unset, and a null `variable` means the setting has none, as for the timeout. The factory
    // values pass through the same checks as typed ones.
    auto setting = [&](const OptionSpec& o, const char* variable, const QString& fallback) {
        if (p.isSet(o.name()))
            return p.value(o.name());
        if (global.isSet(o.name()))
            return global.value(o.name());
        const QString fromEnv = variable ? env.value(QLatin1String(variable)) : QString();
        return fromEnv.isEmpty() ? fallback : fromEnv;
    };
    command.host = checkedHost(setting(opt::Host, "TALVEX28_HOST", defaults::HostIP));
    command.port = boundedNumber(setting(opt::Port, "TALVEX28_PORT", QString::number(defaults::RemotePort)),
                                 QStringLiteral("ポート"), 1, 65535);
    command.timeout = boundedNumber(setting(opt::Timeout, nullptr, QString::number(defaults::TimeOut)),
                                    QStringLiteral("タイムアウト"), 1, std::numeric_limits<qint32>::max());
}

// What follows the command's name.
void parseCommand(const CommandSpec& entry, const QStringList& rest, const QCommandLineParser& global,
                  const QProcessEnvironment& environment, Command& command) {
    command.cmd = entry.cmd;
    QCommandLineParser p;
    // The parser skips its first argument as the program's name, so one is put before the rest;
    // otherwise the command's first argument would be lost.
    parseWith(p, entry.options + commonOptions(), QStringList{QLatin1String(ProgramName)} + rest);
    // Help is answered before the address and arguments are checked, so it works with those
    // missing or wrong, whether --help stands before or after the command. Unknown options still
    // fail first.
    if (global.isSet(opt::Help.name()) || p.isSet(opt::Help.name())) {
        command.reply = commandHelp(entry);
        return;
    }
    if (entry.cmd == Cmd::Help) {
        command.reply = helpReply(p.positionalArguments());
        return;
    }
    unitAddress(global, p, environment, command);
    formatOf(p, entry, command);
    commandArguments(p, entry, command);
}

}  // namespace

Command parseCommandLine(const QStringList& arguments, const QProcessEnvironment& environment) {
    Command command;
    QCommandLineParser global;
    // Everything from the command on is the command's.
    global.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parseWith(global, globalOptions(), arguments.isEmpty() ? QStringList{QLatin1String(ProgramName)} : arguments);
    const QStringList positional = global.positionalArguments();
    if (positional.isEmpty()) {
        // The version wins when both options are given.
        if (global.isSet(opt::Version.name()))
            command.reply = versionLine() + QLatin1Char('\n');
        else if (global.isSet(opt::Help.name()))
            command.reply = programHelp();
        else
            usage(QStringLiteral("コマンドを指定してください"));
        return command;
    }
    const CommandSpec* entry = findCommand(positional.first());
    if (!entry)
        usage(QStringLiteral("コマンドが不明です（%1）").arg(positional.first()));
    try {
        parseCommand(*entry, positional.mid(1), global, environment, command);
    } catch (UsageError& e) {
        // Caught by reference and rethrown with a bare throw, so the caller receives this same
        // object with the command filled in. Errors thrown before the command is known keep
        // nullptr.
        e.command = entry;  // its help, not the program's
        throw;
    }
    return command;
}

}  // namespace talvex::ctl
