// Soak: N status acquisitions (the 21 calls) through the Modbus control
// against the in-process simulator on loopback, with a random fault on
// about half of them, every kind the simulator has. Before each one the
// unit's values change, so that a stale or misplaced answer shows. Prints
// the descriptors and resident memory at the start, middle and end, the
// longest acquisition against TimeOut, and how the faulty acquisitions
// failed. Fails (exit 1) when a fault-free acquisition did not show the
// unit's values, or when descriptors were not all given back.
//
// A fault that costs a timeout or the link starts an outage: the control
// fails fast while its probe looks for the unit. After such a fault the soak
// waits (bounded) until the probe has found the unit again, as an operator's
// next tick would, with a probe pause of 10 ms instead of seconds, and
// counts those waits. A fault-free acquisition that is still held off
// (NotConnected or Retrying) is counted apart, the control is pointed at
// the unit again (setRemotePort, which forgets the link state) and the
// acquisition repeated: that one must show the unit's values.
//
//   soak_acquisition [--count=N] [--seed=S] [--timeout-ms=MS]

#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "unit/AcquisitionPlan.h"

#include <dirent.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>

using namespace talvex;
using SteadyClock = std::chrono::steady_clock;

namespace {

const char* const Usage = R"(Usage: soak_acquisition [OPTION]...
Runs status acquisitions through the Modbus control against the in-process
simulator, a random fault on about half of them, and checks that every
fault-free one shows the unit's values and that descriptors stay flat.

  --count=N        acquisitions (default: 10000)
  --seed=S         seed of the fault and value sequence (default: 1)
  --timeout-ms=MS  the control's TimeOut (default: 200)
  --help           display this help and exit
)";

long decimal(std::string_view text, const char* option, long lo, long hi) {
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
        std::fprintf(stderr, "soak_acquisition: %s: '%.*s' is not a decimal number from %ld to %ld\n", option,
                     int(text.size()), text.data(), lo, hi);
        std::exit(2);
    }
    return v;
}

