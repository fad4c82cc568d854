// The window against a hung unit: Setup > Timer on at gInterval 1 in the
// real window, with the Modbus control at TimeOut 1000 against the
// in-process simulator answering nothing. During the first acquisition's
// block (the whole TimeOut, on the window's unit thread), and after it for
// 10 s, a zero-timer is posted to the window's thread every 10 ms from
// another thread; the worst wait of one is the longest the window would not
// answer. The same is measured with a
// healthy unit in the same run, the two interleaved, and the hung run then
// has the unit answer again and times the first good acquisition after it.
// Prints the medians over the repeats with their spread (min to max).
//
// A run's worst wait is one sample of the machine's worst scheduling
// delay: a few hundred microseconds mostly, tens of milliseconds when
// something else takes the core, in a healthy run as much as in a hung one.
// So a ratio of two worst waits says nothing; what is judged is the median
// over the repeats of each worst wait against a tenth of the TimeOut: a
// window that waited on the unit would be held the whole TimeOut in every
// run, a stall of the machine shows in one run of several.
//
//     build/default/bench/bench_outage [--repeats N] [--seconds S]
#include "core/EnvSettings.h"
#include "core/UnitError.h"
#include "device/LinkProbe.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace talvex;

namespace {

constexpr qint32 TimeOutMs = 1000;
constexpr qint16 IntervalS = 1;
constexpr int PostEveryMs = 10;

// The Modbus control, noting when each GetBin started and ended and whether
// it succeeded, on the window's unit thread; read from the window's.
class StampingControl : public ModbusUnitControl {
public:
    explicit StampingControl(const QElapsedTimer& clock) : clock_(clock) {}
    struct Call {
        qint64 startNs, endNs;
        bool ok;
    };
    std::vector<Call> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    QVariant GetBin() override {
        const qint64 start = clock_.nsecsElapsed();
        try {
            const QVariant v = ModbusUnitControl::GetBin();
            note({start, clock_.nsecsElapsed(), true});
            return v;
        } catch (const UnitError&) {
            note({start, clock_.nsecsElapsed(), false});
            throw;
        }
    }

private:
    void note(const Call& c) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(c);
    }

    const QElapsedTimer& clock_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Runs the event loop for `ms`, or until `done` holds (checked every 5 ms).
void runLoop(int ms, const std::function<bool()>& done = {}) {
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(ms);
    QTimer check;
    if (done) {
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done())
                loop.quit();
        });
        check.start(5);
    }
    loop.exec();
}

