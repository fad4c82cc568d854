/*
 * Runs the plain forms of read, info and relay from argv to finished output. lightCommand() yields
 * a checked Command, or nothing when the full tool has to take the line; run() then lets the
 * command make its transactions over one OneLink and returns the texts and exit status without
 * writing them. A Failure thrown by a transaction is caught in the command and collected in
 * Errors, which decides the status. Records, error lines and statuses follow those of Errors.cpp,
 * so a change to one side has to be made to the other.
 */
#include "ctl/LightRead.h"

#include "core/Defaults.h"
#include "core/ErrorNumbers.h"
#include "core/HostPort.h"
#include "ctl/IsoTime.h"
#include "ctl/PlainText.h"
#include "device/ModbusLink.h"
#include "device/VerdictText.h"
#include "modbus/RegisterMap.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

namespace talvex::ctl::light {

namespace {

// ---- the command line ---------------------------------------------------------

// Characters of a host name or address, brackets of an IPv6 one included:
// nothing the full tool would trim, refuse or read otherwise.
bool plainHost(std::string_view s) {
    // A leading dash is refused because the value may be an option swallowed by mistake, as in
    // "--host --json".
    if (s.empty() || s.front() == '-')
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':' || c == '%' || c == '[' || c == ']';
    });
}

// Plain decimal digits from `low` to `high`.
std::optional<std::int64_t> plainNumber(std::string_view s, std::int64_t low, std::int64_t high) {
    // Ten digits cover the largest limit used, 2147483647, and cannot overflow 64 bits. Signs,
    // blanks and an empty text give nothing; leading zeros are accepted, so "0502" is 502.
    if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    if (v < low || v > high)
        return std::nullopt;
    return v;
}

// The options of one side of the command's name, each at most once.
struct Scope {
    // An optional keeps "not given" apart from "given empty": "--port=" stores an empty text,
    // which plainNumber() later refuses instead of falling back to the default.
    std::optional<std::string> host, port, timeout;
    bool json = false, csv = false, bom = false;
};

// Takes argv[i] (and its value) into `scope`; false for anything this path
// leaves to the full tool.
bool take(Scope& scope, bool command, int argc, const char* const* argv, int& i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--"))
        return false;
    // For "--port=502" the equals sign is at 6, so the name is the four characters from 2, "port".
    // Without one the name runs to the end; a bare "--" has an empty name and is refused below.
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
    std::optional<std::string>* valued = name == "host"      ? &scope.host
                                         : name == "port"    ? &scope.port
                                         : name == "timeout" ? &scope.timeout
                                                             : nullptr;
    if (valued) {
        // A repeated option is left to the full tool. The same option once on each side of the
        // command is accepted, as each side has its own Scope.
        if (*valued)
            return false;
        if (eq != std::string_view::npos) {
            *valued = std::string(arg.substr(eq + 1));
        } else {
            // The next argument is taken as the value whatever it looks like, and i moves onto it
            // so that the caller's loop steps past it.
            if (i + 1 >= argc)
                return false;
            *valued = std::string(argv[++i]);
        }
        return true;
    }
    // Switches count only after the command and take no value, so "--json=1" is refused.
    if (!command || eq != std::string_view::npos)
        return false;
    bool* flag = name == "json" ? &scope.json : name == "csv" ? &scope.csv : name == "bom" ? &scope.bom : nullptr;
    if (!flag || *flag)
        return false;
    *flag = true;
    return true;
}

// ---- the unit ---------------------------------------------------------------------

struct Failure {
    // Not a std::exception, so the handler in run() would not catch it: each command has to catch
    // it around its own transactions.
    ErrorText error;
};

// The connection of one command. The engine holds the request and its result, the link does the
// driving, and transact() is the one way to the unit.
class OneLink {
public:
    // Two forms of the host are kept: target_ with the port, for error texts, and host_ without
    // brackets, for the lookup.
    explicit OneLink(const Command& c)
        : target_(hostPort(c.host, c.port)), host_(lookupHost(c.host)), timeout_(c.timeout),
          peer_{host_, c.port, systemResolver(), {}} {
        // The new target is driven through before any request. The engine starts on the default
        // timeout, and the command's own replaces it here and again before each request.
        engine_.newTarget();
        drive();
        engine_.setTimeout(timeout_);
    }

