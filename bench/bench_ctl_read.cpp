// talvex28ctl read as a script pays for it, a whole process per read,
// against mbpoll reading the unit's process image (input registers 0-18)
// from the same simulator on 127.0.0.1: CPU (user + system, from wait4's
// rusage) and peak resident memory of each child. The read makes two
// transactions (the image and the identification) to mbpoll's one.
//
// The peak is the child's own VmHWM, read at its exit under ptrace in runs
// of their own: a spawned child's ru_maxrss starts at its parent's peak.
//
// Runs come in pairs, the order inside a pair alternating, after two
// warm-up pairs; the figure is the median of the per-pair CPU ratios (of
// --runs pairs, default 15) with its quartiles and range. Exits non-zero
// when that median is above 2.0, or when a run fails or a reader is missing.
//   bench_ctl_read [--runs=N] [--ctl=PATH] [--baseline=PATH]
// Without mbpoll on PATH (Debian's package mbpoll) the baseline is
// bench_ctl_read_baseline, a libmodbus one-shot read of the same registers.

#include "sim/UnitSimulator.h"

#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

using namespace talvex;

namespace {

constexpr double Target = 2.0;

struct Sample {
    double cpuMs = 0;
    bool ok = false;
};

// One whole run of `argv` with stdout and stderr to /dev/null.
Sample runOnce(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    Sample s;
    if (posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ) == 0) {
        int status = 0;
        rusage use{};
        if (wait4(pid, &status, 0, &use) == pid) {
            const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
            s.cpuMs = ms(use.ru_utime) + ms(use.ru_stime);
            s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    posix_spawn_file_actions_destroy(&files);
    return s;
}

// The peak resident memory (VmHWM, KiB) of one run of `argv`, taken at its
// exit; -1 when it cannot be had.
long ownPeakKiB(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    long peak = -1;
    int status = 0;
    // Stopped at the exec; then at the exit, while its memory is still there.
    if (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(long(PTRACE_O_TRACEEXIT)));
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
            if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
                    char line[256];
                    while (std::fgets(line, sizeof line, f))
                        if (std::strncmp(line, "VmHWM:", 6) == 0)
                            peak = std::atol(line + 6);
                    std::fclose(f);
                }
            }
            // Signals it stopped for go on to it.
            const int signal = (status >> 8) == SIGTRAP || (status >> 16) ? 0 : WSTOPSIG(status);
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(signal)));
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * double(v.size() - 1);
    const std::size_t lo = std::size_t(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

std::string onPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return {};
}

std::string option(int argc, char** argv, const char* name, std::string fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return argv[i] + prefix.size();
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = std::max(3, std::atoi(option(argc, argv, "runs", "15").c_str()));
    const std::string ctl = option(argc, argv, "ctl", TALVEX28CTL_PATH);
    std::string baseline = option(argc, argv, "baseline", onPath("mbpoll"));
    const bool mbpoll = !baseline.empty() && baseline.ends_with("mbpoll");
    if (baseline.empty())
        baseline = TALVEX_READ_BASELINE_PATH;

    SimOptions options;
    options.port = 0;
    options.analog = {-250, 40000, 0, 2'500'000, -2'500'000, 1, -1, 123456};
    options.contacts = {true, false, true, false};
    UnitSimulator sim(options);
    sim.start();
    const std::string port = std::to_string(sim.port());

    const std::vector<std::string> ours = {ctl, "--host", "127.0.0.1", "--port", port, "read"};
    const std::vector<std::string> theirs =
        mbpoll ? std::vector<std::string>{baseline, "-m", "tcp", "-a", "1", "-t", "3", "-r", "1", "-c", "19", "-1",
                                          "-p", port, "127.0.0.1"}
               : std::vector<std::string>{baseline, "127.0.0.1", port};

    std::vector<double> ratios, ourCpu, theirCpu, ourPeak, theirPeak;
    bool failed = false;
    for (int i = -2; i < runs; ++i) {
        Sample a, b;
        if (i % 2 == 0) {
            a = runOnce(ours);
            b = runOnce(theirs);
        } else {
            b = runOnce(theirs);
            a = runOnce(ours);
        }
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "bench_ctl_read: a run failed (%s: %s, %s: %s)\n", ours[0].c_str(),
                         a.ok ? "ok" : "failed", theirs[0].c_str(), b.ok ? "ok" : "failed");
            failed = true;
            break;
        }
        if (i < 0)
            continue;  // warm-up: page cache, the simulator's first connections
        ourCpu.push_back(a.cpuMs);
        theirCpu.push_back(b.cpuMs);
        // A baseline below the clock's grain counts as one microsecond.
        ratios.push_back(a.cpuMs / std::max(b.cpuMs, 0.001));
    }
    if (failed || ratios.empty())
        return 1;
    constexpr int PeakRuns = 5;
    for (int i = 0; i < PeakRuns; ++i) {
        const long a = ownPeakKiB(ours), b = ownPeakKiB(theirs);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "bench_ctl_read: no peak memory (ptrace or /proc refused, or a run failed)\n");
            return 1;
        }
        ourPeak.push_back(double(a));
        theirPeak.push_back(double(b));
    }

    const double median = quantile(ratios, 0.5);
    std::printf("talvex28ctl read against %s, %d interleaved pairs of whole processes on 127.0.0.1:%s\n",
                mbpoll ? "mbpoll (input registers 0-18)" : "a libmodbus one-shot read (input registers 0-18)", runs,
                port.c_str());
    std::printf("  CPU (user+sys)   talvex28ctl %.3f ms, baseline %.3f ms (medians)\n", quantile(ourCpu, 0.5),
                quantile(theirCpu, 0.5));
    std::printf("  peak RSS         talvex28ctl %.0f KiB, baseline %.0f KiB (VmHWM, medians of %d)\n",
                quantile(ourPeak, 0.5), quantile(theirPeak, 0.5), PeakRuns);
    std::printf("  CPU ratio        median %.2f (quartiles %.2f-%.2f, range %.2f-%.2f), target <= %.1f: %s\n", median,
                quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0), quantile(ratios, 1), Target,
                median <= Target ? "met" : "MISSED");
    return median <= Target ? 0 : 1;
}
