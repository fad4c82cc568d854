#include "BenchSupport.h"

#include <ModbusUnitControl.h>
#include <RegisterMap.h>

#include <QString>

#include <cstdio>

#include <unistd.h>

namespace talvex::bench {

void useOffscreenUnlessSet() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

UnitSimulator loopbackSimulator(const std::function<void(SimOptions&)>& adjust) {
    SimOptions o;
    o.port = 0;
    if (adjust)
        adjust(o);
    return UnitSimulator(o);
}

void connectLoopback(ModbusUnitControl& control, std::uint16_t port, qint32 timeOutMs) {
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(port);
    control.setTimeOut(timeOutMs);
}

BareModbus::BareModbus(std::uint16_t port, benchmark::State& state) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (ctx_ && modbus_set_slave(ctx_, regmap::UnitId) == 0)
        connected_ = modbus_connect(ctx_) == 0;
    if (!connected_)
        state.SkipWithError("cannot connect to the simulator");
}

BareModbus::~BareModbus() {
    if (!ctx_)
        return;
    modbus_close(ctx_);
    modbus_free(ctx_);
}

Collecting::Collecting(std::string counter, OutputOptions options)
    : ConsoleReporter(options), counter_(std::move(counter)) {}

void Collecting::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
        if (r.error_occurred || r.run_type != Run::RT_Iteration)
            continue;
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty())
            name += '/' + r.run_name.args;
        ns[name] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond   ? 1e3
                                              : r.time_unit == benchmark::kMillisecond ? 1e6
                                              : r.time_unit == benchmark::kSecond      ? 1e9
                                                                                       : 1.0);
        if (auto it = r.counters.find(counter_); it != r.counters.end())
            transactions[name] = it->second.value;
    }
}

benchmark::ConsoleReporter::OutputOptions plainWhenPiped() {
    return isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                  : benchmark::ConsoleReporter::OO_Tabular;
}

void runAgainst(std::initializer_list<UnitSimulator*> simulators, Collecting& reporter) {
    for (UnitSimulator* sim : simulators)
        sim->start();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (UnitSimulator* sim : simulators)
        sim->stop();
}

bool printAgainstBaseline(const Collecting& reporter, const char* label, const std::string& run,
                          const char* baseLabel, const std::string& base, double target) {
    if (!reporter.has(run) || !reporter.has(base)) {
        std::printf("%s: not measured\n", label);
        return false;
    }
    const double runNs = reporter.ns.at(run);
    const double baseNs = reporter.ns.at(base);
    const double ratio = runNs / baseNs;
    std::printf("%s: %.1f us, %s: %.1f us, ratio %.2f (target <= %.2f: %s)\n", label, runNs / 1e3, baseLabel,
                baseNs / 1e3, ratio, target, verdict(ratio <= target));
    return true;
}

}  // namespace talvex::bench
