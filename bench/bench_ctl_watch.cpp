// talvex28ctl watch at 0.1 s for 100 rows against the in-process simulator,
// with the system clock, the rows written to a file and flushed one by one
// as the program does. Two figures per run:
//   - how far the row time stamps stray: each period against 100 ms, and
//     each row against the grid of the first row (drift);
//   - what a row costs (from the wake-up to the next wait: time stamp,
//     acquisition, CSV, write), the figure judged, against the least a row
//     can cost: the control's bare acquisition (the 21 calls on a second
//     control) and one unbuffered write of the row's bytes to a file of
//     its own, measured in the same run: one such baseline half-way through
//     the idle time between rows, so the two alternate row by row and both
//     start after the same idleness. The acquisition alone (wake-up to the
//     row handed to the file) against the bare acquisition alone is printed
//     for information.
// Repeated runs; medians with their spread.
//
//     build/default/bench/bench_ctl_watch [--runs N] [--rows N]

#include "ctl/Ctl.h"
#include "core/Clock.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryFile>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

using namespace talvex;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int PeriodMs = 100;
constexpr double DeviationTargetMs = 2.0;
constexpr double RatioTarget = 1.2;

double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double us(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The control's bare acquisition: the window's 21 calls, results unused.
void bareAcquisition(UnitControl& u) {
    u.GetBin();
    u.MachineInfo1();
    u.MachineInfo2();
    u.MachineInfo6();
    for (qint16 i = 0; i <= 3; ++i) {
        u.BiVal(i);
        u.BoVal(i);
    }
    if (u.GetAin().toInt() == -1)
        for (qint16 i = 0; i <= 7; ++i)
            u.AinVal(i);
}

// The output file, noting when each row is handed over, and the last row.
class NotingSink : public QIODevice {
public:
    explicit NotingSink(QFile& file) : file_(file) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    std::vector<SteadyClock::time_point> handed;
    QByteArray last;

protected:
    qint64 writeData(const char* data, qint64 len) override {
        handed.push_back(SteadyClock::now());
        last = QByteArray(data, len);
        return file_.write(data, len);
    }
    qint64 readData(char*, qint64) override { return -1; }

private:
    QFile& file_;
};

// The system clock, timing the rows between its waits and fitting one
// baseline (a bare acquisition, then the last row written again to a file
// of its own) into the middle of each wait that has time for it.
class MeasuringClock : public SystemClock {
public:
    MeasuringClock(UnitControl& bare, const NotingSink& rows, QFile& baseOut)
        : bare_(bare), rows_(rows), baseOut_(baseOut) {}

    bool sleepUntil(time_point deadline) override {
        const auto entered = SteadyClock::now();
        if (woke_) {
            wokeAt.push_back(*woke_);
            rowUs.push_back(us(entered - *woke_));
        }
        // Half-way through the idle time, so that both start from the same
        // idleness: neither finds the CPU and the simulator's thread warm
        // from the other.
        const auto idle = deadline - entered;
        if (idle > std::chrono::milliseconds(30)) {
            SystemClock::sleepUntil(entered + idle / 2);
            const auto t0 = SteadyClock::now();
            bareAcquisition(bare_);
            const auto t1 = SteadyClock::now();
            baseOut_.write(rows_.last);
            bareUs.push_back(us(t1 - t0));
            baseUs.push_back(us(SteadyClock::now() - t0));
        }
        const bool go = SystemClock::sleepUntil(deadline);
        woke_ = SteadyClock::now();
        lateUs.push_back(us(*woke_ - deadline));
        return go;
    }
    void catchStopSignals() override {}  // a benchmark run ends by its count

    std::vector<double> rowUs, bareUs, baseUs;  // baseUs: bare acquisition and write
    std::vector<double> lateUs;  // how long after its deadline each wait returned
    std::vector<time_point> wokeAt;  // of each row that a wait followed

private:
    UnitControl& bare_;
    const NotingSink& rows_;
    QFile& baseOut_;
    std::optional<time_point> woke_;
};

struct RunFigures {
    double periodDevMs, periodMaxMs, gridDevMs, lastGridMs, lateUs, acquisitionUs, rowUs, bareUs, baseUs;
    int rows, errors;
};

bool runOnce(std::uint16_t port, int rows, RunFigures& f) {
    ModbusUnitControl bare;
    bare.setRemoteHost(QStringLiteral("127.0.0.1"));
    bare.setRemotePort(port);
    bare.setTimeOut(5000);
    bareAcquisition(bare);  // connected and warm, like the watched one after its first row

    QTemporaryFile file, baseFile;  // side by side, in the same folder
    if (!file.open() || !baseFile.open())
        return false;
    QFile fileOut, baseOut;
    fileOut.open(file.handle(), QIODevice::WriteOnly | QIODevice::Unbuffered);
    baseOut.open(baseFile.handle(), QIODevice::WriteOnly | QIODevice::Unbuffered);
    NotingSink sink(fileOut);
    QTextStream out(&sink);
    QString errText;
    QTextStream err(&errText);

    ModbusUnitControl control;
    MeasuringClock clock(bare, sink, baseOut);
    const QStringList args = {QStringLiteral("talvex28ctl"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                              QStringLiteral("--port"), QString::number(port), QStringLiteral("watch"),
                              QStringLiteral("--interval"), QString::number(PeriodMs / 1000.0),
                              QStringLiteral("--count"), QString::number(rows)};
    if (ctl::run(args, control, out, err, clock, QProcessEnvironment()) != 0)
        return false;
    out.flush();

    QFile back(file.fileName());
    if (!back.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines = QString::fromUtf8(back.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::vector<qint64> stamps;
    f.errors = 0;
    if (lines.isEmpty())
        return false;
    const qsizetype status = lines.first().split(QLatin1Char(',')).indexOf(QStringLiteral("status"));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(QLatin1Char(','));
        stamps.push_back(QDateTime::fromString(fields.first(), Qt::ISODateWithMs).toMSecsSinceEpoch());
        f.errors += status >= 0 && status < fields.size() && fields[status] == QLatin1String("error");
    }
    f.rows = int(stamps.size());
    if (stamps.size() < 2)
        return false;
    std::vector<double> period, grid;
    for (std::size_t k = 1; k < stamps.size(); ++k) {
        period.push_back(std::abs(double(stamps[k] - stamps[k - 1] - PeriodMs)));
        grid.push_back(std::abs(double(stamps[k] - stamps[0] - qint64(k) * PeriodMs)));
    }
    f.periodDevMs = median(period);
    f.periodMaxMs = *std::max_element(period.begin(), period.end());
    f.gridDevMs = median(grid);
    f.lastGridMs = grid.back();
    // The header is the first write. The first row connects and reads the
    // identification: not a steady row.
    std::vector<double> acquisitions, steadyRows;
    for (std::size_t k = 1; k < clock.wokeAt.size() && k + 1 < sink.handed.size(); ++k) {
        acquisitions.push_back(us(sink.handed[k + 1] - clock.wokeAt[k]));
        steadyRows.push_back(clock.rowUs[k]);
    }
    f.acquisitionUs = median(acquisitions);
    f.lateUs = median(clock.lateUs);
    f.rowUs = median(steadyRows);
    f.bareUs = median(clock.bareUs);
    f.baseUs = median(clock.baseUs);
    return true;
}

struct Spread {
    double median, min, max;
};

Spread spreadOf(const std::vector<RunFigures>& runs, double RunFigures::*field) {
    std::vector<double> v;
    for (const RunFigures& r : runs)
        v.push_back(r.*field);
    return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

int argValue(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int runs = argValue(argc, argv, "--runs", 5);
    const int rows = argValue(argc, argv, "--rows", 100);

    SimOptions options;
    options.port = 0;
    UnitSimulator sim(options);
    sim.start();

    std::vector<RunFigures> all;
    std::vector<double> rowRatios, acquisitionRatios;
    for (int r = 0; r < runs; ++r) {
        RunFigures f{};
        if (!runOnce(sim.port(), rows, f)) {
            std::printf("run %d: watch did not run\n", r + 1);
            return 1;
        }
        std::printf("run %d: %d rows (%d errors); period deviation median %.2f ms, max %.0f ms; off the grid median %.2f ms, "
                    "last row %.0f ms; wake-up %.0f us late; row %.1f us, bare acquisition and write %.1f us, ratio %.3f; "
                    "acquisition alone %.1f us, bare acquisition %.1f us, ratio %.3f\n",
                    r + 1, f.rows, f.errors, f.periodDevMs, f.periodMaxMs, f.gridDevMs, f.lastGridMs, f.lateUs, f.rowUs,
                    f.baseUs, f.rowUs / f.baseUs, f.acquisitionUs, f.bareUs, f.acquisitionUs / f.bareUs);
        all.push_back(f);
        rowRatios.push_back(f.rowUs / f.baseUs);
        acquisitionRatios.push_back(f.acquisitionUs / f.bareUs);
    }
    sim.stop();

    const Spread period = spreadOf(all, &RunFigures::periodDevMs);
    const Spread grid = spreadOf(all, &RunFigures::gridDevMs);
    const Spread last = spreadOf(all, &RunFigures::lastGridMs);
    std::printf("watch at %.1f s, %d rows, %d runs:\n", PeriodMs / 1000.0, rows, runs);
    std::printf("  row time stamps: period deviation median %.2f ms (runs %.2f-%.2f) (target < %.0f ms: %s); "
                "off the first row's grid median %.2f ms (runs %.2f-%.2f), last row %.0f ms (runs %.0f-%.0f)\n",
                period.median, period.min, period.max, DeviationTargetMs,
                period.median < DeviationTargetMs ? "met" : "missed", grid.median, grid.min, grid.max, last.median,
                last.min, last.max);
    const Spread row = spreadOf(all, &RunFigures::rowUs);
    const Spread base = spreadOf(all, &RunFigures::baseUs);
    const Spread acq = spreadOf(all, &RunFigures::acquisitionUs);
    const Spread bare = spreadOf(all, &RunFigures::bareUs);
    const Spread late = spreadOf(all, &RunFigures::lateUs);
    const double ratio = median(rowRatios);
    auto lowest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto highest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("  wake-ups after their tick: median %.0f us (runs %.0f-%.0f)\n", late.median, late.min, late.max);
    std::printf("  a row %.1f us (runs %.1f-%.1f) against the bare acquisition and one write of the row %.1f us "
                "(runs %.1f-%.1f): ratio median %.3f (runs %.3f-%.3f) (target <= %.1f: %s)\n",
                row.median, row.min, row.max, base.median, base.min, base.max, ratio, lowest(rowRatios),
                highest(rowRatios), RatioTarget, ratio <= RatioTarget ? "met" : "missed");
    std::printf("  the acquisition alone %.1f us (runs %.1f-%.1f) against the bare acquisition %.1f us (runs %.1f-%.1f): "
                "ratio median %.3f (runs %.3f-%.3f) (information)\n",
                acq.median, acq.min, acq.max, bare.median, bare.min, bare.max, median(acquisitionRatios),
                lowest(acquisitionRatios), highest(acquisitionRatios));
    return period.median < DeviationTargetMs && ratio <= RatioTarget ? 0 : 1;
}
