#pragma once

// What the benchmark harnesses share: simulators on loopback, a bare
// libmodbus connection for the baselines, a reporter that keeps the figures
// for the summary lines, and the summary line of a run against its baseline.

#include <UnitSimulator.h>

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <QtGlobal>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace talvex {
class ModbusUnitControl;
}

namespace talvex::bench {

// Window benchmarks need no display unless one is asked for.
void useOffscreenUnlessSet();

// A simulator on an ephemeral loopback port; `adjust` sets the rest.
UnitSimulator loopbackSimulator(const std::function<void(SimOptions&)>& adjust = {});

// Points the control at the simulator's port on 127.0.0.1.
void connectLoopback(ModbusUnitControl& control, std::uint16_t port, qint32 timeOutMs);

// A libmodbus connection to the unit id the simulator answers, with nothing
// of ours in between: the floor a baseline is measured on. A failed connect
// skips the run with "cannot connect to the simulator".
class BareModbus {
public:
    BareModbus(std::uint16_t port, benchmark::State& state);
    ~BareModbus();
    BareModbus(const BareModbus&) = delete;
    BareModbus& operator=(const BareModbus&) = delete;

    bool connected() const { return connected_; }
    modbus_t* get() const { return ctx_; }

private:
    modbus_t* ctx_;
    bool connected_ = false;
};

// Keeps each run's real time per iteration (ns) and one counter, by name
// with its argument if it has one ("BM_Acquisition/20").
class Collecting : public benchmark::ConsoleReporter {
public:
    explicit Collecting(std::string counter, OutputOptions options = OO_Defaults);

    std::map<std::string, double> ns;
    std::map<std::string, double> transactions;

    bool has(const std::string& name) const { return ns.count(name) != 0; }
    void ReportRuns(const std::vector<Run>& runs) override;

private:
    std::string counter_;
};

// Colours only on a terminal, so that piped figures stay plain text.
benchmark::ConsoleReporter::OutputOptions plainWhenPiped();

// Starts the simulators, runs the benchmarks chosen on the command line into
// `reporter`, and stops the simulators again.
void runAgainst(std::initializer_list<UnitSimulator*> simulators, Collecting& reporter);

inline const char* verdict(bool met) { return met ? "met" : "missed"; }

// Prints "<label>: <run> us, <baseLabel>: <base> us, ratio <r> (target <=
// <target>: met|missed)", or "<label>: not measured" and returns false when
// either run is missing.
bool printAgainstBaseline(const Collecting& reporter, const char* label, const std::string& run,
                          const char* baseLabel, const std::string& base, double target);

}  // namespace talvex::bench
