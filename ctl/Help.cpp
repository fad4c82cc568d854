/*
 * Holds the options and commands as data and builds the help texts from it. The opt constants are
 * copied into the option lists and into each CommandSpec, and programHelp() and commandHelp() lay
 * those lists out in columns. An option added to a command's list therefore turns up in that
 * command's help without further work, but its synopsis and description are separate texts that
 * need the same change by hand.
 */
#include "ctl/Help.h"

#include "core/EnvSettings.h"
#include "ctl/Program.h"
#include "ctl/Writers.h"

#include <algorithm>

namespace talvex::ctl {

// The value name decides the kind: without one Qt makes a switch, with one an option that needs a
// value. All the spellings go in together, so "h" and "help" are one option.
QCommandLineOption OptionSpec::option() const {
    return valueName.isEmpty() ? QCommandLineOption(names, description)
                               : QCommandLineOption(names, description, valueName);
}

// A one-letter name gets one dash and a longer one two, in the order of names. Help's names "h"
// and "help" give "-h, --help"; Host with the value name "H" gives "--host <H>".
QString OptionSpec::flags() const {
    QStringList shown;
    for (const QString& n : names)
        shown << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
    QString text = shown.join(QStringLiteral(", "));
    if (!valueName.isEmpty())
        text += QStringLiteral(" <") + valueName + QLatin1Char('>');
    return text;
}

namespace opt {
// The defaults are put into the descriptions from the defaults constants, so the help follows when
// one of those changes. The 30 seconds in MaxWait's text are plain text and do not.
const OptionSpec Host{{QStringLiteral("host")}, QStringLiteral("H"),
                      QStringLiteral("ユニットのホスト（既定 %1、環境変数 TALVEX28_HOST）").arg(defaults::HostIP)};
const OptionSpec Port{{QStringLiteral("port")}, QStringLiteral("P"),
                      QStringLiteral("ユニットのポート、1～65535（既定 %1、環境変数 TALVEX28_PORT）")
                          .arg(defaults::RemotePort)};
const OptionSpec Timeout{{QStringLiteral("timeout")}, QStringLiteral("MS"),
                         QStringLiteral("応答を待つ時間、1 以上のミリ秒（既定 %1）").arg(defaults::TimeOut)};
const OptionSpec Help{{QStringLiteral("h"), QStringLiteral("help")}, {}, QStringLiteral("この説明を表示します")};
const OptionSpec Version{{QStringLiteral("version")}, {}, QStringLiteral("版数を表示します")};
const OptionSpec Json{{QStringLiteral("json")}, {}, QStringLiteral("JSON で書き出します（1 行に 1 レコード）")};
const OptionSpec Csv{{QStringLiteral("csv")}, {}, QStringLiteral("CSV（見出しと値）で書き出します")};
const OptionSpec Bom{{QStringLiteral("bom")}, {},
                     QStringLiteral("CSV の前に UTF-8 の BOM を書きます（日本語を表計算ソフトで読むため）")};
const OptionSpec Interval{{QStringLiteral("interval")}, QStringLiteral("S"),
                          QStringLiteral("読み取りの間隔、秒（0.1 以上、小数可）")};
const OptionSpec Count{{QStringLiteral("count")}, QStringLiteral("N"),
                       QStringLiteral("N 行書いたら終わります（既定 止めるまで）")};
const OptionSpec Quiet{{QStringLiteral("quiet")}, {}, QStringLiteral("終わったときの集計を書きません")};
const OptionSpec Wait{{QStringLiteral("wait")}, {}, QStringLiteral("校正が終わるまで待ち、かかった時間を表示します")};
const OptionSpec MaxWait{{QStringLiteral("max-wait")}, QStringLiteral("S"),
                         QStringLiteral("--wait で待つ最長の時間、秒（既定 30）")};
}  // namespace opt

// Built on the first call from copies of the opt constants. A call from another file's static
// initialiser could come before those constants exist and would keep the wrong copies for good.
const QList<OptionSpec>& globalOptions() {
    static const QList<OptionSpec> list = {opt::Host, opt::Port, opt::Timeout, opt::Help, opt::Version};
    return list;
}

// Differs from globalOptions() in leaving out Version, which is taken only before the command.
const QList<OptionSpec>& commonOptions() {
    static const QList<OptionSpec> list = {opt::Host, opt::Port, opt::Timeout, opt::Help};
    return list;
}

// Compares the name lists, because the specs in a command are copies and their addresses say
// nothing. Only the command's own options count: takes(opt::Host) is false for every command here,
// as Host sits in the common list.
bool CommandSpec::takes(const OptionSpec& o) const {
    return std::any_of(options.begin(), options.end(), [&](const OptionSpec& x) { return x.names == o.names; });
}

namespace {

// The numbers are written out here, not taken from the Exit constants, so a change to either has
// to be made in both.
const QString ExitText = QStringLiteral(
    "終了ステータス:\n"
    "  0  完了\n"
    "  1  ユニットが失敗または拒否した、またはこのツール自身が続けられなくなった\n"
    "     （エラーの文と番号を標準エラーに、画面と同じ形で）\n"
    "  2  使い方の誤り（ユニットとは通信しません）\n"
    "  3  ユニットが使用中（busy）\n");

// Shared by the descriptions of read and watch, so a field added to their record is described in
// one place.
const QString RecordText = QStringLiteral(
    "read と watch のレコードは同じ形です: time（現地時刻、ISO 8601、ミリ秒と\n"
    "UTC からの差付き）、model、firmware、name、ain1～ain8（µV）、di1～di4、\n"
    "relay1～relay4（JSON は true/false、CSV は 1/0）、status（ok、busy、error）、\n"
    "error_number、error_text。CSV の見出しも同じなので、行を積み重ねられます。\n"
    "値が読めなかったときは JSON で null、CSV で空です。\n");

// The values fill CommandSpec in the order of its members: command, name, synopsis, summary,
// description, options. That --bom goes with --csv, and that --json and --csv exclude each other,
// shows only in the synopsis; the option list at the end cannot express it.
CommandSpec readCommand() {
    return {Cmd::Read, QStringLiteral("read"), QStringLiteral("read [--json | --csv [--bom]]"),
            QStringLiteral("状態を一度読み取ります"),
            QStringLiteral("識別情報（機種名、ファームウェア版、ユニット名）、アナログ入力 8 点（µV）、\n"
                           "接点入力 4 点、リレー出力 4 点を一度読み取ります。既定は人が読む表、\n"
                           "--json はオブジェクト一つ、--csv は見出しと 1 行です。\n") +
                RecordText +
                QStringLiteral("アナログ値が用意できていない（A/D 校正中など）ときは値を空にし、\n"
                               "status を busy として終了ステータス 3 で終わります。失敗したときも\n"
                               "--json と --csv はレコードを書きます（status は error）。\n"),
            {opt::Json, opt::Csv, opt::Bom}};
}

// The synopsis has no brackets around --interval because it is required, which the option list
// again does not say. Csv stays in the list although CSV is the default here, so naming it is
// accepted.
CommandSpec watchCommand() {
    return {Cmd::Watch, QStringLiteral("watch"),
            QStringLiteral("watch --interval S [--count N] [--json | --csv [--bom]] [--quiet]"),
            QStringLiteral("一定の間隔で読み取り、1 行ずつ書き出します"),
            QStringLiteral("S 秒ごとに状態を読み取り、1 行に 1 レコードずつ書き出して行ごとに送ります。\n"
                           "既定は CSV（見出しは最初に一度）、--json は 1 行に JSON のオブジェクト一つ\n"
                           "（NDJSON）です。\n") +
                RecordText +
                QStringLiteral("最初の行はすぐに、あとは時計どおりずれない周期で読みます。読み取りが\n"
                               "周期より長引いたときは、間に合わなかった回をまとめて一度すぐに読み、\n"
                               "追いかけません。失敗した読み取りは値を空にした行になり、監視は続きます。\n"
                               "N 行を書くか、Ctrl-C（SIGINT）か SIGTERM で、書き終えた行までで終わり\n"
                               "（終了ステータス 0）、標準エラーに集計（行数、正常、エラーとその割合、\n"
                               "最長の読み取り、不通の時間）を書きます。\n"),
            {opt::Interval, opt::Count, opt::Json, opt::Csv, opt::Bom, opt::Quiet}};
}

// The CH on|off pairs are positional arguments and so appear in the synopsis and description, not
// among the options.
CommandSpec relayCommand() {
    return {Cmd::Relay, QStringLiteral("relay"),
            QStringLiteral("relay CH on|off [CH on|off ...] [--json | --csv [--bom]]"),
            QStringLiteral("リレー出力を切り替えます"),
            QStringLiteral("リレー出力 CH（1～4）を on（入）または off（切）にします。いくつ指定しても\n"
                           "一度のリレー指令で送り、指定しないリレーはそのままです。そのあと読み戻した\n"
                           "4 点のリレー出力を表示します（指令が失敗したときも）。\n"),
            {opt::Json, opt::Csv, opt::Bom}};
}

// Without Json, Csv or Bom in the list, takes() answers false for the record formats, unlike for
// read, watch, relay, range and info.
CommandSpec calibrateCommand() {
    return {Cmd::Calibrate, QStringLiteral("calibrate"), QStringLiteral("calibrate [--wait [--max-wait S]]"),
            QStringLiteral("A/D 校正を開始します"),
            QStringLiteral("ユニットの A/D 校正を開始します。--wait では、ユニットが校正を終えたと\n"
                           "知らせる（アナログ値がまた用意できる）まで待ち、かかった時間を表示します。\n"
                           "ユニットが使用中のとき、また --max-wait 秒のうちに終わらなかったときは\n"
                           "終了ステータス 3 です。\n"),
            {opt::Wait, opt::MaxWait}};
}

// The range and rate names users type are listed in this text by hand, so a name added elsewhere
// must be added here too.
CommandSpec rangeCommand() {
    return {Cmd::Range, QStringLiteral("range"),
            QStringLiteral("range [CH RANGE RATE | CH off] ... [--json | --csv [--bom]]"),
            QStringLiteral("アナログ入力のレンジとレートを設定・表示します"),
            QStringLiteral("アナログ入力 CH（1～8）のレンジとレートを設定します。RANGE は 0-2.5\n"
                           "（０～＋２．５Ｖ）か pm2.5（－２．５～＋２．５Ｖ）、RATE は 1.88、3.76、7.51、\n"
                           "15.0、30.0、61.6、84.5、101.1 のいずれか（Hz、設定画面の名前）、off はその\n"
                           "チャンネルを計測しない設定です。指定しないチャンネルはユニットの今の設定を\n"
                           "読んでそのまま送るので変わりません。そのあと読み戻した 8 チャンネルの設定を\n"
                           "表示します。引数がなければ今の設定を表示するだけです。\n"),
            {opt::Json, opt::Csv, opt::Bom}};
}

CommandSpec infoCommand() {
    return {Cmd::Info, QStringLiteral("info"), QStringLiteral("info [--json | --csv [--bom]]"),
            QStringLiteral("ユニットの識別情報を表示します"),
            QStringLiteral("ユニットの識別情報 6 項目（機種名、ファームウェア版、シリアル番号、\n"
                           "ハードウェア版、MAC アドレス、ユニット名）を表示します。制御文字、向きを\n"
                           "変える文字、見えない文字（ゼロ幅、行・段落の区切り、タグ）は、表と CSV\n"
                           "では U+FFFD（�）で示し、JSON では \\u でエスケープして元のまま書きます。\n"),
            {opt::Json, opt::Csv, opt::Bom}};
}

// An empty list of its own still gives a help page with options, since commandHelp() appends the
// common ones.
CommandSpec helpCommand() {
    return {Cmd::Help, QStringLiteral("help"), QStringLiteral("help [COMMAND]"),
            QStringLiteral("コマンドの説明を表示します"),
            QStringLiteral("プログラムまたはコマンド COMMAND の説明を表示します。\n"), {}};
}

// Goes through the list twice: first to find the widest flags text, then to pad each entry to it
// so that the descriptions start in one column. In the global options the widest is "--timeout
// <MS>" with 14 characters, so "--host <H>" with 10 gets four blanks before the two that separate
// the columns.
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

}  // namespace

// The one list behind the lookup and the program's help. It is built once and never changed, so
// pointers to its entries stay good while the program runs.
const QList<CommandSpec>& commands() {
    static const QList<CommandSpec> list = {readCommand(),  watchCommand(), relayCommand(), calibrateCommand(),
                                            rangeCommand(), infoCommand(),  helpCommand()};
    return list;
}

// The match is exact, letter case included, and an unknown or empty name gives nullptr, which
// callers must check before use. A pointer returned belongs to the static list and is not to be
// deleted.
const CommandSpec* findCommand(const QString& name) {
    for (const CommandSpec& c : commands())
        if (c.name == name)
            return &c;
    return nullptr;
}

QString programHelp() {
    // arg() is applied to this opening piece alone, before any other text is appended, so a
    // percent sign in a summary or description could not be taken for a placeholder.
    QString out = QStringLiteral("使い方: %1 [--host H] [--port P] [--timeout MS] COMMAND ...\n\n"
                                 "TALVEX28 リモート I/O ユニットをコマンドラインから扱います。\n\n"
                                 "コマンド:\n")
                      .arg(QLatin1String(ProgramName));
    int width = 0;
    for (const CommandSpec& c : commands())
        width = std::max(width, displayWidth(c.name));
    for (const CommandSpec& c : commands())
        out += QStringLiteral("  ") + padded(c.name, width) + QStringLiteral("  ") + c.summary + QLatin1Char('\n');
    out += QStringLiteral("\nオプション:\n") + optionLines(globalOptions());
    out += QStringLiteral("\n") + ExitText;
    out += QStringLiteral("\n各コマンドの説明: %1 COMMAND --help\n").arg(QLatin1String(ProgramName));
    return out;
}

QString commandHelp(const CommandSpec& c) {
    // The two-argument arg() replaces both places in one pass, so the synopsis is put in as it
    // stands.
    QString out = QStringLiteral("使い方: %1 [オプション] %2\n\n").arg(QLatin1String(ProgramName), c.synopsis);
    out += c.description;
    // The command's own options come first and the common ones after, in one call, so that both
    // share a column width.
    out += QStringLiteral("\nオプション:\n") + optionLines(c.options + commonOptions());
    out += QStringLiteral("\n") + ExitText;
    return out;
}

}  // namespace talvex::ctl
