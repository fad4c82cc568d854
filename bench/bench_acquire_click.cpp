// A click of the acquire button in the real window (click to the last
// readout written) with the Modbus control against the in-process
// simulator on loopback, against the bare acquisition of the same control
// in the same run: the 21 calls of one acquisition made directly, without
// window, cursor or status line, once on the caller's thread and once
// handed to a thread of its own and back, as the window hands its calls to
// the unit's thread so that it never waits on a socket. Prints each
// (medians of interleaved repetitions) and the median of their
// per-repetition ratios; the target is against the handed-over one.
#include "bench/BenchSupport.h"
#include "tests/support/UntilIdle.h"
#include "core/EnvSettings.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace talvex;

namespace {

UnitSimulator& simulator() {
    static UnitSimulator sim = bench::loopbackSimulator([](SimOptions& o) { o.analog[7] = 1234; });
    return sim;
}

// The 21 calls; Ch.8's value.
qint32 bareRun(ModbusUnitControl& unit) {
    qint32 last = 0;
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
    return last;
}

void BM_BareAcquisition(benchmark::State& state) {
    UnitSimulator& sim = simulator();
    ModbusUnitControl unit;
    bench::connectLoopback(unit, sim.port(), 5000);
    unit.GetBin();  // connects; not part of a run
    sim.resetCounters();
    std::int64_t runs = 0;
    qint32 last = 0;
    for (auto _ : state) {
        last = bareRun(unit);
        ++runs;
    }
    if (last != 1234)
        state.SkipWithError("the bare run did not read Ch.8");
    state.counters["transactions_per_run"] = double(sim.transactions()) / double(runs ? runs : 1);
}

// The same, each run handed to a thread waiting on a condition variable
// and its end handed back: the least a window that never waits on a socket
// pays on top of the calls.
void BM_BareAcquisitionHandedOver(benchmark::State& state) {
    UnitSimulator& sim = simulator();
    ModbusUnitControl unit;
    bench::connectLoopback(unit, sim.port(), 5000);
    unit.GetBin();
    sim.resetCounters();
    qint32 last = 0;
    bench::HandOver handOver([&] { last = bareRun(unit); });
    std::int64_t runs = 0;
    for (auto _ : state) {
        handOver.run();
        ++runs;
    }
    if (last != 1234)
        state.SkipWithError("the handed-over run did not read Ch.8");
    state.counters["transactions_per_run"] = double(sim.transactions()) / double(runs ? runs : 1);
}

void BM_AcquireClick(benchmark::State& state) {
    UnitSimulator& sim = simulator();
    EnvSettings env{QStringLiteral("127.0.0.1"), sim.port(), 3, 5000};
    FrmSetEnv setEnv;
    FrmMain w(std::make_unique<ModbusUnitControl>(), env, setEnv);
    w.cmdGet->click();  // connects; not part of a click
    untilIdle(w);
    sim.resetCounters();
    std::int64_t clicks = 0;
    for (auto _ : state) {
        w.cmdGet->click();
        untilIdle(w);
        ++clicks;
    }
    if (w.lblAinVal[7]->text() != QStringLiteral("1234") || !w.statusText().startsWith(QStringLiteral("CONNECT")))
        state.SkipWithError("the click did not show the unit");
    state.counters["transactions_per_run"] = double(sim.transactions()) / double(clicks ? clicks : 1);
}

BENCHMARK(BM_BareAcquisition)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_BareAcquisitionHandedOver)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_AcquireClick)->UseRealTime()->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
    bench::useOffscreenUnlessSet();
    QApplication app(argc, argv);
    bench::initialize(argc, argv);

    bench::Collecting reporter("transactions_per_run");
    bench::runAgainst({&simulator()}, reporter);

    // Beyond the handed-over calls a click must switch the button and the
    // cursor twice and write 16 readouts with their tooltips and accessible
    // names and the status line: a few microseconds of the window's own,
    // against one loopback transaction of about 17 us and two wake-ups.
    // Half as much again leaves room for that and for the machine's noise;
    // more would be the window doing work a click does not need.
    bench::printAgainstBaseline(reporter, "acquire click", "BM_AcquireClick", "bare acquisition on the caller's thread",
                                "BM_BareAcquisition", 0);
    const bool met = bench::printAgainstBaseline(reporter, "acquire click", "BM_AcquireClick",
                                                 "bare acquisition handed to a thread and back",
                                                 "BM_BareAcquisitionHandedOver", 1.5);
    std::printf("transactions per run: click %.2f, bare %.2f\n", reporter.transactions["BM_AcquireClick"],
                reporter.transactions["BM_BareAcquisition"]);
    benchmark::Shutdown();
    return met ? 0 : 1;
}
