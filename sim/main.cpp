// talvex28-unitsim: the unit simulator as a program. Prints one line
// "listening on ADDR:PORT" on stdout when ready, logs to stderr, and stops
// cleanly on SIGINT and SIGTERM.

#include "UnitSimulator.h"

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

const char* const Usage = R"(Usage: talvex28-unitsim [options]

A Modbus/TCP simulator of the TALVEX28 remote I/O unit (8 analog inputs,
4 contact inputs, 4 relay outputs); the register map is docs/protocol.md.

Options:
  --listen ADDR          address to listen on (default 127.0.0.1; 0.0.0.0 or ::
                         for every interface)
  --port N               port (default 20000; 0 picks a free one)
  --ain N=VALUE          fix analog Ch.N (1-8) at VALUE microvolts (repeatable);
                         unfixed channels move slowly within their range
  --di N=0|1             fix contact Ch.N (1-4) (repeatable); unfixed ones toggle
  --calibration-ms MS    how long an A/D calibration runs (default 2000)
  --info N=TEXT          identification text N (1-6): 1 model, 2 firmware
                         revision, 3 serial number, 4 hardware revision,
                         5 MAC address, 6 unit name (up to 32 bytes of UTF-8)
  --delay-ms MS          wait before every answer (default 0)
  --verbose              a log line per request
  --help                 this text
  --version              the program's version

Fault injection (for tests):
  --fault KIND           no-answer, late-answer, drop-mid-answer, malformed,
                         wrong-tid, busy or exception
  --fault-times N        only the next N requests get the fault (default: all)
  --fault-function FC    only requests with function code FC (decimal or 0x..)
  --late-ms MS           late-answer: extra wait (default 6000, beyond the
                         client's default timeout of 5000)
  --exception-code N     exception: the code answered (default 4)
  --refuse               refuse connections (the port stays closed)
)";

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "talvex28-unitsim: " << message << "\n(--help lists the options)\n";
    std::exit(2);
}

long number(const std::string& text, const std::string& option, long lo, long hi) {
    try {
        std::size_t used = 0;
        const long v = std::stol(text, &used, 0);
        if (used == text.size() && v >= lo && v <= hi)
            return v;
    } catch (const std::exception&) {
    }
    fail(option + ": '" + text + "' is not a number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

// "N=VALUE" with N in 1..max.
std::pair<int, std::string> indexed(const std::string& text, const std::string& option, int max) {
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        fail(option + ": expected N=VALUE, got '" + text + "'");
    return {int(number(text.substr(0, eq), option, 1, max)), text.substr(eq + 1)};
}

using Kind = talvex::SimFault::Kind;
Kind faultKind(const std::string& text) {
    static const std::map<std::string, Kind> kinds = {
        {"no-answer", Kind::NoAnswer},     {"late-answer", Kind::LateAnswer}, {"drop-mid-answer", Kind::DropMidAnswer},
        {"malformed", Kind::Malformed},    {"wrong-tid", Kind::WrongTransactionId}, {"busy", Kind::Busy},
        {"exception", Kind::Exception},
    };
    const auto it = kinds.find(text);
    if (it == kinds.end())
        fail("--fault: unknown kind '" + text + "'");
    return it->second;
}
}  // namespace

int main(int argc, char** argv) {
    talvex::SimOptions opt;
    opt.fault.lateMs = 6000;
    std::optional<Kind> kind;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= argc)
                fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "talvex28-unitsim " TALVEX_VERSION "\n";
            return 0;
        } else if (arg == "--listen") {
            opt.listenAddress = value();
        } else if (arg == "--port") {
            opt.port = std::uint16_t(number(value(), arg, 0, 65535));
        } else if (arg == "--ain") {
            const auto [n, v] = indexed(value(), arg, 8);
            opt.analog[std::size_t(n - 1)] = std::int32_t(number(v, arg, INT32_MIN, INT32_MAX));
        } else if (arg == "--di") {
            const auto [n, v] = indexed(value(), arg, 4);
            opt.contacts[std::size_t(n - 1)] = number(v, arg, 0, 1) == 1;
        } else if (arg == "--calibration-ms") {
            opt.calibrationMs = int(number(value(), arg, 0, 3'600'000));
        } else if (arg == "--info") {
            const auto [n, v] = indexed(value(), arg, 6);
            opt.info[std::size_t(n - 1)] = v;
        } else if (arg == "--delay-ms") {
            opt.delayMs = int(number(value(), arg, 0, 3'600'000));
        } else if (arg == "--verbose") {
            opt.verbose = true;
        } else if (arg == "--fault") {
            kind = faultKind(value());
        } else if (arg == "--fault-times") {
            opt.fault.times = int(number(value(), arg, 1, INT32_MAX));
        } else if (arg == "--fault-function") {
            opt.fault.functionCode = int(number(value(), arg, 1, 127));
        } else if (arg == "--late-ms") {
            opt.fault.lateMs = int(number(value(), arg, 0, 3'600'000));
        } else if (arg == "--exception-code") {
            opt.fault.exceptionCode = int(number(value(), arg, 1, 255));
        } else if (arg == "--refuse") {
            opt.refuseConnections = true;
        } else {
            fail("unknown option '" + arg + "'");
        }
    }
    if (kind)
        opt.fault.kind = *kind;

    static std::mutex logMutex;
    opt.log = [](const std::string& line) {
        std::lock_guard lock(logMutex);
        std::fprintf(stderr, "%s\n", line.c_str());
    };

    // Block the stop signals before any thread starts, so that only sigwait
    // below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    talvex::UnitSimulator sim(opt);
    try {
        sim.start();
    } catch (const std::exception& e) {
        std::cerr << "talvex28-unitsim: " << e.what() << '\n';
        return 1;
    }
    std::printf("listening on %s\n", sim.address().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    sim.stop();
    std::fprintf(stderr, "stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}