    // One transaction as a call of its own makes it; raises Failure.
    const LinkEngine::Result& transact(const ModbusRequest& request, LinkEngine::Need need) {
        // The order matters: the operation is begun and the timeout set before the request is
        // queued, and result() is read only after drive() has returned. Callers copy what they
        // need out of the result at once, before another transaction can change it.
        engine_.beginOperation();
        engine_.setTimeout(timeout_);
        engine_.request(request, need, LinkClock::now());
        drive();
        const LinkEngine::Result& r = engine_.result();
        // Two ways to fail: no usable answer, worded from the verdict with the target and host, or
        // a Modbus exception, an answer by which the unit refuses the request.
        if (!r.answered())
            throw Failure{verdictErrorText(r.verdict, target_, host_)};
        if (r.answer.kind == ModbusAnswer::Kind::Exception)
            throw Failure{exceptionErrorText(r.answer.exceptionCode)};
        return r;
    }

    const std::optional<UnitInfo>& info() const { return engine_.info(); }

private:
    // "[::1]" becomes "::1", while a host without both brackets is kept as it is. The size check
    // stops a lone "[" from being cut.
    static std::string lookupHost(std::string_view host) {
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            return std::string(host.substr(1, host.size() - 2));
        return std::string(host);
    }
    // No look for a lost unit: the process ends with the command, and the
    // full tool's look, which waits its pause (a second at least) before
    // its first try, has not answered by a command's next call either.
    void drive() { link_.drive(engine_, peer_, {}); }

    // Members are initialised in this order, and peer_ is built from host_, so host_ must stay
    // ahead of it.
    std::string target_, host_;
    std::int32_t timeout_;
    LinkEngine engine_{defaults::TimeOut};
    ModbusLink link_;
    ModbusLink::Peer peer_;
};

struct Reading {
    std::string model, firmware, name;
    UnitImage image;
};

// As the unit control's acquisition makes it: GetBin reads the image, the
// first MachineInfo the identification unless this link gave it; the other
// calls answer from those two.
Reading acquire(const Command& c) {
    OneLink link(c);
    Reading r;
    // The image is read first. If the identification then fails, the exception discards the image
    // too, and the caller has no reading at all rather than half of one.
    r.image = *link.transact(imageRequest(), LinkEngine::Need::Retry).image;
    const UnitInfo info = link.info() ? *link.info() : *link.transact(infoRequest(), LinkEngine::Need::IfUp).info;
    // Positions 0, 1 and 5 are the model, firmware and unit name, in the order info() lists its
    // keys.
    r.model = plain::fromUnit(info[0]);
    r.firmware = plain::fromUnit(info[1]);
    r.name = plain::fromUnit(info[5]);
    return r;
}

// ---- the output -------------------------------------------------------------------

const char* onOff(bool on) { return on ? "ON" : "OFF"; }

std::string table(const Reading& r) {
    const UnitImage& im = r.image;
    std::string out = plain::table({{"機種名", r.model}, {"ファームウェア版", r.firmware}, {"ユニット名", r.name}}, false);
    // Each row starts with its label and the header row with an empty cell, so column n holds
    // channel n. The contact and relay rows end after four channels.
    std::vector<std::vector<std::string>> rows{{""}, {"アナログ入力(µV)"}, {"接点入力"}, {"リレー出力"}};
    for (int i = 0; i < 8; ++i) {
        rows[0].push_back("Ch." + std::to_string(i + 1));
        // Without ready analog values the cells stay empty, so that stale or meaningless numbers
        // are not shown; contacts and relays are still filled in.
        rows[1].push_back(im.analogReady() ? std::to_string(im.analog[std::size_t(i)]) : std::string());
    }
    for (int i = 0; i < 4; ++i) {
        rows[2].push_back(onOff(im.contact(i)));
        rows[3].push_back(onOff(im.relay(i)));
    }
    return out + '\n' + plain::table(rows);
}

