// A relay press in the real window (click to the four readouts written)
// with the Modbus control against the in-process simulator on loopback,
// against the floor it cannot beat: the two Modbus transactions a press
// needs (one coil write, one process-image read) made bare with libmodbus
// in the same run. Prints both (medians of interleaved repetitions), the
// median of their per-repetition ratios and the transactions a press cost
// according to the simulator.
#include "bench/BareModbus.h"
#include "bench/BenchSupport.h"
#include "tests/support/UntilIdle.h"
#include "core/EnvSettings.h"
#include "device/ModbusUnitControl.h"
#include "modbus/RegisterMap.h"
#include "sim/UnitSimulator.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <cstdio>
#include <memory>

using namespace talvex;

namespace {

UnitSimulator& simulator() {
    static UnitSimulator sim = bench::loopbackSimulator();
    return sim;
}

// A press's two transactions made bare: Ch.2's relay switched, the image
// read back. False when either failed.
bool bareTwoTransactions(modbus_t* ctx, bool on, uint16_t* image) {
    return modbus_write_bit(ctx, regmap::RelayFirst + 1, on ? 1 : 0) == 1 &&
           modbus_read_input_registers(ctx, regmap::ImageFirst, regmap::ImageCount, image) == regmap::ImageCount;
}

// On the caller's thread, or (`handedOver`) each handed to a thread and
// back: the least a window that never waits on a socket pays on top of them.
void bareTwoTransactionsBench(benchmark::State& state, bool handedOver) {
    UnitSimulator& sim = simulator();
    bench::BareModbus bare(sim.port(), state);
    if (!bare.connected())
        return;
    modbus_t* ctx = bare.get();
    uint16_t image[regmap::ImageCount];
    bool on = false, ok = true;
    bench::HandOver handOver([&] { ok = bareTwoTransactions(ctx, on, image); });
    for (auto _ : state) {
        on = !on;
        if (handedOver)
            handOver.run();
        else
            ok = bareTwoTransactions(ctx, on, image);
        if (!ok) {
            state.SkipWithError("transaction failed");
            break;
        }
        benchmark::DoNotOptimize(image[regmap::RelayOutputs]);
    }
}

void BM_BareTwoTransactions(benchmark::State& state) { bareTwoTransactionsBench(state, false); }
void BM_BareTwoTransactionsHandedOver(benchmark::State& state) { bareTwoTransactionsBench(state, true); }

void BM_RelayPress(benchmark::State& state) {
    UnitSimulator& sim = simulator();
    EnvSettings env{QStringLiteral("127.0.0.1"), sim.port(), 3, 5000};
    FrmSetEnv setEnv;
    FrmMain w(std::make_unique<ModbusUnitControl>(), env, setEnv);
    w.cmdBoOff[1]->click();  // connects; not part of a press
    untilIdle(w);
    sim.resetCounters();
    std::int64_t presses = 0;
    bool on = false;
    for (auto _ : state) {
        on = !on;
        (on ? w.cmdBoOn : w.cmdBoOff)[1]->click();
        untilIdle(w);
        ++presses;
    }
    const QString expected = on ? QStringLiteral("ON") : QStringLiteral("OFF");
    if (w.lblBoVal[1]->text() != expected || !w.statusText().isEmpty())
        state.SkipWithError("the press did not show the relay");
    state.counters["transactions_per_press"] = double(sim.transactions()) / double(presses ? presses : 1);
}

BENCHMARK(BM_BareTwoTransactions)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_BareTwoTransactionsHandedOver)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_RelayPress)->UseRealTime()->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
    bench::useOffscreenUnlessSet();
    QApplication app(argc, argv);
    bench::initialize(argc, argv);

    bench::Collecting reporter("transactions_per_press", bench::plainWhenPiped());
    bench::runAgainst({&simulator()}, reporter);

    bench::printAgainstBaseline(reporter, "relay press", "BM_RelayPress", "two bare transactions on the caller's thread",
                                "BM_BareTwoTransactions", 0);
    const bool met = bench::printAgainstBaseline(reporter, "relay press", "BM_RelayPress",
                                                 "two bare transactions handed to a thread and back",
                                                 "BM_BareTwoTransactionsHandedOver", 1.5);
    std::printf("relay press: %.2f transactions per press (expected 2)\n", reporter.transactions["BM_RelayPress"]);
    benchmark::Shutdown();
    return met ? 0 : 1;
}
