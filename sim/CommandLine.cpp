/*
 * Turns argv into a CommandLine in two stages: a getopt_long loop converts and stores each
 * option's text, then the checks that involve several options run once all of them are known.
 * Helpers for numbers, indexed values, unit lists and fault names throw CommandLineError on bad
 * text, so no half-checked result is returned for a run. One option table drives both the parser
 * and optionNames(), while the usage text is a separate literal. Parsing is serialised by a mutex.
 */
#include "sim/CommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>

#ifndef TALVEX_SIM_VERSION
#error "TALVEX_SIM_VERSION (the project's version) must be defined"
#endif

namespace talvex {

namespace {

// Used for the version line only; the usage text spells the program's name out itself.
const char* const Program = "talvex28-unitsim";

// Ranges and defaults are plain text here, tied to nothing in the parser. Changing a bound in
// parseCommandLine(), such as the 60'000 of --trickle-ms, needs the same edit in this literal.
const char* const Usage = R"usage(Usage: talvex28-unitsim [OPTION]...
A Modbus/TCP simulator of the TALVEX28 remote I/O unit (8 analog inputs,
4 contact inputs, 4 relay outputs); protocol.md, in its documentation and in
the sources' docs/, gives the register map.
It prints "listening on ADDR:PORT" when ready and stops on SIGINT or SIGTERM.
Numbers are decimal.

Options:
  --listen=ADDR          address to listen on (default: 127.0.0.1; 0.0.0.0 or
                         :: for every interface)
  --port=N               port, 0 to 65535; 0 picks a free one (default: 20000)
  --ain=N=VALUE          fix analog Ch.N (1-8) at VALUE microvolts
                         (repeatable); unfixed channels move slowly within
                         their range
  --di=N=0|1             fix contact Ch.N (1-4) (repeatable); unfixed ones
                         toggle, Ch.k every k+1 seconds
  --calibration-ms=MS    how long an A/D calibration runs (default: 2000)
  --info=N=TEXT          identification text N (1-6): 1 model, 2 firmware
                         revision, 3 serial number, 4 hardware revision, 5 MAC
                         address, 6 unit name (up to 32 bytes of UTF-8)
  --delay-ms=MS          wait before every answer (default: 0)
  --max-clients=N        connections served at once; more are refused
                         (default: 64)
  --idle-timeout=S       close a connection without a complete request, or
                         whose answer is not taken, for S seconds; 0 never
                         (default: 60)
  --verbose              log each request, and each connection (taken, closed
                         and why) as it comes instead of summarised
  -h, --help             display this help and exit
  --version              output version information and exit

Fault injection (for tests):
  --fault=KIND           answer wrongly as KIND says (default: none):
                         no-answer, late-answer, drop-mid-answer (half the
                         answer, then a close), half-answer (half the
                         answer, then silence), trickle (the answer a byte at
                         a time), malformed, wrong-tid (another transaction
                         id), wrong-protocol-id (protocol identifier 1),
                         stray-bytes (two bytes more after the answer), busy,
                         exception, close-after-answer, close-without-answer,
                         reset-after-answer or reset-without-answer (a reset,
                         RST, instead of a close)
  --fault-times=N        only the next N requests get the fault (default: all)
  --fault-function=FC    only requests with function code FC, 1 to 255
                         (default: all)
  --late-ms=MS           late-answer: extra wait (default: 6000, beyond the
                         client's default timeout of 5000)
  --trickle-ms=MS        trickle: pause between two bytes, 1 to 60000
                         (default: 15; a whole answer of 260 bytes then takes
                         under 4 s)
  --exception-code=N     exception: the code answered, 0 to 255; codes other
                         than 1 to 11 are no Modbus exception and are sent as
                         given, to test a client's checks (default: 4)
  --refuse               refuse connections (the port stays closed)

A plant of units (for tests and demos of what watches many):
  --units=N              serve N units (1 to 65535) from one process, unit K on
                         the port --port + K - 1 (--port 0: a free block of N
                         ports), with a few threads whatever N; it prints
                         "listening on ADDR:FIRST-LAST (N units)". Unit K's
                         unfixed analog Ch.C reads K x 1000 + C microvolts
                         (K counted modulo 2400 from 1), its name (text 6)
                         ends in " K" (a long text is shortened for it), and
                         its serial number and MAC address
                         are its own unless --info sets them
  --hang-units=LIST      units (numbers 1 to N, such as 3,7-9) that take
                         connections and requests and never answer
  --fault-units=LIST     units that get --fault (default: all)
)usage";

// Starts at 256, above every character code, because getopt_long returns these values through the
// same int as 'h', ':' and '?'.
enum Opt {
    OptListen = 256,
    OptPort,
    OptAin,
    OptDi,
    OptCalibrationMs,
    OptInfo,
    OptDelayMs,
    OptMaxClients,
    OptIdleTimeout,
    OptVerbose,
    OptHelp,
    OptVersion,
    OptFault,
    OptFaultTimes,
    OptFaultFunction,
    OptLateMs,
    OptTrickleMs,
    OptExceptionCode,
    OptRefuse,
    OptUnits,
    OptHangUnits,
    OptFaultUnits,
};

// With a null flag pointer in each entry, getopt_long returns the fourth field. The all-null entry
// ends the table, both for getopt_long and for optionNames(). A new option also needs an Opt
// value, a case in parseCommandLine() and its usage text; without the case it would be reported as
// unknown.
const option LongOptions[] = {
    {"listen", required_argument, nullptr, OptListen},
    {"port", required_argument, nullptr, OptPort},
    {"ain", required_argument, nullptr, OptAin},
    {"di", required_argument, nullptr, OptDi},
    {"calibration-ms", required_argument, nullptr, OptCalibrationMs},
    {"info", required_argument, nullptr, OptInfo},
    {"delay-ms", required_argument, nullptr, OptDelayMs},
    {"max-clients", required_argument, nullptr, OptMaxClients},
    {"idle-timeout", required_argument, nullptr, OptIdleTimeout},
    {"verbose", no_argument, nullptr, OptVerbose},
    {"help", no_argument, nullptr, OptHelp},
    {"version", no_argument, nullptr, OptVersion},
    {"fault", required_argument, nullptr, OptFault},
    {"fault-times", required_argument, nullptr, OptFaultTimes},
    {"fault-function", required_argument, nullptr, OptFaultFunction},
    {"late-ms", required_argument, nullptr, OptLateMs},
    {"trickle-ms", required_argument, nullptr, OptTrickleMs},
    {"exception-code", required_argument, nullptr, OptExceptionCode},
    {"refuse", no_argument, nullptr, OptRefuse},
    {"units", required_argument, nullptr, OptUnits},
    {"hang-units", required_argument, nullptr, OptHangUnits},
    {"fault-units", required_argument, nullptr, OptFaultUnits},
    {nullptr, 0, nullptr, 0},
};

// One hour. It fits an int, so casting a number checked against it loses nothing.
constexpr long MaxMs = 3'600'000;

// A decimal number in [lo, hi]: digits with an optional leading minus,
// nothing else (no sign '+', no space, no 0x).
long number(std::string_view text, const std::string& option, long lo, long hi) {
    long v = 0;
    // from_chars takes neither leading spaces nor '+' and ignores the locale, which is what keeps
    // the accepted form strict.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // Overflow of long shows in ec, trailing text in end: "12x" parses as 12 but leaves end at the
    // x, so it is refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        throw CommandLineError(option + ": '" + std::string(text) + "' is not a decimal number from " +
                               std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

// "N=VALUE" with N in 1..max.
std::pair<std::size_t, std::string> indexed(const std::string& text, const std::string& option, int max) {
    // The first '=' splits, so the value may contain more of them: "6=a=b" gives index 5 and the
    // text "a=b".
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        throw CommandLineError(option + ": expected N=VALUE, got '" + text + "'");
    // N counts from 1 on the command line and from 0 in the result: "3=500" becomes {2, "500"}. An
    // empty value passes here; number() refuses it later for --ain and --di, while --info stores
    // it as an empty text.
    return {std::size_t(number(std::string_view(text).substr(0, eq), option, 1, max) - 1), text.substr(eq + 1)};
}

// "3,7-9" as the unit numbers it names (1 to 65535), in order, each once.
std::vector<int> unitList(const std::string& text, const std::string& option) {
    std::vector<int> units;
    std::size_t start = 0;
    for (;;) {
        // One pass per comma-separated item. An empty item, as in "3,,5" or after a trailing
        // comma, reaches number() as empty text and throws, so the returned list holds at least
        // one unit.
        const std::size_t comma = text.find(',', start);
        const std::string_view item =
            std::string_view(text).substr(start, comma == std::string::npos ? comma : comma - start);
        const std::size_t dash = item.find('-');
        // Without a dash the count is npos, which takes the whole item. An item such as "-3"
        // leaves nothing before its dash and is refused.
        const long first = number(item.substr(0, dash), option, 1, 65535);
        // The range's own start is the lower bound of its end, so "9-7" is an error rather than an
        // empty range.
        const long last = dash == std::string_view::npos ? first : number(item.substr(dash + 1), option, first, 65535);
        for (long k = first; k <= last; ++k)
            units.push_back(int(k));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // unique() drops only neighbouring duplicates, hence the sort first: "7-9,3,8" ends as 3, 7,
    // 8, 9. parseCommandLine() also relies on the order when it takes back() as the largest unit.
    std::sort(units.begin(), units.end());
    units.erase(std::unique(units.begin(), units.end()), units.end());
    return units;
}

// Looks the name up exactly, in lower case with dashes. "none" is not in the table and so is
// refused: having no fault means leaving the option out. Kind::Rewrite has no name here either and
// cannot be chosen from the command line.
SimFault::Kind faultKind(const std::string& text) {
    using Kind = SimFault::Kind;
    static const std::map<std::string, Kind> kinds = {
        {"no-answer", Kind::NoAnswer},   {"late-answer", Kind::LateAnswer},
        {"drop-mid-answer", Kind::DropMidAnswer}, {"malformed", Kind::Malformed},
        {"wrong-tid", Kind::WrongTransactionId},  {"busy", Kind::Busy},
        {"close-after-answer", Kind::CloseAfterAnswer}, {"close-without-answer", Kind::CloseWithoutAnswer},
        {"exception", Kind::Exception},
        {"stray-bytes", Kind::StrayBytes}, {"reset-without-answer", Kind::ResetWithoutAnswer},
        {"reset-after-answer", Kind::ResetAfterAnswer}, {"half-answer", Kind::HalfAnswer},
        {"trickle", Kind::Trickle}, {"wrong-protocol-id", Kind::WrongProtocolId},
    };
    const auto it = kinds.find(text);
    if (it == kinds.end())
        throw CommandLineError("--fault: unknown kind '" + text + "'");
    return it->second;
}

// getopt_long keeps its state in globals.
std::mutex getoptMutex;

}  // namespace

// Options are applied in the order given, so a repeated one overwrites the earlier value; --ain,
// --di and --info do so per channel or text number. The unit lists are replaced as a whole, not
// merged.
CommandLine parseCommandLine(int argc, char* const* argv) {
    // Held to the end of the function, since optind is still read after the loop.
    std::lock_guard lock(getoptMutex);
    CommandLine cl;
    SimOptions& opt = cl.options;
    // The default that the usage text promises, set before the scan so that --late-ms can replace
    // it.
    opt.fault.lateMs = 6000;
    SimFault::Kind kind = SimFault::Kind::None;

    optind = 0;  // a fresh scan, also when parsed before
    opterr = 0;  // the messages are ours
    for (;;) {
        // getopt_long sets index only when it matches a long option; after -h or an error it stays
        // -1 and name is empty.
        int index = -1;
        // The leading ':' makes a missing value come back as ':' instead of '?', which lets the
        // two errors have different messages.
        const int c = getopt_long(argc, argv, ":h", LongOptions, &index);
        if (c == -1)
            break;
        // Taken from the table rather than from argv, so an abbreviated option is still reported
        // under its full name.
        const std::string name = index >= 0 ? std::string("--") + LongOptions[index].name : "";
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        // Help and version do not end the scan: a bad option after them still throws, and the
        // later of the two wins.
        case 'h':
        case OptHelp: cl.action = CommandLine::Action::Help; break;
        case OptVersion: cl.action = CommandLine::Action::Version; break;
        case OptListen: opt.listenAddress = arg; break;
        // The range is that of uint16_t, so the cast cannot wrap.
        case OptPort: opt.port = std::uint16_t(number(arg, name, 0, 65535)); break;
        case OptAin: {
            // "--ain=3=2500000" gives n = 2 and v = "2500000", which sets analog[2].
            const auto [n, v] = indexed(arg, name, 8);
            opt.analog[n] = std::int32_t(
                number(v, name, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
            break;
        }
        case OptDi: {
            const auto [n, v] = indexed(arg, name, 4);
            opt.contacts[n] = number(v, name, 0, 1) == 1;
            break;
        }
        case OptCalibrationMs: opt.calibrationMs = int(number(arg, name, 0, MaxMs)); break;
        case OptInfo: {
            const auto [n, v] = indexed(arg, name, 6);
            opt.info[n] = v;
            break;
        }
        case OptDelayMs: opt.delayMs = int(number(arg, name, 0, MaxMs)); break;
        case OptMaxClients: opt.maxClients = int(number(arg, name, 1, 65536)); break;
        // At most a day: 86,400 s become 86,400,000 ms, which a 32-bit int holds. 0 stays 0,
        // meaning no limit.
        case OptIdleTimeout: opt.idleTimeoutMs = int(number(arg, name, 0, 86'400)) * 1000; break;
        case OptVerbose: opt.verbose = true; break;
        case OptFault: kind = faultKind(arg); break;
        // 0 is refused because FaultInjector::take() reads 0 times as no fault at all.
        case OptFaultTimes: opt.fault.times = int(number(arg, name, 1, std::numeric_limits<int>::max())); break;
        // Starts at 1 because take() reads function code 0 as a match for every request.
        case OptFaultFunction: opt.fault.functionCode = int(number(arg, name, 1, 255)); break;
        case OptLateMs: opt.fault.lateMs = int(number(arg, name, 0, MaxMs)); break;
        case OptTrickleMs: opt.fault.trickleMs = int(number(arg, name, 1, 60'000)); break;
        case OptExceptionCode: opt.fault.exceptionCode = int(number(arg, name, 0, 255)); break;
        case OptRefuse: opt.refuseConnections = true; break;
        case OptUnits: cl.units = int(number(arg, name, 1, 65535)); break;
        case OptHangUnits: cl.hungUnits = unitList(arg, name); break;
        case OptFaultUnits: cl.faultUnits = unitList(arg, name); break;
        // optind has already moved past the option that lacks its value, so the entry before it is
        // the one to name.
        case ':': throw CommandLineError(std::string(argv[optind - 1]) + " needs a value");
        default: throw CommandLineError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // Once the options are used up, optind stands at the first argument that is not one; the
    // program takes none.
    if (optind < argc)
        throw CommandLineError(std::string("unexpected argument '") + argv[optind] + "'");
    // The other fault settings are stored even without --fault; the kind then stays None and
    // take() injects nothing.
    opt.fault.kind = kind;
    // Help and version skip the checks between options, so "--help --fault-units=3" still shows
    // the help.
    if (cl.action != CommandLine::Action::Run)
        return cl;
    // unitList() never returns an empty list, so an empty hungUnits means that --hang-units was
    // not given. If both options are there, the message names --fault-units.
    if (cl.units == 0 && (!cl.hungUnits.empty() || cl.faultUnits))
        throw CommandLineError(std::string(cl.faultUnits ? "--fault-units" : "--hang-units") + " needs --units");
    if (cl.units > 0) {
        if (opt.refuseConnections)
            throw CommandLineError("--refuse does not go with --units");
        // The last unit sits on port + units - 1: from port 65530, 6 units end exactly at 65535
        // and 7 are refused. Port 0 is exempt because the block of ports is not known yet.
        if (opt.port != 0 && long(opt.port) + cl.units - 1 > 65535)
            throw CommandLineError("--units: " + std::to_string(cl.units) + " units from port " +
                                   std::to_string(opt.port) + " go beyond port 65535");
        // Both lists are sorted, so comparing the last entry covers them all. The second pointer
        // is null when --fault-units was not given, which the loop skips.
        for (const auto* list : {&cl.hungUnits, cl.faultUnits ? &*cl.faultUnits : nullptr})
            if (list && !list->empty() && list->back() > cl.units)
                throw CommandLineError(std::string(list == &cl.hungUnits ? "--hang-units" : "--fault-units") +
                                       ": there is no unit " + std::to_string(list->back()) + " of " +
                                       std::to_string(cl.units));
    }
    return cl;
}

std::string usageText() { return Usage; }

// The std::string comes first because adding ' ' to the bare pointer would be pointer arithmetic,
// not concatenation.
std::string versionText() { return std::string(Program) + ' ' + TALVEX_SIM_VERSION + '\n'; }

// Walks the table to its null name, so the names come in table order and the short -h is not among
// them.
std::vector<std::string> optionNames() {
    std::vector<std::string> names;
    for (const option* o = LongOptions; o->name; ++o)
        names.emplace_back(o->name);
    return names;
}

}  // namespace talvex