// A record's value: a text, a whole number, a bool or null.
struct Value {
    enum class Kind { Null, Text, Number, Bool } kind = Kind::Null;
    std::string text;
    std::int64_t number = 0;
    bool on = false;

    // The overloads are chosen by exact type, so callers convert first. A bare text literal would
    // become a bool, and a 32-bit number would fit two overloads equally well and not compile.
    static Value of(std::string t) { return {Kind::Text, std::move(t)}; }
    static Value of(std::int64_t n) { return {Kind::Number, {}, n}; }
    static Value of(bool b) { return {Kind::Bool, {}, 0, b}; }
};
using Record = std::vector<std::pair<std::string, Value>>;

void appendVerdict(Record& rec, const ErrorText* error, bool busy) {
    // Busy comes before error. Busy without an error happens when the analog values are not ready,
    // and then the number and text are null.
    rec.emplace_back("status", Value::of(std::string(busy ? "busy" : error ? "error" : "ok")));
    rec.emplace_back("error_number", error ? Value::of(std::int64_t(error->number)) : Value{});
    rec.emplace_back("error_text", error ? Value::of(error->text) : Value{});
}

// Gives the same 23 fields in the same order whether or not there is a reading, so CSV rows can be
// stacked. With r null the values are null, except for the time and the status, and the error
// fields if there is an error.
Record record(const std::string& time, const Reading* r, const ErrorText* error, bool busy) {
    const auto text = [&](const std::string& t) { return r ? Value::of(t) : Value{}; };
    Record rec{{"time", Value::of(time)},
               {"model", text(r ? r->model : "")},
               {"firmware", text(r ? r->firmware : "")},
               {"name", text(r ? r->name : "")}};
    // These eight need a reading and ready analog values as well; the contacts and relays below
    // need only the reading.
    for (int i = 0; i < 8; ++i)
        rec.emplace_back("ain" + std::to_string(i + 1), r && r->image.analogReady()
                                                            ? Value::of(std::int64_t(r->image.analog[std::size_t(i)]))
                                                            : Value{});
    for (int i = 0; i < 4; ++i)
        rec.emplace_back("di" + std::to_string(i + 1), r ? Value::of(r->image.contact(i)) : Value{});
    for (int i = 0; i < 4; ++i)
        rec.emplace_back("relay" + std::to_string(i + 1), r ? Value::of(r->image.relay(i)) : Value{});
    appendVerdict(rec, error, busy);
    return rec;
}

