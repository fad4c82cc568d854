#pragma once

// What the benchmark harnesses share: simulators on loopback, a raw
// loopback connection for the baselines, a reporter that keeps the figures
// for the summary lines, and the summary line of a run against its baseline.
//
// A figure is never one sample: every benchmark runs in repetitions
// (default 10), interleaved at random with the others of its harness, so
// that a run and its baseline share the machine's ups and downs. A ratio is
// the median of the per-repetition ratios, printed with its spread.

#include "sim/UnitSimulator.h"

#include <benchmark/benchmark.h>

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// A TCP connection to 127.0.0.1:port with TCP_NODELAY, as a client that
// sends whole requests holds it: the descriptor, or -1 when it cannot connect.
int connectTcpLoopback(std::uint16_t port);

// Google Benchmark's Initialize on a copy of the command line, with
// repetitions and random interleaving on unless it sets them:
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true.
// The caller's argc and argv stay as they are (QApplication holds them).
void initialize(int argc, char** argv);

// Colours only on a terminal, so that piped figures stay plain text.
benchmark::ConsoleReporter::OutputOptions plainWhenPiped();

// Keeps each repetition's real time per iteration (ns) and its counters, by
// name with its argument if it has one ("BM_Acquisition/20"); `counter` is
// also kept apart as `transactions`. Shows only
// the aggregates (mean, median, spread) of each benchmark.
class Collecting : public benchmark::ConsoleReporter {
public:
    explicit Collecting(std::string counter, OutputOptions options = plainWhenPiped());

    std::map<std::string, std::vector<double>> samples;  // ns, in repetition order
    std::map<std::string, double> ns;                    // median of samples
    std::map<std::string, double> transactions;          // the highest of the repetitions
    // Every counter by name, the highest of the repetitions.
    std::map<std::string, std::map<std::string, double>> counters;

    bool has(const std::string& name) const { return ns.count(name) != 0; }
    void ReportRuns(const std::vector<Run>& runs) override;

private:
    std::string counter_;
};

// A run against its baseline: the per-repetition ratios (repetition i of
// the run over repetition i of the baseline) and their quartiles.
struct Ratio {
    std::size_t n = 0;
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
    double runNs = 0, baseNs = 0;  // the medians of each
};
// nullopt when either was not measured.
std::optional<Ratio> ratio(const Collecting& reporter, const std::string& run, const std::string& base);
// The count, median, quartiles and range of `values` (not empty), for
// ratios paired otherwise or for any figure's repetitions; runNs and
// baseNs stay 0.
Ratio spreadOf(std::vector<double> values);
// " ratio 1.23 (median of 10 paired repetitions; quartiles 1.20-1.27, range 1.15-1.40)"
std::string describe(const Ratio& r);

// Starts the simulators, runs the benchmarks chosen on the command line into
// `reporter`, and stops the simulators again.
void runAgainst(std::initializer_list<UnitSimulator*> simulators, Collecting& reporter);

// Runs `work` on a thread of its own, once per run(), the caller waiting for
// its end: the two wake-ups a window that hands its unit calls to a thread
// pays, for a baseline that pays them too.
class HandOver {
public:
    explicit HandOver(std::function<void()> work);
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    void run();

private:
    std::function<void()> work_;
    std::mutex m_;
    std::condition_variable cv_;
    bool asked_ = false, done_ = false, quit_ = false;
    std::thread thread_;
};

inline const char* verdict(bool met) { return met ? "met" : "missed"; }

// Prints "<label>: <run> us, <baseLabel>: <base> us (medians), ratio <r>
// (its spread) (target <= <target>: met|missed)", the verdict on the
// median ratio, or "<label>: not measured" when either run is missing. A
// target of 0 or below prints the ratio for information, without a verdict.
// Returns whether both were measured and the target met.
bool printAgainstBaseline(const Collecting& reporter, const char* label, const std::string& run,
                          const char* baseLabel, const std::string& base, double target);

}  // namespace talvex::bench
