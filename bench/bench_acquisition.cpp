// The 21-call status acquisition through the Modbus control against the
// in-process simulator on loopback, against the floor it cannot beat: one
// read of the process image (registers 0-18) on a raw socket of its own,
// one send of the request and one recv of the answer, measured in the same
// run; a bare libmodbus read of the same registers beside it for
// information (it pays more system calls than the control, so a ratio to
// it flatters the control). Then the control against the raw read with a
// 20 ms answer delay, and the whole acquisition against a silent unit (TimeOut
// 1000) and against a refused port. Prints the figures (medians of
// interleaved repetitions), the median per-repetition ratios with their
// spread, the transactions per warm acquisition counted by the simulator,
// and the system calls per transaction of each (bench/SyscallCount.h).
#include "bench/BareModbus.h"
#include "bench/BenchSupport.h"
#include "bench/SyscallCount.h"
#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "modbus/Mbap.h"
#include "modbus/RegisterMap.h"
#include "modbus/Request.h"
#include "sim/UnitSimulator.h"
#include "unit/AcquisitionPlan.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace talvex;

namespace {

UnitSimulator& simulator(int delayMs) {
    static UnitSimulator plain = bench::loopbackSimulator();
    static UnitSimulator delayed = bench::loopbackSimulator([](SimOptions& o) { o.delayMs = 20; });
    return delayMs ? delayed : plain;
}

UnitSimulator& silent() {
    static UnitSimulator sim =
        bench::loopbackSimulator([](SimOptions& o) { o.fault = {.kind = SimFault::Kind::NoAnswer}; });
    return sim;
}

UnitSimulator& refusing() {
    static UnitSimulator sim = bench::loopbackSimulator([](SimOptions& o) { o.refuseConnections = true; });
    return sim;
}

// The system calls of the last repetition of a benchmark, by function.
std::map<std::string, std::map<std::string, long>> callsByName;

// Counts the system calls of a benchmark's loop (the reading thread's only)
// into its counter "syscalls", per transaction.
class CountedCalls {
public:
    CountedCalls(benchmark::State& state, std::string name) : state_(state), name_(std::move(name)) {}
    void finish(std::uint64_t transactions) {
        const double n = double(transactions ? transactions : 1);
        state_.counters["syscalls"] = double(count_.total()) / n;
        callsByName[name_] = count_.byName();
        for (auto& [fn, calls] : callsByName[name_])
            calls = std::lround(double(calls) / n);
    }

private:
    benchmark::State& state_;
    const std::string name_;  // as the reporter names it: "BM_Acquisition/0"
    bench::SyscallCount count_;
};

// The acquisition plan's calls, each made whatever the one before met, as
// the window makes them; counts how many raised.
class CountedSteps final : public unit::AcquisitionSteps {
public:
    explicit CountedSteps(UnitControl& c) : c_(c) {}

    void processImage() override { call([&] { return c_.GetBin(); }); }
    void identification() override {
        for (const unit::IdentificationCall& info : unit::IdentificationCalls)
            call([&] { return (c_.*info.read)(); });
    }
    void contact(qint16& i) override { call([&] { return c_.BiVal(i); }); }
    void relay(qint16& i) override { call([&] { return c_.BoVal(i); }); }
    bool analogReady() override {
        call([&] { return c_.GetAin(); });
        return true;  // a GetAin that raised counts as ready, as in the window
    }
    void analog(qint16& i) override { call([&] { return c_.AinVal(i); }); }