// Posts a zero-timer to the window's thread every PostEveryMs from a
// thread of its own, as input arrives from outside, so that a block of the
// window's thread delays what is posted meanwhile; keeps the worst wait.
class Poster {
public:
    explicit Poster(const QElapsedTimer& clock)
        : clock_(clock), thread_([this] {
              auto next = std::chrono::steady_clock::now();
              while (!stop_.load()) {
                  const qint64 posted = clock_.nsecsElapsed();
                  QMetaObject::invokeMethod(
                      &receiver_, [this, posted] { worst_ = std::max(worst_, clock_.nsecsElapsed() - posted); },
                      Qt::QueuedConnection);
                  next += std::chrono::milliseconds(PostEveryMs);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    // Stops posting and lets what was posted run; the worst wait, ms.
    double finish() {
        stop_ = true;
        thread_.join();
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        return double(worst_) / 1e6;
    }

private:
    const QElapsedTimer& clock_;
    QObject receiver_;
    qint64 worst_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Run {
    double firstBlockWaitMs = NAN;  // zero-timer, while the first GetBin waits
    double worstWaitMs = NAN;   // zero-timer, after the first block
    double firstBlockMs = NAN;  // the first GetBin
    double recoveryMs = NAN;    // unit answering again to the end of the first good GetBin (hung only)
    int acquisitions = 0;       // during the measured seconds
};

Run measure(bool hung, int seconds) {
    SimOptions options;
    options.port = 0;
    if (hung)
        options.fault = {.kind = SimFault::Kind::NoAnswer};
    UnitSimulator sim(options);
    sim.start();

    QElapsedTimer clock;
    clock.start();
    EnvSettings env{QStringLiteral("127.0.0.1"), sim.port(), IntervalS, TimeOutMs};
    FrmSetEnv setEnv;
    auto owned = std::make_unique<StampingControl>(clock);
    StampingControl& control = *owned;
    Run r;
    {
        FrmMain w(std::move(owned), env, setEnv);
        w.show();
        Poster firstBlock(clock);
        w.mnuSetupTimer->trigger();
        runLoop(3 * IntervalS * 1000 + TimeOutMs, [&] { return !control.calls().empty(); });
        r.firstBlockWaitMs = firstBlock.finish();
        if (control.calls().empty()) {
            w.mnuSetupTimer->trigger();
            return r;
        }
        const StampingControl::Call first = control.calls().front();
        r.firstBlockMs = double(first.endNs - first.startNs) / 1e6;
        runLoop(50);  // the rest of the first acquisition

        const std::size_t before = control.calls().size();
        Poster after(clock);
        runLoop(seconds * 1000);
        r.worstWaitMs = after.finish();
        r.acquisitions = int(control.calls().size() - before);

        if (hung) {
            const qint64 back = clock.nsecsElapsed();
            sim.clearFault();
            auto good = [&]() -> std::optional<StampingControl::Call> {
                const std::vector<StampingControl::Call> calls = control.calls();
                for (std::size_t i = before; i < calls.size(); ++i)
                    if (calls[i].ok && calls[i].startNs >= back)
                        return calls[i];
                return std::nullopt;
            };
            runLoop(15'000, [&] { return good().has_value(); });
            if (const auto c = good())
                r.recoveryMs = double(c->endNs - back) / 1e6;
        }
        w.mnuSetupTimer->trigger();
    }
    sim.stop();
    return r;
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return {NAN, NAN, NAN};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace

int main(int argc, char* argv[]) {
    int repeats = 5, seconds = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeats"))
            repeats = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::max(1, std::atoi(argv[++i]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::vector<double> hungWorst, healthyWorst, firstBlock, firstBlockWait, recovery;
    for (int k = 0; k < repeats; ++k) {
        // Interleaved, the order alternating, so that drift hits both alike.
        Run hung, healthy;
        if (k % 2 == 0) {
            hung = measure(true, seconds);
            healthy = measure(false, seconds);
        } else {
            healthy = measure(false, seconds);
            hung = measure(true, seconds);
        }
        std::printf("run %d: hung unit worst wait %.3f ms (%d acquisitions), healthy %.3f ms (%d), first block "
                    "%.1f ms, answering again to a good acquisition %.1f ms\n",
                    k + 1, hung.worstWaitMs, hung.acquisitions, healthy.worstWaitMs, healthy.acquisitions,
                    hung.firstBlockMs, hung.recoveryMs);
        std::fflush(stdout);
        hungWorst.push_back(hung.worstWaitMs);
        healthyWorst.push_back(healthy.worstWaitMs);
        firstBlock.push_back(hung.firstBlockMs);
        firstBlockWait.push_back(hung.firstBlockWaitMs);
        recovery.push_back(hung.recoveryMs);
    }

    const Spread h = spread(hungWorst), b = spread(healthyWorst), f = spread(firstBlock),
                 fw = spread(firstBlockWait), rec = spread(recovery);
    const double probePeriodMs = TimeOutMs + double(LinkProbe::defaultPause(TimeOutMs).count());
    const double recoveryTarget = probePeriodMs + IntervalS * 1000.0;
    std::printf("\n%d runs of %d s, TimeOut %d ms, interval %d s, a zero-timer every %d ms; median (min to max)\n",
                repeats, seconds, TimeOutMs, IntervalS, PostEveryMs);
    // The calls wait out the TimeOut on the unit's thread; the window
    // answers meanwhile as it does while polling a healthy unit, with a
    // loaded machine's room: a tenth of the TimeOut.
    const double waitTargetMs = 0.1 * TimeOutMs;
    const bool hungMet = h.median <= waitTargetMs, firstBlockWaitMet = fw.median <= waitTargetMs,
               blockMet = f.max <= 1.2 * TimeOutMs, recoveryMet = rec.max <= recoveryTarget;
    std::printf("worst zero-timer wait, hung unit during the first block: %.3f ms (%.3f to %.3f) (target <= %.0f ms: "
                "%s)\n",
                fw.median, fw.min, fw.max, waitTargetMs, verdict(firstBlockWaitMet));
    std::printf("worst zero-timer wait, hung unit after the first block: %.3f ms (%.3f to %.3f) (target <= %.0f ms: "
                "%s)\n",
                h.median, h.min, h.max, waitTargetMs, verdict(hungMet));
    std::printf("worst zero-timer wait, healthy unit: %.3f ms (%.3f to %.3f) (the machine's own, for comparison)\n",
                b.median, b.min, b.max);
    std::printf("first block: %.1f ms (%.1f to %.1f) (target <= %.0f ms: %s)\n", f.median, f.min, f.max,
                1.2 * TimeOutMs, verdict(blockMet));
    std::printf("unit answering again to the first good acquisition: %.1f ms (%.1f to %.1f) (target <= %.0f ms, "
                "one probe period %.0f ms + one interval: %s)\n",
                rec.median, rec.min, rec.max, recoveryTarget, probePeriodMs, verdict(recoveryMet));
    // NaN (nothing measured) meets no target.
    return hungMet && blockMet && recoveryMet && firstBlockWaitMet ? 0 : 1;
}
