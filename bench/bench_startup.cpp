// Start-up as the program does it (QApplication, font substitutions, Main)
// against the in-process simulator: time from the process's start and from
// main() to the connection dialog on screen, then the peak resident memory
// once the main window is open and has shown one acquisition. For scale, the
// peak of the same process right after QApplication is printed too.
//   QT_QPA_PLATFORM=offscreen bench_startup   (or under xvfb-run with xcb)
#include <basTALVEX28_sample01.h>

#include <Fonts.h>
#include <FrmMain.h>
#include <ModbusUnitControl.h>
#include <SetEnvWindow.h>
#include <SelectAllLineEdit.h>
#include <UnitSimulator.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

using namespace talvex;

namespace {

// VmHWM of this process, KiB.
long peakRssKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Milliseconds since the kernel started this process.
double msSinceExec() {
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double startTicks = fields.value(19).toDouble();  // field 22 of the line
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const double nowMs = boot.tv_sec * 1e3 + boot.tv_nsec / 1e6;
    return nowMs - startTicks * 1e3 / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char* argv[]) {
    const auto entered = std::chrono::steady_clock::now();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    SimOptions options;
    options.port = 0;
    UnitSimulator sim(options);
    sim.start();

    QApplication app(argc, argv);
    const long rssApp = peakRssKiB();
    registerFontSubstitutions();

    double dialogMs = -1, dialogSinceExecMs = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<SetEnvWindow*>(QApplication::activeModalWidget());
        if (!d || !d->windowHandle() || !d->windowHandle()->isExposed())
            return;
        poll.stop();
        dialogMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - entered).count();
        dialogSinceExecMs = msSinceExec();
        d->txtRmtHost->setText(QStringLiteral("127.0.0.1"));
        d->txtRmtPort->setText(QString::number(sim.port()));
        d->cmdOk->click();
    });
    poll.start(0);

    long rssMain = -1;
    bool shown = false;
    basTALVEX28_sample01::Main([] { return std::make_unique<ModbusUnitControl>(); },
                               [&](FrmMain& w) {
                                   w.cmdGet->click();
                                   shown = w.statusText().startsWith(QStringLiteral("CONNECT"));
                                   QApplication::processEvents();
                                   rssMain = peakRssKiB();
                                   w.close();
                               });
    sim.stop();
    if (dialogMs < 0 || !shown) {
        std::printf("start-up: not measured\n");
        return 1;
    }
    std::printf("start-up to the settings dialog shown: %.1f ms from main(), %.0f ms from exec (%s)\n", dialogMs,
                dialogSinceExecMs, qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("peak RSS with the main window open: %.1f MiB (after QApplication alone: %.1f MiB)\n",
                rssMain / 1024.0, rssApp / 1024.0);
    return 0;
}
