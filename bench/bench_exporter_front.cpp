// talvex28-exporter's HTTP front against clients that only hold
// connections: the program itself on loopback (started here, its memory
// read from /proc), the clients raw sockets here. Each phase prints its
// figures and its verdict; the program exits 1 when any target is missed.
//
//  timeouts  300 connections with half a header, 300 silent on a plain
//            port and 200 silent on a TLS port, default header timeout
//            (10 s): all closed by the exporter within 30 s.
//  nofile    the exporter with 1024 open files (prlimit 1024:1024) and
//            1100 silent connections held: /metrics and a probe, each on a
//            new connection, answered within 1 s, six times out of six;
//            against the same requests before the silent ones (median
//            ratio with its spread, for information).
//  tlsmem    3000 silent connections on a TLS port: at most 30 MB more
//            resident memory while held, at most 20 MB once gone; the same
//            for 3000 that send a handshake's first bytes (TLS state, 256
//            of them at most) and for 1000 whole handshakes held and
//            closed, for information.
//  auth      basic auth (bcrypt cost 10), 200 connections sending wrong
//            passwords over and over: a right password on a new connection
//            answered (200, or 503 from the full queue) within 1 s, six
//            times; once remembered, 200 within 1 s, six times.
//
// --phase=NAME runs one phase.

#include "exporter/Asio.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include "bench/BenchSupport.h"
#include "bench/ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Starts a separate exporter process for each measurement and loads it from here with raw sockets,
// reading its answers over HTTP and its open descriptors and resident memory from /proc. Phases
// run one after another from main and share the files in TlsFiles and the flag allMet, which each
// phase reaches through judge. A phase takes its baseline first, then applies the load, lets the
// exporter settle, measures, and releases the load. That order matters, because the verdicts
// compare the later figures with the earlier ones or with fixed limits.
extern char** environ;

namespace {

using namespace talvex;
namespace asio = talvex::exporter::asio;
namespace ssl = talvex::exporter::ssl;
using talvex::exporter::tcp;
using Clock = std::chrono::steady_clock;

// Starts true and can only fall: one missed target fails the whole run, whatever later phases
// report. A phase whose exporter did not start calls judge(false), so "not measured" counts as
// missed.
bool allMet = true;
void judge(bool met) { allMet = allMet && met; }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using Child = talvex::bench::ChildProcess;
using talvex::bench::statusField;

// A port of 0 means that no port could be read from the exporter's first line; the phases test it
// before they connect.
struct Exporter {
    std::unique_ptr<Child> child;
    int port = 0;
    pid_t pid() const { return child ? child->pid() : -1; }
};

// The wrapper goes in front of the exporter's path, so {"prlimit", "--nofile=1024:1024"} yields
// one command line that sets the limit and then becomes the exporter. prlimit replaces itself by
// exec, so pid() still names the exporter when /proc is read.
Exporter startExporter(const std::vector<std::string>& more, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {TALVEX28_EXPORTER_PATH, "--listen", "127.0.0.1:0", "--log-level", "warning"});
    args.insert(args.end(), more.begin(), more.end());
    Exporter e;
    e.child = std::make_unique<Child>(args);
    const std::string line = e.child->firstLine();
    const std::size_t colon = line.rfind(':');
    if (colon != std::string::npos)
        e.port = std::atoi(line.c_str() + colon + 1);
    return e;
}

