#pragma once

// The exporter's HTTP side: /probe, /metrics and / on civetweb's worker pool.

#include "unit/Target.h"
#include "exporter/TargetPool.h"

#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <string>

struct mg_context;
struct mg_connection;

namespace talvex::exporter {

struct ExporterConfig {
    QString listenAddress = QStringLiteral("127.0.0.1");  // an IPv4 or IPv6 address
    quint16 port = 9728;                                  // 0: a free one, see ExporterServer::port()
    qint32 timeoutMs = 5000;  // at most, per exchange with a unit
    unit::AllowList allow;          // empty: every target
    int threads = 64;         // requests served at once, probes included
    TargetPool::Settings pool;
};

// How long a probe may wait for the unit: `timeoutMs`, or less when
// Prometheus says (X-Prometheus-Scrape-Timeout-Seconds) that its scrape ends
// sooner, leaving a margin (half a second, or half a shorter scrape) to
// answer in. A header that is no positive number is ignored. At least 1 ms.
qint32 probeTimeoutMs(qint32 timeoutMs, const char* scrapeTimeoutHeader);

// GET /probe?target=HOST:PORT reads one unit and answers its metrics (200,
// also when the unit is dead: talvex28_up 0); a missing or malformed target
// is 400, one outside the allow list 403, and 503 when every kept target is
// in use and none can make room. GET /metrics answers the exporter's own
// metrics, GET / a page with links; other paths 404, other methods 405; a
// failure of the exporter itself (no memory, say) 500, and it goes on.
class ExporterServer {
public:
    explicit ExporterServer(ExporterConfig config);
    ~ExporterServer();  // stops
    ExporterServer(const ExporterServer&) = delete;
    ExporterServer& operator=(const ExporterServer&) = delete;

    // Listens and serves; throws std::runtime_error when it cannot listen.
    void start();
    // Finishes the requests being served and stops. Idempotent.
    void stop();
    // The bound port (valid after start).
    quint16 port() const { return port_; }
    // "127.0.0.1:9728", "[::1]:9728"
    QString address() const;

    // The exporter's own metrics, as /metrics answers them.
    std::string ownMetricsText();

private:
    struct Counters;
    static int handleProbe(mg_connection* conn, void* self);
    static int handleMetrics(mg_connection* conn, void* self);
    static int handleRoot(mg_connection* conn, void* self);
    int probe(mg_connection* conn);

    const ExporterConfig config_;
    TargetPool pool_;
    std::unique_ptr<Counters> counters_;
    mg_context* ctx_ = nullptr;
    quint16 port_ = 0;
};

}  // namespace talvex::exporter