// Takes a copy because it sorts: the caller's record keeps its own order. A read record, which
// starts with time, comes out with ain1 first and time last.
std::string jsonLine(Record rec) {
    // A JSON object's keys in order, as Qt's writer gives them.
    std::sort(rec.begin(), rec.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string line = "{";
    for (const auto& [key, v] : rec) {
        // More than the opening brace means a field is already there, so a comma is due.
        if (line.size() > 1)
            line += ',';
        line += plain::jsonString(key) + ':';
        switch (v.kind) {
        case Value::Kind::Null: line += "null"; break;
        case Value::Kind::Text: line += plain::jsonString(v.text); break;
        case Value::Kind::Number: line += std::to_string(v.number); break;
        case Value::Kind::Bool: line += v.on ? "true" : "false"; break;
        }
    }
    return line + '}';
}

// Builds the header and value lines side by side, so both get the same number of commas. A null
// adds nothing, which leaves an empty field, and the byte order mark goes once before the header.
std::string csvLines(const Record& rec, bool bom) {
    std::string header = bom ? "\xEF\xBB\xBF" : "", values;
    for (std::size_t i = 0; i < rec.size(); ++i) {
        if (i > 0) {
            header += ',';
            values += ',';
        }
        const Value& v = rec[i].second;
        header += plain::csvField(rec[i].first);
        switch (v.kind) {
        case Value::Kind::Null: break;
        case Value::Kind::Text: values += plain::csvText(v.text); break;
        case Value::Kind::Number: values += std::to_string(v.number); break;
        case Value::Kind::Bool: values += v.on ? '1' : '0'; break;
        }
    }
    return header + '\n' + values + '\n';
}

// The line break is added after shownText(), so only the message itself passes through it.
std::string errorLine(const ErrorText& e) {
    return plain::shownText("エラー：'" + e.text + "' (" + std::to_string(e.number) + ")") + '\n';
}

// A text of blanks alone comes out empty, which run() uses to leave out the brackets around a
// missing detail.
std::string trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// The failures of one command, each once (number and text), first first.
class Errors {
public:
    // When a relay write and the read-back fail in the same way, this leaves one error line
    // instead of two.
    void add(const ErrorText& e) {
        for (const ErrorText& x : errors_)
            if (x.number == e.number && x.text == e.text)
                return;
        errors_.push_back(e);
    }
    const ErrorText* first() const { return errors_.empty() ? nullptr : &errors_.front(); }
    bool busy() const { return first() && isBusy(*first()); }
    // The number alone is not enough, as exception answers of another kind could share it; the
    // text has to be the busy one too.
    static bool isBusy(const ErrorText& e) { return e.number == err::UnitException && e.text == UnitBusyText; }

    // Each error line; one raised at once because of an earlier failure
    // marked as its consequence; "busy" after them when `busy`.
    std::string lines(bool busy) const {
        std::string out;
        for (std::size_t i = 0; i < errors_.size(); ++i) {
            // Only an entry after the first can be a consequence, so a command whose single
            // failure is NotConnected is reported without the mark.
            const std::int32_t n = errors_[i].number;
            if (i > 0 && (n == err::Retrying || n == err::NotConnected))
                out += "（前のエラーの結果）";
            out += errorLine(errors_[i]);
        }
        if (busy)
            out += "busy\n";
        return out;
    }

private:
    std::vector<ErrorText> errors_;
};


std::string recordOut(const Command& c, const Record& rec) {
    return c.format == Format::Json ? jsonLine(rec) + '\n' : csvLines(rec, c.bom);
}

Output read(const Command& c, Clock& clock) {
    Output o;
    // Taken before the unit is asked, so the stamp is the start of the reading and a failed one
    // has it too.
    const std::string time = isoTime(clock.wallNow());
    std::optional<Reading> reading;
    Errors errors;
    try {
        reading = acquire(c);
    } catch (const Failure& f) {
        errors.add(f.error);
    }
    // Two ways to be busy: a reading came but its analog values are not ready, or the first
    // failure is the unit's busy answer.
    const bool busy = (reading && !reading->image.analogReady()) || errors.busy();
    // JSON and CSV get a record even after a failure; the table is written only when there is a
    // reading.
    if (c.format != Format::Table)
        o.out = recordOut(c, record(time, reading ? &*reading : nullptr, errors.first(), busy));
    else if (reading)
        o.out = table(*reading);
    o.err = errors.lines(busy);
    // Busy outranks failure, as in the record's status field, so the two cannot disagree.
    o.status = busy ? 3 : errors.first() ? 1 : 0;
    return o;
}

Output info(const Command& c) {
    // Both lists follow the order of the six texts in UnitInfo and are indexed together with it,
    // so an entry moved in one must move in the other.
    static const char* const keys[6] = {"model", "firmware", "serial", "hardware", "mac", "name"};
    static const char* const labels[6] = {"機種名",         "ファームウェア版", "シリアル番号",
                                          "ハードウェア版", "MACアドレス",      "ユニット名"};
    Output o;
    Errors errors;
    std::optional<UnitInfo> texts;
    try {
        OneLink link(c);
        texts = *link.transact(infoRequest(), LinkEngine::Need::Retry).info;
    } catch (const Failure& f) {
        errors.add(f.error);
    }
    const bool busy = errors.busy();
    Record rec;
    std::vector<std::vector<std::string>> rows;
    // After a failure the record still gets its six keys, with null values, while the table gets
    // no rows.
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string text = texts ? plain::fromUnit((*texts)[i]) : std::string();
        rec.emplace_back(keys[i], texts ? Value::of(text) : Value{});
        if (texts)
            rows.push_back({labels[i], text});
    }
    appendVerdict(rec, errors.first(), busy);
    o.out = c.format != Format::Table ? recordOut(c, rec) : plain::table(rows, false);
    o.err = errors.lines(busy);
    o.status = busy ? 3 : errors.first() ? 1 : 0;
    return o;
}