// Counts the entries of /proc/PID/fd, leaving out "." and "..". The phases use it to see from
// outside how many connections the exporter has accepted or let go, as each accepted socket is one
// entry. It is 0 when the directory cannot be opened.
int openFiles(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Waits (at most `limit`) until `done` holds; whether it did.
template <class F>
bool waitFor(F done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns without a sleep.
    // The phases use the wait only to let the exporter settle and go on to measure even when it
    // runs out.
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Lifts the soft limit on open files to the hard one, since tlsmemPhase holds 3000 sockets in this
// process at once. Under a lower hard limit hold simply returns fewer connections.
void raiseOwnLimit() {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
}

struct Answer {
    int status = 0;  // 0: none within the time
    // Counted from the start time handed to readAnswer. It stays 0 when no whole answer came, so a
    // caller must look at the status before it trusts a small value.
    double seconds = 0;
    std::string body;
};

// Reads one answer from `fd` within `timeoutMs`.
Answer readAnswer(int fd, Clock::time_point start, int timeoutMs) {
    Answer a;
    std::string in;
    // The deadline counts from the caller's start, not from this call, so time already spent
    // connecting and sending is taken off timeoutMs.
    const auto end = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
            const std::size_t at = in.find("Content-Length: ");
            // Without a Content-Length the answer counts as complete at the blank line, with an
            // empty body.
            const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
            if (in.size() >= head + 4 + length) {
                // "HTTP/1.1 " is nine characters long, so the status digits begin at offset 9.
                a.status = std::atoi(in.c_str() + 9);
                a.body = in.substr(head + 4, length);
                a.seconds = seconds(Clock::now() - start);
                return a;
            }
        }
        // Rounded down to whole milliseconds: with less than one left this is 0 and the wait ends,
        // which also keeps a negative value, an endless wait to poll, from being passed on.
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0)
            return a;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return a;
        char buf[16384];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A close or an error before the whole answer leaves status at 0, the same as a timeout.
        if (n <= 0)
            return a;
        in.append(buf, std::size_t(n));
    }
}

// One request on a new connection, timed from the connect.
Answer once(int port, const std::string& path, const std::string& fields = {}, int timeoutMs = 5000) {
    // Taken before the connect, so time a connection spends waiting for the exporter to accept it
    // is part of the measured answer.
    const auto start = Clock::now();
    const int fd = bench::connectTcpLoopback(std::uint16_t(port));
    if (fd < 0)
        return {};
    // `fields` must be empty or whole header lines, each with its own CRLF, as basicField returns
    // them; the last CRLF here is the blank line that ends the head.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
    Answer a;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
        a = readAnswer(fd, start, timeoutMs);
    close(fd);
    return a;
}

// Opens up to `count` connections, sends `sent` on each if there is any, and never reads. It stops
// at the first failed connect, so the result may be shorter than asked and callers work with its
// size. The caller owns the descriptors and ends them with closeAll.
std::vector<int> hold(int port, int count, const std::string& sent = {}) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = bench::connectTcpLoopback(std::uint16_t(port));
        if (fd < 0)
            break;
        if (!sent.empty())
            send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    return fds;
}

void closeAll(std::vector<int>& fds) {
    for (int fd : fds)
        close(fd);
    // Emptied so that a second call cannot close numbers the system has meanwhile given to other
    // sockets.
    fds.clear();
}