int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (const dirent* e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1;  // the directory's own
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

const char* errorName(qint32 number) {
    switch (number) {
    case err::ConnectFailed: return "ConnectFailed";
    case err::Timeout: return "Timeout";
    case err::LinkLost: return "LinkLost";
    case err::BadResponse: return "BadResponse";
    case err::UnitException: return "UnitException";
    case err::NotConnected: return "NotConnected";
    case err::Retrying: return "Retrying";
    case err::NoData: return "NoData";
    case 0: return "no error";
    default: return "other";
    }
}

// What the unit holds for one acquisition.
struct UnitValues {
    std::array<std::int32_t, 8> analog{};
    std::array<bool, 4> contacts{};
    std::array<bool, 4> relays{};
};

const std::array<std::string, 6> Info = {"TALVEX28", "Rev.1.00", "SOAK0001", "HW-A", "02:00:00:00:00:28", "耐久試験"};

// One acquisition's outcome: the first error of each call (0: none), and
// whether everything it showed was the unit's.
struct Outcome {
    qint32 firstError = 0;  // of GetBin
    int failures = 0;
    bool onlyNotConnected = true;
    bool showedTheUnit = true;
    double ms = 0;
};

Outcome acquire(UnitControl& c, const UnitValues& unit) {
    Outcome o;
    const auto t0 = SteadyClock::now();
    auto call = [&](auto&& fn) {
        try {
            fn();
        } catch (const UnitError& e) {
            if (o.failures == 0)
                o.firstError = e.number();
            ++o.failures;
            o.onlyNotConnected =
                o.onlyNotConnected && (e.number() == err::NotConnected || e.number() == err::Retrying);
            o.showedTheUnit = false;
        }
    };
    auto expect = [&](bool same) { o.showedTheUnit = o.showedTheUnit && same; };
    // The plan's calls, each made whatever the one before met.
    struct Steps final : talvex::unit::AcquisitionSteps {
        UnitControl& c;
        const UnitValues& values;
        decltype(call)& make;
        decltype(expect)& same;
        Steps(UnitControl& c, const UnitValues& v, decltype(call)& make, decltype(expect)& same)
            : c(c), values(v), make(make), same(same) {}
        void processImage() override { make([&] { c.GetBin(); }); }
        void identification() override {
            for (const talvex::unit::IdentificationCall& info : talvex::unit::IdentificationCalls)
                make([&] { same((c.*info.read)().toString().toStdString() == Info[std::size_t(info.text - 1)]); });
        }
        void contact(qint16& i) override {
            make([&] { same(c.BiVal(i).toInt() == (values.contacts[std::size_t(i)] ? 1 : 0)); });
        }
        void relay(qint16& i) override {
            make([&] { same(c.BoVal(i).toInt() == (values.relays[std::size_t(i)] ? 1 : 0)); });
        }
        bool analogReady() override {
            make([&] { same(c.GetAin().toInt() == -1); });
            return true;  // the values are checked whatever GetAin said
        }
        void analog(qint16& i) override {
            make([&] { same(c.AinVal(i).toInt() == values.analog[std::size_t(i)]); });
        }
    } steps(c, unit, call, expect);
    talvex::unit::followAcquisitionPlan(steps);
    o.ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    return o;
}

// The faults: every kind of SimFault, and the unit switched off (the port
// refused, open links dropped) or restarted (open links dropped).
enum class Extra { None, Off, Restart };
struct FaultChoice {
    SimFault::Kind kind = SimFault::Kind::None;
    Extra extra = Extra::None;
    std::string name() const {
        return extra == Extra::Off ? "unit off" : extra == Extra::Restart ? "unit restart" : faultName(kind);
    }
};

std::vector<FaultChoice> faultChoices() {
    std::vector<FaultChoice> all;
    for (const SimFault::Kind k : AllFaultKinds)
        all.push_back({k, Extra::None});
    all.push_back({SimFault::Kind::None, Extra::Off});
    all.push_back({SimFault::Kind::None, Extra::Restart});
    return all;
}

// Waits (bounded) until only the control's own connection is open, so that
// descriptors of connections still ending (a late answer) are not counted.
void settle(const UnitSimulator& sim, int timeoutMs) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(4 * timeoutMs + 2000);
    while (sim.connections() > 1 && SteadyClock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
    long count = 10000, seed = 1, timeoutMs = 200;
    const option options[] = {{"count", required_argument, nullptr, 'c'},
                              {"seed", required_argument, nullptr, 's'},
                              {"timeout-ms", required_argument, nullptr, 't'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        switch (c) {
        case 'c': count = decimal(optarg, "--count", 2, 100'000'000); break;
        case 's': seed = decimal(optarg, "--seed", 0, 2'000'000'000); break;
        case 't': timeoutMs = decimal(optarg, "--timeout-ms", 10, 60'000); break;
        case 'h': std::fputs(Usage, stdout); return 0;
        default: std::fputs(Usage, stderr); return 2;
        }
    }

    SimOptions so;
    so.port = 0;
    for (std::size_t n = 0; n < Info.size(); ++n)
        so.info[n] = Info[n];
    UnitSimulator sim(so);
    sim.start();

    std::mt19937_64 rng{static_cast<std::uint64_t>(seed)};
    std::uniform_int_distribution<std::int32_t> microvolts(-2'500'000, 2'500'000);
    std::uniform_int_distribution<int> exceptionCode(1, 11);
    const std::vector<FaultChoice> choices = faultChoices();
    std::uniform_int_distribution<std::size_t> pick(0, choices.size() - 1);

    UnitValues unit;
    auto newValues = [&] {
        for (std::size_t ch = 0; ch < 8; ++ch) {
            unit.analog[ch] = microvolts(rng);
            sim.setAnalogValue(int(ch), unit.analog[ch]);
        }
        const auto bits = rng();
        for (std::size_t ch = 0; ch < 4; ++ch) {
            unit.contacts[ch] = (bits >> ch) & 1;
            unit.relays[ch] = (bits >> (ch + 4)) & 1;
            sim.setContactInput(int(ch), unit.contacts[ch]);
            sim.setRelay(int(ch), unit.relays[ch]);
        }
    };

    ModbusUnitControl control{LinkOptions{.probePause = [](qint32) { return std::chrono::milliseconds(10); }}};
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(sim.port());
    control.setTimeOut(qint32(timeoutMs));
    auto repoint = [&] { control.setRemotePort(sim.port()); };

    newValues();
    if (!acquire(control, unit).showedTheUnit) {
        std::printf("soak: the first acquisition did not show the unit\n");
        return 1;
    }
    settle(sim, int(timeoutMs));
    const int fdStart = openDescriptors();
    const double rssStart = residentMiB();
    int fdMiddle = -1;
    double rssMiddle = 0;

    std::map<std::string, std::map<std::string, int>> faulty;  // fault -> GetBin's error -> count
    long faultFree = 0, shown = 0, wrong = 0, heldOff = 0, probeWaits = 0;
    double longest = 0, longestFaultFree = 0;
    std::string longestWhat;
    bool afterFault = false;
    const auto began = SteadyClock::now();

    for (long i = 0; i < count; ++i) {
        if (i == count / 2) {
            fdMiddle = openDescriptors();
            rssMiddle = residentMiB();
        }
        newValues();
        const bool withFault = rng() % 2 == 0;
        if (withFault) {
            const FaultChoice f = choices[pick(rng)];
            if (f.extra == Extra::Off) {
                sim.setRefuseConnections(true);
                sim.dropConnections();
            } else if (f.extra == Extra::Restart) {
                sim.dropConnections();
            } else {
                sim.setFault({.kind = f.kind,
                              .times = 1,
                              .lateMs = int(timeoutMs) + 50,
                              .exceptionCode = exceptionCode(rng)});
            }
            const Outcome o = acquire(control, unit);
            sim.clearFault();
            if (f.extra == Extra::Off)
                sim.setRefuseConnections(false);
            if (control.probing()) {
                ++probeWaits;
                const auto end = SteadyClock::now() + std::chrono::milliseconds(4 * timeoutMs + 2000);
                while (control.probing() && SteadyClock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++faulty[f.name()][errorName(o.firstError)];
            if (o.ms > longest) {
                longest = o.ms;
                longestWhat = f.name();
            }
            afterFault = afterFault || o.failures > 0;
            continue;
        }
        ++faultFree;
        Outcome o = acquire(control, unit);
        if (!o.showedTheUnit && o.onlyNotConnected && afterFault) {
            ++heldOff;
            repoint();
            const double heldMs = o.ms;
            o = acquire(control, unit);
            o.ms += heldMs;
        }
        afterFault = o.failures > 0;
        if (o.showedTheUnit)
            ++shown;
        else if (++wrong <= 10)
            std::printf("acquisition %ld: fault-free, but did not show the unit (first error %s, %d calls failed)\n",
                        i, errorName(o.firstError), o.failures);
        longestFaultFree = std::max(longestFaultFree, o.ms);
        if (o.ms > longest) {
            longest = o.ms;
            longestWhat = "fault-free";
        }
    }
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - began).count();

    // The end: one more fault-free acquisition on a re-pointed control, so
    // that the link is in the same state as at the start.
    repoint();
    newValues();
    const bool lastShown = acquire(control, unit).showedTheUnit;
    settle(sim, int(timeoutMs));
    const int fdEnd = openDescriptors();
    const double rssEnd = residentMiB();
    sim.stop();

    std::printf("soak: %ld acquisitions, seed %ld, TimeOut %ld ms, %.1f s\n", count, seed, timeoutMs, elapsed);
    std::printf("faulty acquisitions, by fault and the error GetBin raised:\n");
    for (const auto& [name, errors] : faulty) {
        int total = 0;
        std::string detail;
        for (const auto& [e, n] : errors) {
            total += n;
            detail += (detail.empty() ? "" : ", ") + std::string(e) + ' ' + std::to_string(n);
        }
        std::printf("  %-22s %5d  (%s)\n", name.c_str(), total, detail.c_str());
    }
    std::printf("descriptors: start %d, middle %d, end %d\n", fdStart, fdMiddle, fdEnd);
    std::printf("resident memory: start %.1f MiB, middle %.1f MiB, end %.1f MiB\n", rssStart, rssMiddle, rssEnd);
    std::printf("longest acquisition: %.1f ms (%s), %.2f x TimeOut; longest fault-free: %.1f ms\n", longest,
                longestWhat.c_str(), longest / double(timeoutMs), longestFaultFree);
    std::printf("fault-free acquisitions: %ld, showing the unit's values: %ld, not: %ld; held off right after a "
                "fault and shown once re-pointed: %ld\n",
                faultFree, shown, wrong, heldOff);
    std::printf("outages after a fault, each waited out until the probe found the unit: %ld\n", probeWaits);

    const bool fdsFlat = fdEnd >= 0 && fdEnd <= fdStart;
    const bool passed = wrong == 0 && lastShown && fdsFlat && faultFree > 0;
    std::printf("soak: %s%s%s%s\n", passed ? "passed" : "FAILED", wrong ? "; fault-free acquisitions went wrong" : "",
                fdsFlat ? "" : "; descriptors grew", lastShown ? "" : "; the closing acquisition failed");
    return passed ? 0 : 1;
}
