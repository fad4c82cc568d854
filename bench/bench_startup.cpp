// Start-up as the program does it (QApplication, font substitutions, Main)
// against the in-process simulator: time from the process's start and from
// main() to the connection dialog on screen, then the peak resident memory
// once the main window is open and has shown one acquisition. For scale, the
// peak of the same process right after QApplication is printed too.
//
// A start-up happens once per process, so the harness starts itself again
// for every sample (--runs, default 7) and prints the medians with their
// range; a single start is not a figure.
//   QT_QPA_PLATFORM=offscreen bench_startup [--runs=N]   (or under xvfb-run with xcb)
#include "app/basTALVEX28_sample01.h"
#include "tests/support/UntilIdle.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "ui/common/Fonts.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetEnvWindow.h"
#include "ui/main/FrmMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// The environment variable that makes a started copy measure one start-up.
const char* const ChildMark = "TALVEX_BENCH_STARTUP_ONE";

struct Sample {
    double dialogMs = -1, sinceExecMs = -1, rssMainMiB = -1, rssAppMiB = -1;
};

// Starts this program again to measure one start-up; its one line of
// figures comes back on a pipe. False when it fails or takes over 60 s
// (then it is killed).
bool startOnce(Sample* out) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(ChildMark) + "=1");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* childArgv[] = {self, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, childArgv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return false;
    }
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            continue;
        char buf[256];
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, std::size_t(n));
    }
    close(pipeFds[0]);
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    return std::sscanf(text.c_str(), "startup %lf %lf %lf %lf", &out->dialogMs, &out->sinceExecMs, &out->rssMainMiB,
                       &out->rssAppMiB) == 4;
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

int measureOnce(int argc, char* argv[]);

}  // namespace

int main(int argc, char* argv[]) {
    if (std::getenv(ChildMark))
        return measureOnce(argc, argv);
    int runs = 7;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = std::max(1, std::atoi(argv[i] + 7));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::vector<double> dialog, sinceExec, rssMain, rssApp;
    for (int i = 0; i < runs; ++i) {
        Sample s;
        if (!startOnce(&s)) {
            std::printf("start-up: not measured (run %d failed)\n", i + 1);
            return 1;
        }
        dialog.push_back(s.dialogMs);
        sinceExec.push_back(s.sinceExecMs);
        rssMain.push_back(s.rssMainMiB);
        rssApp.push_back(s.rssAppMiB);
    }
    const Spread d = spread(dialog), e = spread(sinceExec), m = spread(rssMain), a = spread(rssApp);
    std::printf("start-up to the settings dialog shown (median of %d starts, range): %.1f ms from main() "
                "(%.1f-%.1f), %.0f ms from exec (%.0f-%.0f) (%s)\n",
                runs, d.median, d.min, d.max, e.median, e.min, e.max, qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("peak RSS with the main window open: %.1f MiB (%.1f-%.1f); after QApplication alone: %.1f MiB "
                "(%.1f-%.1f)\n",
                m.median, m.min, m.max, a.median, a.min, a.max);
    return 0;
}

namespace {

int measureOnce(int argc, char* argv[]) {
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
                                   untilIdle(w);
                                   shown = w.statusText().startsWith(QStringLiteral("CONNECT"));
                                   QApplication::processEvents();
                                   rssMain = peakRssKiB();
                                   w.close();
                               });
    sim.stop();
    if (dialogMs < 0 || !shown)
        return 1;
    std::printf("startup %.3f %.3f %.3f %.3f\n", dialogMs, dialogSinceExecMs, rssMain / 1024.0, rssApp / 1024.0);
    return 0;
}

}  // namespace