// Certificates made by the openssl tool, and a web config for TLS.
struct TlsFiles {
    // Stays empty when mkdtemp fails, and the destructor then runs no removal.
    std::string dir;
    bool ok = false;
    TlsFiles() {
        // A writable array, because mkdtemp replaces the X's in place.
        char templ[] = "/tmp/bench_exporter_front.XXXXXX";
        if (!mkdtemp(templ))
            return;
        dir = templ;
        // Self-signed, with an unencrypted key (-nodes) so that the exporter can load it without a
        // passphrase. Being self-signed, it is also why the TLS client in tlsmemPhase checks no
        // certificate.
        Child openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", dir + "/server.key", "-out", dir + "/server.crt", "-days", "2", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (openssl.wait() != 0)
            return;
        write("tls.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
        // 'scrape secret', bcrypt cost 10 as htpasswd -B makes it by default.
        write("users.yml", "basic_auth_users:\n  prometheus: $2b$10$PrOmEtHeUsScRaPeSaLt1uHE7b5fCah55.HLv0EXI7C64o/lT98pi\n");
        ok = true;
    }
    ~TlsFiles() {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    // The temporary stream closes at the end of the statement, so the text is on file before an
    // exporter is started on it.
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir + "/" + name) << text; }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Polls every descriptor until the exporter has closed each; the seconds
// until the last close, or a negative number when some stay open `limit`.
double untilAllClosed(std::vector<int>& fds, Clock::time_point start, double limit) {
    // Works on a list of its own: `fds` keeps every descriptor, and the caller still has to close
    // them after the peer has.
    std::vector<pollfd> open;
    for (int fd : fds)
        open.push_back({fd, POLLIN, 0});
    double last = 0;
    while (!open.empty()) {
        const double now = seconds(Clock::now() - start);
        if (now > limit)
            return -1;
        // The 100 ms bound brings the loop back to the limit check even when no connection stirs.
        if (poll(open.data(), nfds_t(open.size()), 100) < 0)
            break;
        std::vector<pollfd> still;
        for (pollfd& p : open) {
            if (p.revents) {
                // An exporter may send something before it closes. Those bytes are read and
                // dropped, as left unread they would make poll return at once every time; the
                // connection stays in the list until recv reports its end.
                char buf[512];
                const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    last = seconds(Clock::now() - start);
                    continue;
                }
            }
            still.push_back({p.fd, POLLIN, 0});
        }
        open = std::move(still);
    }
    return last;
}

