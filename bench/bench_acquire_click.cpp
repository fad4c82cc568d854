// A click of the acquire button in the real window (click to the last
// readout written) with the Modbus control against the in-process
// simulator on loopback, against the bare acquisition of the same control
// in the same run: the 21 calls of one acquisition made directly, without
// window, cursor or status line. Prints both and their ratio.
#include <EnvSettings.h>
#include <FrmMain.h>
#include <FrmSetEnv.h>
#include <ModbusUnitControl.h>
#include <UnitSimulator.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

using namespace talvex;

namespace {

UnitSimulator& simulator() {
    static UnitSimulator sim = [] {
        SimOptions o;
        o.port = 0;
        o.analog[7] = 1234;
        return UnitSimulator(o);
    }();
    return sim;
}

void BM_BareAcquisition(benchmark::State& state) {
    UnitSimulator& sim = simulator();
    ModbusUnitControl unit;
    unit.setRemoteHost(QStringLiteral("127.0.0.1"));
    unit.setRemotePort(sim.port());
    unit.setTimeOut(5000);
    unit.GetBin();  // connects; not part of a run
    sim.resetCounters();
    std::int64_t runs = 0;
    qint32 last = 0;
    for (auto _ : state) {
        unit.GetBin();
        benchmark::DoNotOptimize(unit.MachineInfo1());
        benchmark::DoNotOptimize(unit.MachineInfo2());
        benchmark::DoNotOptimize(unit.MachineInfo6());
        for (qint16 i = 0; i <= 3; ++i) {
            benchmark::DoNotOptimize(unit.BiVal(i));
            benchmark::DoNotOptimize(unit.BoVal(i));
        }
        if (unit.GetAin().toInt() == -1)
            for (qint16 i = 0; i <= 7; ++i)
                last = unit.AinVal(i).toInt();
        ++runs;
    }
    if (last != 1234)
        state.SkipWithError("the bare run did not read Ch.8");
    state.counters["transactions_per_run"] = double(sim.transactions()) / double(runs ? runs : 1);
}

void BM_AcquireClick(benchmark::State& state) {
    UnitSimulator& sim = simulator();
    EnvSettings env{QStringLiteral("127.0.0.1"), sim.port(), 3, 5000};
    FrmSetEnv setEnv;
    FrmMain w(std::make_unique<ModbusUnitControl>(), env, setEnv);
    w.cmdGet->click();  // connects; not part of a click
    sim.resetCounters();
    std::int64_t clicks = 0;
    for (auto _ : state) {
        w.cmdGet->click();
        ++clicks;
    }
    if (w.lblAinVal[7]->text() != QStringLiteral("1234") || !w.statusText().startsWith(QStringLiteral("CONNECT")))
        state.SkipWithError("the click did not show the unit");
    state.counters["transactions_per_run"] = double(sim.transactions()) / double(clicks ? clicks : 1);
}

BENCHMARK(BM_BareAcquisition)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AcquireClick)->UseRealTime()->MinTime(1.0);

class Collecting : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    std::map<std::string, double> transactions;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            const std::string name = r.run_name.function_name;
            ns[name] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond   ? 1e3
                                                  : r.time_unit == benchmark::kMillisecond ? 1e6
                                                  : r.time_unit == benchmark::kSecond      ? 1e9
                                                                                           : 1.0);
            if (auto it = r.counters.find("transactions_per_run"); it != r.counters.end())
                transactions[name] = it->second.value;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    simulator().start();

    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    simulator().stop();

    const auto bare = reporter.ns.find("BM_BareAcquisition");
    const auto click = reporter.ns.find("BM_AcquireClick");
    if (bare == reporter.ns.end() || click == reporter.ns.end()) {
        std::printf("acquire click: not measured\n");
        return 1;
    }
    const double ratio = click->second / bare->second;
    std::printf("acquire click: %.1f us, bare acquisition: %.1f us, ratio %.2f (target <= 1.50: %s)\n",
                click->second / 1e3, bare->second / 1e3, ratio, ratio <= 1.5 ? "met" : "missed");
    std::printf("transactions per run: click %.2f, bare %.2f\n", reporter.transactions["BM_AcquireClick"],
                reporter.transactions["BM_BareAcquisition"]);
    benchmark::Shutdown();
    return 0;
}