Output relay(const Command& c) {
    Output o;
    Errors errors;
    // Empty means the state is not known, which is different from off and becomes null in the
    // record.
    std::array<std::optional<bool>, 4> relays;
    {
        // The writes and the read-back share this link, which is gone before the output is built.
        OneLink link(c);
        // As the unit control's SetBo: one coil per relay named, in order,
        // up to the first failure.
        try {
            // Goes by relay number, not by the order typed: "4 off 2 on" gives the codes -1, 1,
            // -1, 0 and switches relay 2 on first, then relay 4 off.
            for (int i = 0; i < 4; ++i)
                if (const std::int16_t code = c.relayCodes[std::size_t(i)]; code != -1)
                    link.transact(ModbusRequest::writeCoil(regmap::UnitId, regmap::RelayFirst + i, code == 1),
                                  LinkEngine::Need::Retry);
        } catch (const Failure& f) {
            errors.add(f.error);
        }
        // Like the window, the relays are read back even when the command
        // failed: a partial failure may have switched some.
        try {
            // Has its own try block, so a failed write does not prevent it and its own failure is
            // added after that one.
            const UnitImage image = *link.transact(imageRequest(), LinkEngine::Need::IfUp).image;
            for (std::size_t i = 0; i < 4; ++i)
                relays[i] = image.relay(int(i));
        } catch (const Failure& f) {
            errors.add(f.error);
        }
    }
    const bool busy = errors.busy();
    Record rec;
    std::vector<std::vector<std::string>> rows{{""}, {"リレー出力"}};
    for (std::size_t i = 0; i < 4; ++i) {
        rec.emplace_back("relay" + std::to_string(i + 1), relays[i] ? Value::of(*relays[i]) : Value{});
        rows[0].push_back("Ch." + std::to_string(i + 1));
        rows[1].push_back(relays[i] ? onOff(*relays[i]) : "不明");
    }
    appendVerdict(rec, errors.first(), busy);
    // The four states come from one image, so relays[0] being set stands for all of them. Without
    // a read-back the table is left out.
    if (c.format != Format::Table)
        o.out = recordOut(c, rec);
    else if (relays[0])
        o.out = plain::table(rows);
    o.err = errors.lines(busy);
    o.status = busy ? 3 : errors.first() ? 1 : 0;
    return o;
}

}  // namespace

namespace {

// relay's CH on|off pairs, each relay once.
std::optional<std::array<std::int16_t, 4>> relayCodes(const std::vector<std::string_view>& args) {
    // No arguments, or a channel without its state, is left to the full tool.
    if (args.empty() || args.size() % 2 != 0)
        return std::nullopt;
    std::array<std::int16_t, 4> codes{-1, -1, -1, -1};
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string_view ch = args[i];
        // Exactly one character from 1 to 4, so "01" or "12" is refused and the index below stays
        // within 0 to 3.
        if (ch.size() != 1 || ch[0] < '1' || ch[0] > '4')
            return std::nullopt;
        std::string state(args[i + 1]);
        // Folds ASCII capitals, so "ON" and "Off" are accepted.
        for (char& c : state)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        std::int16_t& code = codes[std::size_t(ch[0] - '1')];
        // A code other than -1 means the relay was named before; naming it twice is refused even
        // if both states agree.
        if ((state != "on" && state != "off") || code != -1)
            return std::nullopt;
        code = state == "on" ? 1 : 0;
    }
    return codes;
}

}  // namespace