void timeoutsPhase(const TlsFiles& files) {
    std::printf("timeouts: 300 half headers, 300 silent, 200 silent on TLS; default header timeout\n");
    Exporter plain = startExporter({});
    Exporter tls = startExporter({"--web.config.file", files.path("tls.yml")});
    if (plain.port == 0 || tls.port == 0) {
        std::printf("  not measured: the exporter did not start\n");
        return judge(false);
    }
    const auto start = Clock::now();
    // Ends after a header line without the blank line that would complete the head, so the
    // exporter keeps waiting for more.
    std::vector<int> fds = hold(plain.port, 300, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: x\r\n");
    std::vector<int> silent = hold(plain.port, 300);
    std::vector<int> tlsSilent = hold(tls.port, 200);
    const std::size_t held = fds.size() + silent.size() + tlsSilent.size();
    fds.insert(fds.end(), silent.begin(), silent.end());
    fds.insert(fds.end(), tlsSilent.begin(), tlsSilent.end());
    // Waits up to 40 s although the target is 30, so a late close is still reported with its time:
    // 35 s prints as 35 and misses, while -1 means that some were open past 40 s.
    const double last = untilAllClosed(fds, start, 40);
    const Answer after = once(plain.port, "/metrics");
    const std::size_t closedAt = after.body.find("closed_total{reason=\"header_timeout\"} ");
    // The count is part of the verdict because untilAllClosed returns 0 for an empty list: with no
    // connection held, the time alone would pass.
    const bool met = held == 800 && last >= 0 && last <= 30;
    std::printf("  %zu held; the last closed by the exporter after %.2f s; plain exporter: %s "
                "(target: all 800 closed within 30 s: %s)\n",
                held, last, closedAt == std::string::npos ? "no count"
                                               : after.body.substr(closedAt, after.body.find('\n', closedAt) - closedAt).c_str(),
                bench::verdict(met));
    closeAll(fds);
    judge(met);
}

// Adds to `ok` rather than setting it, so that calls for different paths can share one count. An
// answer scores when it is a 200 within 1 s and, for a probe, shows the unit up.
std::vector<double> rounds(int port, const std::string& path, int n, int& ok) {
    std::vector<double> s;
    for (int i = 0; i < n; ++i) {
        const Answer a = once(port, path, {}, 5000);
        // A probe of a unit that does not answer still comes back as 200 with talvex28_up 0, so
        // the status alone would not show that the probe worked.
        const bool up = path.rfind("/probe", 0) != 0 || a.body.find("\ntalvex28_up 1\n") != std::string::npos;
        ok += a.status == 200 && up && a.seconds <= 1.0;
        // A failed request enters as 5 s, its full timeout, so that it widens the spread instead
        // of looking fast.
        s.push_back(a.status == 200 ? a.seconds : 5.0);
    }
    return s;
}

std::string spread(const std::vector<double>& v) {
    const bench::Ratio r = bench::spreadOf(v);
    char buf[160];
    std::snprintf(buf, sizeof buf, "median %.4f s (quartiles %.4f-%.4f, range %.4f-%.4f)", r.median, r.q1, r.q3, r.min,
                  r.max);
    return buf;
}

void nofilePhase() {
    std::printf("nofile: the exporter with 1024 open files, 1100 silent connections held\n");
    UnitSimulator sim = bench::loopbackSimulator();
    sim.start();
    // The default header timeout of 10 s could close the silent connections during the phase and
    // free descriptors; 60 s keeps that from relieving the exporter while it is measured.
    Exporter e = startExporter({"--web.header-timeout", "60"}, {"prlimit", "--nofile=1024:1024"});
    if (e.port == 0) {
        std::printf("  not measured: prlimit (util-linux) did not start the exporter\n");
        return judge(false);
    }
    const std::string probe = "/probe?target=127.0.0.1:" + std::to_string(sim.port());
    constexpr int Rounds = 6;
    int baseOk = 0, ok = 0;
    std::vector<double> baseMetrics, baseProbe, metrics, probes;
    // One request of each kind per round, in the same order as in the later loop, so that round i
    // before and round i under load can be paired in the ratios.
    for (int i = 0; i < Rounds; ++i) {
        baseMetrics.push_back(rounds(e.port, "/metrics", 1, baseOk)[0]);
        baseProbe.push_back(rounds(e.port, probe, 1, baseOk)[0]);
    }
    // A connect can complete in the kernel's listen queue before the exporter accepts it, so hold
    // returning does not mean the exporter has the connections. The wait on its open files and the
    // pause after it give it time to take them.
    std::vector<int> silent = hold(e.port, 1100);
    // Accepted, as far as the exporter takes them.
    waitFor([&] { return openFiles(e.pid()) >= 400; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < Rounds; ++i) {
        metrics.push_back(rounds(e.port, "/metrics", 1, ok)[0]);
        probes.push_back(rounds(e.port, probe, 1, ok)[0]);
    }
    const Answer counts = once(e.port, "/metrics");
    const std::size_t room = counts.body.find("closed_total{reason=\"room\"} ");
    // Each ratio sets the two times of a round under load against the same round before: 2 ms + 4
    // ms against 1 ms + 2 ms gives 2.
    std::vector<double> ratios;
    for (int i = 0; i < Rounds; ++i)
        ratios.push_back((metrics[std::size_t(i)] + probes[std::size_t(i)]) /
                         (baseMetrics[std::size_t(i)] + baseProbe[std::size_t(i)]));
    std::printf("  %zu silent held, %d open files in the exporter, %s\n", silent.size(), openFiles(e.pid()),
                room == std::string::npos ? "no count" : counts.body.substr(room, counts.body.find('\n', room) - room).c_str());
    std::printf("  before: /metrics %s, probe %s (%d of %d within 1 s)\n", spread(baseMetrics).c_str(),
                spread(baseProbe).c_str(), baseOk, 2 * Rounds);
    std::printf("  held:   /metrics %s, probe %s\n", spread(metrics).c_str(), spread(probes).c_str());
    std::printf("  %s\n", bench::describe(bench::spreadOf(ratios)).c_str());
    // Six rounds of two requests, so all 12 must score; the count from before the load is only
    // printed.
    const bool met = ok == 2 * Rounds;
    std::printf("  %d of %d answered 200 within 1 s (target all: %s)\n", ok, 2 * Rounds, bench::verdict(met));
    closeAll(silent);
    sim.stop();
    judge(met);
}

// In KiB, as /proc reports it, so the phases divide by 1024 for MB.
long rss(pid_t pid) { return statusField(pid, "VmRSS"); }

void tlsmemPhase(const TlsFiles& files) {
    std::printf("tlsmem: silent connections on a TLS port, the exporter's resident memory\n");
    Exporter e = startExporter({"--web.config.file", files.path("tls.yml"), "--web.max-connections", "10000"});
    if (e.port == 0) {
        std::printf("  not measured: the exporter did not start\n");
        return judge(false);
    }
    asio::io_context io;
    ssl::context client(ssl::context::tls_client);
    client.set_verify_mode(ssl::verify_none);
    // Makes up to `n` complete handshakes one after another and stops at the first error. The
    // calls are synchronous, so `io` is never run. The connections stay open as long as the
    // returned streams live; dropping the vector closes them.
    auto handshakes = [&](int n) {
        std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> v;
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<ssl::stream<tcp::socket>>(io, client);
            exporter::ErrorCode ec;
            s->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::uint16_t(e.port)), ec);
            if (!ec)
                s->handshake(ssl::stream_base::client, ec);
            if (ec)
                break;
            v.push_back(std::move(s));
        }
        return v;
    };
    // Taken before any connection of this phase, and the mark each part waits to fall back to
    // before it reads the memory that remains.
    const int baseFiles = openFiles(e.pid());
    // Warm: the allocator's arenas and OpenSSL's tables, as a served exporter has them.
    handshakes(20).clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read only after the warm-up handshakes are gone, so that their one-time allocations are not
    // charged to the silent connections.
    const long base = rss(e.pid());
    std::vector<int> silent = hold(e.port, 3000);
    // Uses the number really opened, as hold may return fewer than 3000 and a fixed number would
    // then run out the full wait.
    waitFor([&] { return openFiles(e.pid()) >= baseFiles + int(silent.size()); }, std::chrono::seconds(20));
    const long held = rss(e.pid());
    closeAll(silent);
    waitFor([&] { return openFiles(e.pid()) <= baseFiles; }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the front's trim runs each second
    const long after = rss(e.pid());
    // For example, 15360 KiB more while held is 15 MB, printed as 5.12 KB for each of 3000.
    const double heldMb = (held - base) / 1024.0, afterMb = (after - base) / 1024.0;
    const bool met = heldMb <= 30 && afterMb <= 20;
    std::printf("  3000 silent: resident %.1f MB before, +%.1f MB held (%.2f KB each), +%.1f MB once gone "
                "(targets: <= 30 MB held, <= 20 MB gone: %s)\n",
                base / 1024.0, heldMb, (held - base) / 3000.0, afterMb, bench::verdict(met));
    judge(met);

    // A first byte each: TLS state, held by at most the handshake cap.
    const long byteBase = rss(e.pid());
    // The length is given because the bytes include zeros: built from a plain C string, the text
    // would end after the first four.
    std::vector<int> started = hold(e.port, 3000, std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8));
    waitFor([&] { return openFiles(e.pid()) >= baseFiles + 256; }, std::chrono::seconds(20));
    // Reaching the cap is not the end: this second lets the exporter deal with the connections
    // beyond it, so that the count below is of those it keeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long byteHeld = rss(e.pid());
    const int byteFiles = openFiles(e.pid()) - baseFiles;
    closeAll(started);
    waitFor([&] { return openFiles(e.pid()) <= baseFiles; }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const long byteAfter = rss(e.pid());
    std::printf("  3000 sending a handshake's first bytes: %d left open, +%.1f MB held, +%.1f MB once gone "
                "(the cap of 256 in TLS before a request; for information)\n",
                byteFiles, (byteHeld - byteBase) / 1024.0, (byteAfter - byteBase) / 1024.0);

    const long before = rss(e.pid());
    auto done = handshakes(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long hsHeld = rss(e.pid());
    const std::size_t n = done.size();
    // At least 1, because it divides the memory below and the exporter may have closed every
    // connection by then.
    const int open = std::max(1, openFiles(e.pid()) - baseFiles);
    // Destroying the streams closes their sockets without a TLS shutdown, so the exporter sees
    // bare closes.
    done.clear();
    waitFor([&] { return openFiles(e.pid()) <= baseFiles; }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const long hsAfter = rss(e.pid());
    std::printf("  %zu whole handshakes, no request: %d left open, +%.1f MB held (%.1f KB each open), +%.1f MB once "
                "gone (for information)\n",
                n, open, (hsHeld - before) / 1024.0, (hsHeld - before) / double(open), (hsAfter - before) / 1024.0);
}

// Base64 by hand: three bytes make 24 bits, cut into four groups of six. "abc" is 0x616263, giving
// 24, 22, 9, 35 and so "YWJj". The result is a whole header line with its CRLF, ready for the
// `fields` of once.
std::string basicField(const std::string& credentials) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < credentials.size(); i += 3) {
        // Through unsigned char, as a plain char may be signed and a byte above 127 would then
        // spread ones over the other bits.
        const unsigned v = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8 |
                           (unsigned char)credentials[i + 2];
        for (int k = 18; k >= 0; k -= 6)
            out += alphabet[(v >> k) & 63];
    }
    // One or two bytes left over are filled up with zero bits and marked by padding: "a" becomes
    // "YQ==", "ab" becomes "YWI=".
    if (i < credentials.size()) {
        unsigned v = (unsigned char)credentials[i] << 16;
        if (i + 1 < credentials.size())
            v |= (unsigned char)credentials[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < credentials.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return "Authorization: Basic " + out + "\r\n";
}

// Connections sending wrong passwords, each its next once answered.
class Flood {
public:
    Flood(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = bench::connectTcpLoopback(std::uint16_t(port));
            if (fd >= 0)
                fds_.push_back(fd);
        }
        // Started in the body, not in the initializer list: stop_ and answered_ are declared after
        // thread_ and would not be initialized yet. All sockets are open by now, so the thread
        // sees a list that no longer changes.
        thread_ = std::thread([this] { run(); });
    }
    // Join before close, as run still uses the descriptors. Its poll waits at most 100 ms, so the
    // stop is soon noticed.
    ~Flood() {
        stop_ = true;
        thread_.join();
        closeAll(fds_);
    }
    std::size_t connections() const { return fds_.size(); }
    long answered() const { return answered_; }

private:
    void run() {
        std::vector<std::string> in(fds_.size());
        std::vector<pollfd> p;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            sendOne(i);
            p.push_back({fds_[i], POLLIN, 0});
        }
        while (!stop_) {
            if (poll(p.data(), nfds_t(p.size()), 100) <= 0)
                continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (!p[i].revents)
                    continue;
                char buf[4096];
                const ssize_t n = recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    // poll skips negative descriptors, so a dead connection keeps its place and
                    // the indexes of p, in and fds_ still match. It is not opened again; fds_
                    // keeps the number for the destructor to close.
                    p[i].fd = -1;
                    continue;
                }
                in[i].append(buf, std::size_t(n));
                const std::size_t head = in[i].find("\r\n\r\n");
                const std::size_t at = in[i].find("Content-Length: ");
                if (head == std::string::npos || at == std::string::npos)
                    continue;
                const std::size_t whole = head + 4 + std::stoul(in[i].substr(at + 16));
                if (in[i].size() < whole)
                    continue;
                // Removes just the one answer, so that bytes already received after it stay for
                // the next.
                in[i].erase(0, whole);
                ++answered_;
                sendOne(i);
            }
        }
    }
    void sendOne(std::size_t i) {
        // The index makes the wrong password differ between connections, while each connection
        // repeats its own.
        const std::string r = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              basicField("prometheus:wrong " + std::to_string(i)) + "\r\n";
        send(fds_[i], r.data(), r.size(), MSG_NOSIGNAL);
    }
    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> answered_{0};
};