    int failures = 0;

private:
    template <class Fn>
    void call(Fn&& fn) {
        try {
            benchmark::DoNotOptimize(fn());
        } catch (const UnitError&) {
            ++failures;
        }
    }
    UnitControl& c_;
};

// One acquisition; returns how many of its calls raised.
int acquire(UnitControl& c) {
    CountedSteps steps(c);
    unit::followAcquisitionPlan(steps);
    return steps.failures;
}

void BM_BareImageRead(benchmark::State& state) {
    UnitSimulator& sim = simulator(int(state.range(0)));
    bench::BareModbus bare(sim.port(), state);
    if (!bare.connected())
        return;
    modbus_t* ctx = bare.get();
    uint16_t image[regmap::ImageCount];
    std::uint64_t reads = 0;
    CountedCalls calls(state, "BM_BareImageRead/" + std::to_string(state.range(0)));
    for (auto _ : state) {
        if (modbus_read_input_registers(ctx, regmap::ImageFirst, regmap::ImageCount, image) != regmap::ImageCount) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image[regmap::Status]);
        ++reads;
    }
    calls.finish(reads);
}

// The floor: one send of the image read and one recv of its 47-byte answer
// (more recvs only should it arrive split), the transaction id checked.
void BM_RawImageRead(benchmark::State& state) {
    UnitSimulator& sim = simulator(int(state.range(0)));
    const int fd = bench::connectTcpLoopback(sim.port());
    if (fd < 0) {
        state.SkipWithError("cannot connect to the simulator");
        return;
    }
    std::vector<std::uint8_t> request = requestFrame(
        ModbusRequest::readInputRegisters(regmap::UnitId, regmap::ImageFirst, regmap::ImageCount), 0);
    constexpr std::size_t AnswerLength = modbus::HeaderLength + 2 + 2 * regmap::ImageCount;
    std::uint8_t answer[AnswerLength];
    std::uint16_t tid = 0;
    std::uint64_t reads = 0;
    CountedCalls calls(state, "BM_RawImageRead/" + std::to_string(state.range(0)));
    for (auto _ : state) {
        modbus::putHeader(request, {++tid, 0, std::uint16_t(request.size() - 6), regmap::UnitId});
        bool whole = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
        for (std::size_t got = 0; whole && got < AnswerLength;) {
            const ssize_t rc = recv(fd, answer + got, AnswerLength - got, 0);
            whole = rc > 0;
            got += whole ? std::size_t(rc) : 0;
        }
        if (!whole || modbus::header(std::span<const std::uint8_t>(answer))->transactionId != tid) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(answer[modbus::HeaderLength + 2]);
        ++reads;
    }
    calls.finish(reads);
    close(fd);
}

void BM_Acquisition(benchmark::State& state) {
    UnitSimulator& sim = simulator(int(state.range(0)));
    ModbusUnitControl control;
    bench::connectLoopback(control, sim.port(), 5000);
    if (acquire(control) != 0) {  // connects and reads the identification
        state.SkipWithError("the acquisition failed");
        return;
    }
    const auto before = sim.transactions();
    std::int64_t runs = 0;
    CountedCalls calls(state, "BM_Acquisition/" + std::to_string(state.range(0)));
    for (auto _ : state) {
        if (acquire(control) != 0) {
            state.SkipWithError("the acquisition failed");
            break;
        }
        ++runs;
    }
    calls.finish(sim.transactions() - before);
    state.counters["transactions"] = double(sim.transactions() - before) / double(runs ? runs : 1);
}

// Whole acquisitions that are meant to fail: against the silent unit (the
// GetBin waits TimeOut, the rest fail at once) or the refused port. Each
// run writes the port again, so that it meets the silence afresh rather
// than the outage the last run left behind.
void failingAcquisition(benchmark::State& state, UnitSimulator& sim) {
    ModbusUnitControl control;
    bench::connectLoopback(control, sim.port(), 1000);
    for (auto _ : state) {
        control.setRemotePort(sim.port());
        if (acquire(control) != 21)
            state.SkipWithError("some call did not fail");
    }
}

void BM_SilentUnit(benchmark::State& state) { failingAcquisition(state, silent()); }
void BM_RefusedPort(benchmark::State& state) { failingAcquisition(state, refusing()); }

