#pragma once

// The exporter: /probe, /metrics and / on an HTTP front and the units'
// links, all on one set of event loops.

#include "exporter/EventLoops.h"
#include "exporter/ExporterLog.h"
#include "exporter/HttpFront.h"
#include "exporter/TargetPool.h"
#include "exporter/WebConfig.h"
#include "unit/Target.h"

#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvex::exporter {

struct ExporterConfig {
    QString listenAddress = QStringLiteral("127.0.0.1");  // an IPv4 or IPv6 address
    quint16 port = 9728;                                  // 0: a free one, see ExporterServer::port()
    qint32 timeoutMs = 5000;    // at most, per probe
    unit::AllowList allow;      // empty: every target
    int threads = 0;            // event loops, each a thread; 0: the machine's cores
    TargetPool::Settings pool;  // its lookTimeoutMs is set to timeoutMs
    LogLevel logLevel = LogLevel::Info;
    ExporterLog::Sink logSink;  // empty: standard error
    std::string webConfigFile;  // --web.config.file (WebConfig.h); empty: plain HTTP, no auth
    BasicAuth::Hasher hasher;   // how basic auth checks a password; empty: bcryptMatches
    Clock* logClock = nullptr;  // what the log's summaries count seconds by; nullptr: the system's
    // The front's timeouts and caps; maxConnections 0: defaultMaxConnections
    // of the open-file limit at construction.
    FrontOptions front{.maxConnections = 0};
};

// What guards an exporter, for its start line: "TLS 1.2-1.3, client
// certificates required and verified, basic auth (2 users), allow
// 10.0.0.0/8" or "TLS off, basic auth off, any target".
std::string protectionText(const WebConfig* web, const unit::AllowList& allow);

// Whether `address` (as ExporterConfig holds it) is a loopback one:
// 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool isLoopbackAddress(const QString& address);

// Whether no one who reaches the exporter is kept out: no --allow rule, no
// basic auth and no verified client certificate required.
bool opensToAnyone(const WebConfig* web, const unit::AllowList& allow);

// When a probe must have answered: `timeoutMs` from `now`, or sooner when
// Prometheus says (X-Prometheus-Scrape-Timeout-Seconds) that its scrape
// ends sooner, leaving a margin (half a second, or half a shorter scrape)
// for the answer to travel. A header that is no positive number is
// ignored, and so is nullptr (none). At least 1 ms.
qint32 probeTimeoutMs(qint32 timeoutMs, const char* scrapeTimeoutHeader);

// Raises the soft limit of open files to the hard one, as a server that
// holds many links must. Returns the soft limit in force afterwards (0 when
// it cannot be read).
unsigned long raiseOpenFileLimit();

// GET /probe?target=HOST:PORT reads one unit and answers its metrics (200,
// also when the unit is dead: talvex28_up 0 and why, talvex28_probe_result),
// always before the probe's deadline; a missing or malformed target is 400,
// one outside the allow list 403. GET /metrics answers the exporter's own
// metrics, GET / a page with links; other paths 404, other methods 405
// (HttpFront); a failure of the exporter itself (no memory, say) 500, and
// it goes on.
class ExporterServer {
public:
    explicit ExporterServer(ExporterConfig config);
    ~ExporterServer();  // stops
    ExporterServer(const ExporterServer&) = delete;
    ExporterServer& operator=(const ExporterServer&) = delete;

    // Loads the web config, if any, listens and serves, and logs one line
    // saying where and what guards it (protectionText), and a warning when
    // it listens beyond the loopback open to anyone (opensToAnyone). Throws
    // WebConfigError for a web config that does not load, std::runtime_error
    // when it cannot listen or start its threads.
    void start();
    // Reads the web config again: when it loads, the connections accepted
    // from now on get its TLS and every request its users (the logins
    // remembered for a user whose hash did not change stay remembered);
    // when it does not, the one in force stays. Logs either way, repeated
    // reloads summarised (a line a second). Returns whether it loaded; true
    // without a web config. Reads on the caller's thread.
    bool reloadWebConfig();
    // The same on a thread of its own (on SIGHUP), returning at once: the
    // caller (the signal loop) never waits for a file. Requests that come
    // while one reads make one more reload after it, not one each.
    void requestReload();
    // Stops at once: connections and links closed, probes not done never
    // answered; a reload still reading its files is left to it and applies
    // nothing, waited for at most half a second. Idempotent.
    void stop();
    // Whether a reload requested is still reading (after stop(): one that
    // did not end within that half second, whose thread the process must
    // not wait for).
    bool reloading() const;
    // The bound port (valid after start).
    quint16 port() const { return port_; }
    // "127.0.0.1:9728", "[::1]:9728"
    QString address() const;
    int threads() const { return int(loops_.size()); }

    // The exporter's own metrics, as /metrics answers them.
    std::string ownMetricsText();
    // HTTP connections open now.
    int connections() const { return front_.connections(); }
    // bcrypt checks of basic auth queued or running now.
    int passwordChecks() const { return front_.passwordChecks(); }
    // TLS connections holding TLS state without a whole request yet.
    int tlsHandshakes() const { return front_.handshakes(); }
    // HTTP connections at most (FrontOptions::maxConnections).
    int maxConnections() const { return front_.options().maxConnections; }

private:
    struct Counters;
    struct Loaded;
    struct Reloads;
    void handle(const HttpRequest& request, Reply reply);
    void probe(const HttpRequest& request, Reply reply);
    void flushLog();
    // The web config's file and the files it names read and checked, its
    // TLS context made: all that may take time, touching nothing of the
    // server's.
    static Loaded load(const std::string& path);
    // Puts what was loaded in force: the front's guards, and basic auth
    // taking over the remembered logins of the one before it.
    void apply(Loaded loaded);
    // A reload's outcome, logged: `loaded` nullopt when it failed with `error`.
    bool finishReload(std::optional<Loaded> loaded, const std::string& error);
    static void reloadThread(std::shared_ptr<Reloads> reloads, std::string path);

    const ExporterConfig config_;
    ExporterLog log_;
    EventLoops loops_;
    std::unique_ptr<Counters> counters_;
    TargetPool pool_;
    HttpFront front_;
    std::unique_ptr<asio::steady_timer> logTimer_;
    std::mutex applying_;              // one reload applied at a time
    std::shared_ptr<BasicAuth> auth_;  // in force, under applying_
    std::shared_ptr<Reloads> reloads_;
    quint16 port_ = 0;
    bool started_ = false;
};

}  // namespace talvex::exporter
