// Basic auth under a flood, across a reload: 200 connections send wrong
// passwords without pause (each costs a bcrypt hash of cost 10, so that the
// hashing threads never catch up), while one scraper's right, remembered
// password is asked for
//  - just after a reload of the unchanged web config, as after SIGHUP;
//  - with no reload (the baseline): answered from the remembered logins,
//    on the event loop, past the queue of hashes.
// A reload that forgot the remembered logins would send the first request
// behind every queued hash: seconds against a fraction of a millisecond.
// Medians of interleaved repetitions; target: the ratio at most 3.
#include "bench/BenchSupport.h"
#include "exporter/ExporterServer.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace talvex;
using namespace talvex::exporter;

namespace {

// alice's 'correct horse' at cost 10, made by libcrypt.
constexpr const char* AliceHash10 = "$2b$10$Q8wbIv/XBpl0lHEyJSflKOJY2AfLy/2AKyJLwHjeOJ8G7lFwCtcAO";
constexpr int Flooders = 200;

std::string request(const std::string& credentials) {
    return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
           QByteArray::fromStdString(credentials).toBase64().toStdString() + "\r\n\r\n";
}

// One request on `fd` and its answer's status; 0 when the connection
// failed or timed out.
int roundTrip(int fd, const std::string& bytes) {
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        return 0;
    std::string in;
    char buf[8192];
    std::size_t headEnd = std::string::npos, length = 0;
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return 0;
        in.append(buf, std::size_t(n));
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t at = in.find("Content-Length: ");
            length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        }
        if (headEnd != std::string::npos && in.size() >= headEnd + 4 + length)
            return in.size() > 12 ? std::stoi(in.substr(9, 3)) : 0;
    }
}

int connectWithTimeout(quint16 port, int seconds) {
    const int fd = bench::connectTcpLoopback(port);
    if (fd >= 0) {
        timeval t{seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    return fd;
}

struct Rig {
    QTemporaryDir dir;
    std::unique_ptr<ExporterServer> server;
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
};
Rig* rig = nullptr;

// One right password on a connection of its own, timed from its send to
// its answer; false when it was not 200.
bool timedRight(benchmark::State& state) {
    const int fd = connectWithTimeout(rig->server->port(), 10);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return false;
    }
    static const std::string right = request("alice:correct horse");
    const auto start = std::chrono::steady_clock::now();
    const int status = roundTrip(fd, right);
    const auto end = std::chrono::steady_clock::now();
    close(fd);
    if (status != 200) {
        state.SkipWithError(("the right password got " + std::to_string(status)).c_str());
        return false;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    return true;
}

void BM_RememberedRightAfterReload(benchmark::State& state) {
    for (auto _ : state) {
        if (!rig->server->reloadWebConfig()) {
            state.SkipWithError("the reload failed");
            break;
        }
        if (!timedRight(state))
            break;
    }
}

void BM_RememberedRight(benchmark::State& state) {
    for (auto _ : state)
        if (!timedRight(state))
            break;
}

BENCHMARK(BM_RememberedRightAfterReload)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RememberedRight)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    bench::initialize(argc, argv);
    Rig r;
    rig = &r;
    const QString web = QDir(r.dir.path()).filePath(QStringLiteral("web.yml"));
    {
        QFile f(web);
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(QByteArray("basic_auth_users:\n  alice: ") + AliceHash10 + "\n") <= 0) {
            std::fprintf(stderr, "cannot write the web config\n");
            return 1;
        }
    }
    ExporterConfig config;
    config.listenAddress = QStringLiteral("127.0.0.1");
    config.port = 0;
    config.threads = 2;
    config.webConfigFile = web.toStdString();
    config.logSink = [](const std::string&) {};
    r.server = std::make_unique<ExporterServer>(config);
    r.server->start();
    const quint16 port = r.server->port();
    // Remembered once, before the flood.
    {
        const int fd = connectWithTimeout(port, 30);
        if (fd < 0 || roundTrip(fd, request("alice:correct horse")) != 200) {
            std::fprintf(stderr, "the right password was not let in\n");
            return 1;
        }
        close(fd);
    }
    const std::string wrong = request("alice:wrong");
    for (int i = 0; i < Flooders; ++i)
        r.flood.emplace_back([&r, port, &wrong] {
            int fd = -1;
            while (!r.stop.load()) {
                if (fd < 0 && (fd = connectWithTimeout(port, 120)) < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                if (roundTrip(fd, wrong) == 0) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0)
                close(fd);
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    bench::Collecting reporter("");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Gone, the server closes the flood's connections (those whose hash
    // still waits too), which ends their waits.
    r.stop = true;
    r.server.reset();
    for (std::thread& t : r.flood)
        t.join();

    std::printf("\n%d connections sending wrong passwords (bcrypt cost 10) throughout\n", Flooders);
    const bool met = bench::printAgainstBaseline(reporter, "remembered right password just after a reload",
                                                 "BM_RememberedRightAfterReload", "without a reload",
                                                 "BM_RememberedRight", 3.0);
    return met ? 0 : 1;
}
