// The polling period: Setup > Timer on at gInterval 1 in the real window with
// the Modbus control against the in-process simulator; each acquisition's
// start is stamped at GetBin. Prints the deviation of 20 periods from
// 1000 ms, and for comparison that of a bare precise 1 s QTimer running in
// the same event loop at the same time, half a period apart.
#include "tests/support/UntilIdle.h"
#include "core/EnvSettings.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

using namespace talvex;

namespace {

constexpr int Periods = 20;

// The Modbus control, stamping the start of every acquisition on the
// window's unit thread; read from the window's.
class StampingControl : public ModbusUnitControl {
public:
    explicit StampingControl(const QElapsedTimer& clock) : clock_(clock) {}
    std::vector<qint64> stamps() const {  // ns
        const std::lock_guard lock(mutex_);
        return stamps_;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        stamps_.clear();
    }
    QVariant GetBin() override {
        {
            const std::lock_guard lock(mutex_);
            stamps_.push_back(clock_.nsecsElapsed());
        }
        return ModbusUnitControl::GetBin();
    }

private:
    const QElapsedTimer& clock_;
    mutable std::mutex mutex_;
    std::vector<qint64> stamps_;
};

struct Figures {
    double median, mean, max;
};

Figures deviations(const std::vector<qint64>& stamps) {
    std::vector<double> dev;
    for (std::size_t i = 1; i < stamps.size() && dev.size() < std::size_t(Periods); ++i)
        dev.push_back(std::abs((stamps[i] - stamps[i - 1]) / 1e6 - 1000.0));
    if (dev.empty())
        return {NAN, NAN, NAN};
    std::vector<double> sorted = dev;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    double sum = 0;
    for (double d : dev)
        sum += d;
    return {median, sum / double(n), sorted.back()};
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SimOptions options;
    options.port = 0;
    UnitSimulator sim(options);
    sim.start();

    QElapsedTimer clock;
    clock.start();
    EnvSettings env{QStringLiteral("127.0.0.1"), sim.port(), 1, 5000};
    FrmSetEnv setEnv;
    auto control = std::make_unique<StampingControl>(clock);
    StampingControl& stamping = *control;
    FrmMain w(std::move(control), env, setEnv);
    w.show();
    w.cmdGet->click();  // connects
    untilIdle(w);
    stamping.clear();

    std::vector<qint64> bare;
    QTimer baseline;
    baseline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&baseline, &QTimer::timeout, [&] { bare.push_back(clock.nsecsElapsed()); });

    w.mnuSetupTimer->trigger();
    QTimer::singleShot(500, Qt::PreciseTimer, [&] { baseline.start(1000); });

    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (stamping.stamps().size() > std::size_t(Periods) && bare.size() > std::size_t(Periods))
            app.quit();
    });
    done.start(50);
    QTimer::singleShot((Periods + 5) * 1000, &app, &QApplication::quit);  // bound
    app.exec();
    w.mnuSetupTimer->trigger();
    sim.stop();

    const Figures poll = deviations(stamping.stamps());
    const Figures base = deviations(bare);
    if (stamping.stamps().size() <= std::size_t(Periods)) {
        std::printf("polling: only %zu ticks\n", stamping.stamps().size());
        return 1;
    }
    std::printf("polling at 1 s, %d periods: deviation median %.3f ms, mean %.3f ms, max %.3f ms "
                "(target median < 5 ms: %s)\n",
                Periods, poll.median, poll.mean, poll.max, poll.median < 5.0 ? "met" : "missed");
    std::printf("bare precise QTimer, same loop: deviation median %.3f ms, mean %.3f ms, max %.3f ms\n",
                base.median, base.mean, base.max);
    return poll.median < 5.0 ? 0 : 1;
}