BENCHMARK(BM_RawImageRead)->Arg(0)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_BareImageRead)->Arg(0)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_Acquisition)->Arg(0)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_RawImageRead)->Arg(20)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareImageRead)->Arg(20)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Acquisition)->Arg(20)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
// One timeout each: three repetitions of one acquisition, whatever the
// command line asks for.
BENCHMARK(BM_SilentUnit)->UseRealTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusedPort)->UseRealTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    constexpr double RawTarget = 1.2;
    bench::initialize(argc, argv);
    bench::Collecting reporter("transactions");
    bench::runAgainst({&simulator(0), &simulator(20), &silent(), &refusing()}, reporter);

    bool met = true;
    auto has = [&](const char* name) { return reporter.has(name); };
    auto ratio = [&](const char* label, const char* run, const char* base, double target, double unit,
                     const char* unitName) {
        const auto r = bench::ratio(reporter, run, base);
        if (!r) {
            std::printf("%s: not measured\n", label);
            return;
        }
        if (target <= 0) {
            std::printf("%s: acquisition %.3f %s, baseline %.3f %s (medians), %s\n", label, r->runNs / unit, unitName,
                        r->baseNs / unit, unitName, bench::describe(*r).c_str());
            return;
        }
        met = met && r->median <= target;
        std::printf("%s: acquisition %.3f %s, baseline %.3f %s (medians), %s (target <= %.2f: %s)\n", label,
                    r->runNs / unit, unitName, r->baseNs / unit, unitName, bench::describe(*r).c_str(), target,
                    bench::verdict(r->median <= target));
    };
    auto whole = [&](const char* label, const char* run, double targetMs) {
        if (!has(run)) {
            std::printf("%s: not measured\n", label);
            return;
        }
        const double ms = reporter.ns[run] / 1e6;
        met = met && ms <= targetMs;
        std::printf("%s: whole acquisition %.3f ms (median of %zu repetitions; target <= %.0f ms: %s)\n", label, ms,
                    reporter.samples.at(run).size(), targetMs, bench::verdict(ms <= targetMs));
    };
    std::printf("\n");
    ratio("loopback, against the raw read", "BM_Acquisition/0", "BM_RawImageRead/0", RawTarget, 1e3, "us");
    ratio("loopback, against bare libmodbus (information)", "BM_Acquisition/0", "BM_BareImageRead/0", 0, 1e3, "us");
    if (reporter.transactions.count("BM_Acquisition/0")) {
        const double t = reporter.transactions["BM_Acquisition/0"];
        met = met && t == 1.0;
        std::printf("loopback: %.3f transactions per warm acquisition, the most of any repetition (target 1: %s)\n",
                    t, bench::verdict(t == 1.0));
    }
    auto syscalls = [&](const char* label, const char* run) {
        const auto it = reporter.counters.find(run);
        if (it == reporter.counters.end() || !it->second.count("syscalls")) {
            std::printf("%s: system calls not measured\n", label);
            return;
        }
        std::string parts;
        for (const auto& [fn, calls] : callsByName[run])
            parts += (parts.empty() ? "" : ", ") + fn + " " + std::to_string(calls);
        std::printf("%s: %.2f system calls per transaction, the most of any repetition (%s)\n", label,
                    it->second.at("syscalls"), parts.c_str());
    };
    syscalls("loopback, the control", "BM_Acquisition/0");
    syscalls("loopback, bare libmodbus", "BM_BareImageRead/0");
    syscalls("loopback, the raw read", "BM_RawImageRead/0");
    ratio("20 ms answer delay, against the raw read", "BM_Acquisition/20", "BM_RawImageRead/20", 1.1, 1e6, "ms");
    ratio("20 ms answer delay, against bare libmodbus (information)", "BM_Acquisition/20", "BM_BareImageRead/20", 0,
          1e6, "ms");
    whole("silent unit, TimeOut 1000", "BM_SilentUnit", 1200);
    whole("refused port", "BM_RefusedPort", 50);
    benchmark::Shutdown();
    return met ? 0 : 1;
}