// Returns nothing at the first thing it does not take. It has not contacted the unit or written
// anything by then, so the full tool can start afresh with the same arguments.
std::optional<Command> lightCommand(int argc, const char* const* argv, const Environment& environment) {
    Scope global, command;
    int i = 1;
    // take() may move i onto a value: with "--port 502 read", i goes from 1 to 2 inside take() and
    // to 3, the command, by the loop.
    for (; i < argc && std::string_view(argv[i]).starts_with("-"); ++i)
        if (!take(global, false, argc, argv, i))
            return std::nullopt;
    if (i >= argc)
        return std::nullopt;
    Command c;
    const std::string_view name = argv[i];
    if (name == "read")
        c.cmd = Cmd::Read;
    else if (name == "info")
        c.cmd = Cmd::Info;
    else if (name == "relay")
        c.cmd = Cmd::Relay;
    else
        return std::nullopt;
    std::vector<std::string_view> args;
    for (++i; i < argc; ++i) {
        // An argument with a leading dash is an option, and the others are kept in order; options
        // and relay pairs may therefore be mixed.
        if (!std::string_view(argv[i]).starts_with("-"))
            args.emplace_back(argv[i]);
        else if (!take(command, true, argc, argv, i))
            return std::nullopt;
    }
    // Only relay takes positional arguments; with read or info a single one sends the line to the
    // full tool.
    if (c.cmd == Cmd::Relay) {
        const auto codes = relayCodes(args);
        if (!codes)
            return std::nullopt;
        c.relayCodes = *codes;
    } else if (!args.empty()) {
        return std::nullopt;
    }
    if ((command.json && command.csv) || (command.bom && !command.csv))
        return std::nullopt;

    // The order of precedence: the option after the command, the one before it, the environment
    // variable, then the caller's default. An empty variable counts as unset, an empty option does
    // not.
    const auto setting = [&](const std::optional<std::string>& own, const std::optional<std::string>& before,
                             const char* variable) -> std::optional<std::string> {
        if (own)
            return own;
        if (before)
            return before;
        const char* fromEnv = variable ? environment(variable) : nullptr;
        if (fromEnv && *fromEnv)
            return std::string(fromEnv);
        return std::nullopt;
    };
    c.host = setting(command.host, global.host, "TALVEX28_HOST").value_or(defaults::HostIPText);
    const auto port = plainNumber(setting(command.port, global.port, "TALVEX28_PORT")
                                      .value_or(std::to_string(defaults::RemotePort)), 1, 65535);
    // The null variable name means that no environment variable sets the timeout.
    const auto timeout = plainNumber(setting(command.timeout, global.timeout, nullptr)
                                         .value_or(std::to_string(defaults::TimeOut)), 1, 2147483647);
    // Checked after the sources are merged, so values from the environment meet the same rules as
    // typed ones, and the casts below cannot lose digits.
    if (!plainHost(c.host) || !port || !timeout)
        return std::nullopt;
    c.port = std::uint16_t(*port);
    c.timeout = std::int32_t(*timeout);
    c.format = command.json ? Format::Json : command.csv ? Format::Csv : Format::Table;
    c.bom = command.bom;
    return c;
}

// Each command returns a whole Output, assigned only when it finishes, so an exception leaves no
// partial result in o. Unit failures do not arrive here, as the commands have already turned them
// into output.
Output run(const Command& c, Clock& clock) {
    Output o;
    try {
        switch (c.cmd) {
        case Cmd::Read: o = read(c, clock); break;
        case Cmd::Info: o = info(c); break;
        case Cmd::Relay: o = relay(c); break;
        }
    } catch (const std::exception& e) {
        // The tool itself could not go on, as the full tool words it.
        const std::string what = trimmed(e.what());
        std::string text = "予期しないエラーが発生しました";
        if (!what.empty())
            text += "（" + what + "）";
        o.out.clear();
        o.err = errorLine({err::Unexpected, text});
        o.status = 1;
    }
    return o;
}

}  // namespace talvex::ctl::light
