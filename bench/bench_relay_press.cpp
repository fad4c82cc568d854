// A relay press in the real window (click to the four readouts written)
// with the Modbus control against the in-process simulator on loopback,
// against the floor it cannot beat: the two Modbus transactions a press
// needs (one coil write, one process-image read) made bare with libmodbus
// in the same run. Prints both, their ratio and the transactions a press
// cost according to the simulator.
#include <EnvSettings.h>
#include <FrmMain.h>
#include <FrmSetEnv.h>
#include <ModbusUnitControl.h>
#include <RegisterMap.h>
#include <UnitSimulator.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

using namespace talvex;

namespace {

UnitSimulator& simulator() {
    static UnitSimulator sim = [] {
        SimOptions o;
        o.port = 0;
        return UnitSimulator(o);
    }();
    return sim;
}

void BM_BareTwoTransactions(benchmark::State& state) {
    UnitSimulator& sim = simulator();
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", sim.port());
    modbus_set_slave(ctx, regmap::UnitId);
    if (!ctx || modbus_connect(ctx) != 0) {
        state.SkipWithError("cannot connect to the simulator");
        return;
    }
    uint16_t image[regmap::ImageCount];
    bool on = false;
    for (auto _ : state) {
        on = !on;
        if (modbus_write_bit(ctx, regmap::RelayFirst + 1, on ? 1 : 0) != 1 ||
            modbus_read_input_registers(ctx, regmap::ImageFirst, regmap::ImageCount, image) != regmap::ImageCount) {
            state.SkipWithError("transaction failed");
            break;
        }
        benchmark::DoNotOptimize(image[regmap::RelayOutputs]);
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

void BM_RelayPress(benchmark::State& state) {
    UnitSimulator& sim = simulator();
    EnvSettings env{QStringLiteral("127.0.0.1"), sim.port(), 3, 5000};
    FrmSetEnv setEnv;
    FrmMain w(std::make_unique<ModbusUnitControl>(), env, setEnv);
    w.cmdBoOff[1]->click();  // connects; not part of a press
    sim.resetCounters();
    std::int64_t presses = 0;
    bool on = false;
    for (auto _ : state) {
        on = !on;
        (on ? w.cmdBoOn : w.cmdBoOff)[1]->click();
        ++presses;
    }
    const QString expected = on ? QStringLiteral("ON") : QStringLiteral("OFF");
    if (w.lblBoVal[1]->text() != expected || !w.statusText().isEmpty())
        state.SkipWithError("the press did not show the relay");
    state.counters["transactions_per_press"] = double(sim.transactions()) / double(presses ? presses : 1);
}

BENCHMARK(BM_BareTwoTransactions)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RelayPress)->UseRealTime()->MinTime(1.0);

// Keeps each benchmark's real time per iteration (ns) and its counters.
class Collecting : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that piped figures stay plain text.
    Collecting() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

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
            if (auto it = r.counters.find("transactions_per_press"); it != r.counters.end())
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

    const auto bare = reporter.ns.find("BM_BareTwoTransactions");
    const auto press = reporter.ns.find("BM_RelayPress");
    if (bare == reporter.ns.end() || press == reporter.ns.end()) {
        std::printf("relay press: not measured\n");
        return 1;
    }
    const double ratio = press->second / bare->second;
    std::printf("relay press: %.1f us, two bare transactions: %.1f us, ratio %.2f (target <= 1.50: %s)\n",
                press->second / 1e3, bare->second / 1e3, ratio, ratio <= 1.5 ? "met" : "missed");
    std::printf("relay press: %.2f transactions per press (expected 2)\n", reporter.transactions["BM_RelayPress"]);
    benchmark::Shutdown();
    return 0;
}