void authPhase(const TlsFiles& files) {
    std::printf("auth: basic auth (bcrypt cost 10), 200 connections sending wrong passwords\n");
    Exporter e = startExporter({"--web.config.file", files.path("users.yml")});
    if (e.port == 0) {
        std::printf("  not measured: the exporter did not start\n");
        return judge(false);
    }
    const std::string right = basicField("prometheus:scrape secret");
    // Besides timing the check on an idle exporter, this is what lets `e` remember the password;
    // the second flood below relies on it having run first.
    const Answer alone = once(e.port, "/metrics", right);
    std::printf("  alone, not remembered: %d in %.4f s\n", alone.status, alone.seconds);
    constexpr int Tries = 6;
    // A right password the exporter has not seen: 200 when its check finds
    // room in the queue, 503 at once when it does not.
    int answered = 0, oks = 0;
    std::vector<double> first;
    std::string statuses;
    long floodAnswers = 0;
    {
        // An exporter of its own, as `e` has already seen the right password. The flood is
        // declared after it and so ends before it does.
        Exporter fresh = startExporter({"--web.config.file", files.path("users.yml")});
        Flood flood(fresh.port, 200);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int i = 0; i < Tries; ++i) {
            // Waits well beyond the 1 s target, so that a late answer is recorded with its real
            // time and not just as missing.
            const Answer a = once(fresh.port, "/metrics", right, 10'000);
            answered += (a.status == 200 || a.status == 503) && a.seconds <= 1.0;
            oks += a.status == 200;
            first.push_back(a.status ? a.seconds : 10.0);
            statuses += (statuses.empty() ? "" : " ") + std::to_string(a.status);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Read before the flood's destructor. One second of lead and six pauses of 0.2 s make the
        // 2.2 s printed below, the requests' own time aside.
        floodAnswers = flood.answered();
    }
    // The right password passed once before the flood: remembered.
    int remembered = 0;
    std::vector<double> kept;
    {
        Flood flood(e.port, 200);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int i = 0; i < Tries; ++i) {
            const Answer a = once(e.port, "/metrics", right, 10'000);
            remembered += a.status == 200 && a.seconds <= 1.0;
            kept.push_back(a.status ? a.seconds : 10.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    std::printf("  flood: 200 connections, %ld answers (401 or 503) in about 2.2 s\n", floodAnswers);
    std::printf("  right password, not remembered: statuses %s, %s\n", statuses.c_str(), spread(first).c_str());
    std::printf("  right password, remembered: %s\n", spread(kept).c_str());
    // A 503 is good enough for a password not yet remembered, but the remembered one must get 200
    // each time.
    const bool met = answered == Tries && remembered == Tries;
    std::printf("  %d of %d not remembered answered (200 or 503) within 1 s, %d of them 200; %d of %d remembered "
                "200 within 1 s (target all: %s)\n",
                answered, Tries, oks, remembered, Tries, bench::verdict(met));
    judge(met);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the exporter has closed then fails with an error instead of ending
    // the program.
    signal(SIGPIPE, SIG_IGN);
    raiseOwnLimit();
    std::string only;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--phase=", 8) == 0)
            only = argv[i] + 8;
    // Made before any phase is chosen, so the openssl tool is needed even for --phase=nofile,
    // which uses none of these files.
    TlsFiles files;
    if (!files.ok) {
        std::printf("not measured: openssl did not make a certificate\n");
        return 1;
    }
    auto want = [&](const char* phase) { return only.empty() || only == phase; };
    if (want("timeouts"))
        timeoutsPhase(files);
    if (want("nofile"))
        nofilePhase();
    if (want("tlsmem"))
        tlsmemPhase(files);
    if (want("auth"))
        authPhase(files);
    std::printf("%s\n", allMet ? "all targets met" : "some target missed");
    return allMet ? 0 : 1;
}
