// talvex28-unitsim: the unit simulator as a program. Prints one line
// "listening on ADDR:PORT" (with --units "listening on ADDR:FIRST-LAST
// (N units)") on stdout when ready, logs to stderr, and stops cleanly on
// SIGINT and SIGTERM.

#include "sim/CommandLine.h"
#include "sim/PlantServer.h"
#include "sim/UnitSimulator.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

int main(int argc, char** argv) {
    talvex::CommandLine cl;
    try {
        cl = talvex::parseCommandLine(argc, argv);
    } catch (const talvex::CommandLineError& e) {
        std::cerr << "talvex28-unitsim: " << e.what() << "\n(--help lists the options)\n";
        return 2;
    }
    if (cl.action == talvex::CommandLine::Action::Help) {
        std::cout << talvex::usageText();
        return 0;
    }
    if (cl.action == talvex::CommandLine::Action::Version) {
        std::cout << talvex::versionText();
        return 0;
    }

    static std::mutex logMutex;
    cl.options.log = [](const std::string& line) {
        std::lock_guard lock(logMutex);
        std::fprintf(stderr, "%s\n", line.c_str());
    };

    // Block the stop signals before any thread starts, so that only sigwait
    // below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        if (cl.units > 0) {
            // A plant holds a port per unit and a descriptor per connection: take
            // what the hard limit allows rather than the soft default of 1024.
            rlimit files{};
            if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
                files.rlim_cur = files.rlim_max;
                setrlimit(RLIMIT_NOFILE, &files);
            }
            talvex::PlantOptions po;
            po.unit = cl.options;
            po.units = cl.units;
            po.hungUnits = cl.hungUnits;
            po.faultUnits = cl.faultUnits;
            talvex::PlantServer plant(std::move(po));
            plant.start();
            std::printf("listening on %s (%d unit%s)\n", plant.address().c_str(), cl.units, cl.units == 1 ? "" : "s");
            std::fflush(stdout);
            int sig = 0;
            sigwait(&stopSignals, &sig);
            plant.stop();
            std::fprintf(stderr, "stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
            return 0;
        }
        talvex::UnitSimulator sim(cl.options);
        sim.start();
        std::printf("listening on %s\n", sim.address().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stopSignals, &sig);
        sim.stop();
        std::fprintf(stderr, "stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    } catch (const std::exception& e) {
        std::cerr << "talvex28-unitsim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
