#include "exporter/ExporterServer.h"

#include "core/HostPort.h"

#include <civetweb.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace talvex::exporter {

namespace {

constexpr const char* MetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr double MarginSeconds = 0.5;

// A HEAD request gets the headers of the GET alone.
void sendBody(mg_connection* conn, const char* type, const std::string& body) {
    mg_send_http_ok(conn, type, (long long)body.size());
    if (std::strcmp(mg_get_request_info(conn)->request_method, "HEAD") != 0)
        mg_write(conn, body.data(), body.size());
}

bool isGet(mg_connection* conn) {
    const char* method = mg_get_request_info(conn)->request_method;
    return std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
}

int notAllowed(mg_connection* conn) {
    mg_send_http_error(conn, 405, "Only GET is served here.\n");
    return 405;
}

// Past a handler lies civetweb's worker, written in C: an exception would
// end the process there. A failure of the exporter itself is a 500.
template <class Handle>
int guarded(mg_connection* conn, Handle&& handle) {
    try {
        return handle();
    } catch (const std::exception& e) {
        mg_send_http_error(conn, 500, "The exporter failed: %s\n", e.what());
        return 500;
    }
}

}  // namespace

qint32 probeTimeoutMs(qint32 timeoutMs, const char* header) {
    double limit = timeoutMs / 1000.0;
    if (header) {
        // from_chars, not strtod: the process's locale may want a decimal comma.
        const char* end = header + std::strlen(header);
        double scrape = 0;
        const auto [at, error] = std::from_chars(header, end, scrape);
        if (error == std::errc() && at == end && std::isfinite(scrape) && scrape > 0)
            limit = std::min(limit, scrape - std::min(MarginSeconds, scrape / 2));
    }
    return std::max<qint32>(1, qint32(limit * 1000));
}

struct ExporterServer::Counters {
    Counters()
        : probes(prometheus::BuildCounter()
                     .Name("talvex28_exporter_probes_total")
                     .Help("Probes answered, by how they ended.")
                     .Register(registry)),
          cached(prometheus::BuildGauge()
                     .Name("talvex28_exporter_cached_targets")
                     .Help("Targets whose unit control is kept between scrapes.")
                     .Register(registry)
                     .Add({})),
          inFlight(prometheus::BuildGauge()
                       .Name("talvex28_exporter_probes_in_flight")
                       .Help("Probes running or waiting for their unit.")
                       .Register(registry)
                       .Add({})) {
        // Every result from the start, so that rate() sees the first one.
        for (ProbeResult r : AllProbeResults)
            byResult[std::size_t(r)] = &probes.Add({{"result", resultName(r)}});
    }

    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter>& probes;
    prometheus::Gauge& cached;
    prometheus::Gauge& inFlight;
    std::array<prometheus::Counter*, AllProbeResults.size()> byResult{};
};

ExporterServer::ExporterServer(ExporterConfig config)
    : config_(std::move(config)), pool_(config_.pool), counters_(std::make_unique<Counters>()) {}

ExporterServer::~ExporterServer() { stop(); }

QString ExporterServer::address() const {
    return QString::fromStdString(hostPort(config_.listenAddress.toStdString(), port_));
}

void ExporterServer::start() {
    if (ctx_)
        return;
    port_ = config_.port;
    const std::string ports = address().toStdString();
    const std::string threads = std::to_string(std::max(1, config_.threads));
    // No Nagle: the headers and the body go in two writes, and the second
    // would wait for the scraper's delayed ACK of the first (40 ms).
    const char* options[] = {"listening_ports", ports.c_str(), "num_threads", threads.c_str(),
                             "enable_keep_alive", "yes", "tcp_nodelay", "1", nullptr};
    mg_callbacks callbacks{};
    mg_init_library(0);
    mg_error_data error{};
    char errorText[256] = {};
    error.text = errorText;
    error.text_buffer_size = sizeof errorText;
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.configuration_options = options;
    ctx_ = mg_start2(&init, &error);
    if (!ctx_) {
        mg_exit_library();
        throw std::runtime_error("cannot listen on " + ports + ": " + errorText);
    }
    mg_server_port bound{};
    if (mg_get_server_ports(ctx_, 1, &bound) == 1)
        port_ = quint16(bound.port);
    mg_set_request_handler(ctx_, "/probe$", &ExporterServer::handleProbe, this);
    mg_set_request_handler(ctx_, "/metrics$", &ExporterServer::handleMetrics, this);
    mg_set_request_handler(ctx_, "/$", &ExporterServer::handleRoot, this);
}

namespace {

// civetweb looks at its stop flag between polls of the listening socket,
// up to two seconds apart; a connection ends the poll at once.
void knock(const QString& address, quint16 port) {
    const bool v6 = address.contains(QLatin1Char(':'));
    sockaddr_storage sa{};
    socklen_t length = 0;
    const bool any = address == QLatin1String("0.0.0.0") || address == QLatin1String("::");
    const QByteArray host = any ? QByteArray(v6 ? "::1" : "127.0.0.1") : address.toLatin1();
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, host.constData(), &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&sa);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        inet_pton(AF_INET, host.constData(), &in4->sin_addr);
        length = sizeof *in4;
    }
    const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), length);
    ::close(fd);
}

}  // namespace

void ExporterServer::stop() {
    if (!ctx_)
        return;
    std::atomic<bool> stopped{false};
    std::thread knocker([&] {
        for (int i = 0; i < 200 && !stopped.load(); ++i) {
            knock(config_.listenAddress, port_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    mg_stop(ctx_);
    stopped = true;
    knocker.join();
    ctx_ = nullptr;
    mg_exit_library();
}

std::string ExporterServer::ownMetricsText() {
    counters_->cached.Set(pool_.cachedTargets());
    counters_->inFlight.Set(pool_.inFlight());
    std::ostringstream out;
    out.imbue(std::locale::classic());
    prometheus::TextSerializer().Serialize(out, counters_->registry.Collect());
    return out.str();
}

int ExporterServer::handleProbe(mg_connection* conn, void* self) {
    return guarded(conn, [&] {
        if (!isGet(conn))
            return notAllowed(conn);
        return static_cast<ExporterServer*>(self)->probe(conn);
    });
}

int ExporterServer::probe(mg_connection* conn) {
    const char* query = mg_get_request_info(conn)->query_string;
    char value[512];
    const int length = query ? mg_get_var(query, std::strlen(query), "target", value, sizeof value) : -1;
    const std::optional<unit::Target> target =
        length > 0 && std::strlen(value) == std::size_t(length)
            ? unit::parseTarget(QString::fromUtf8(value, length))
            : std::nullopt;
    if (!target) {
        mg_send_http_error(conn, 400, "The target must be HOST:PORT, for example /probe?target=127.0.0.1:20000.\n");
        return 400;
    }
    if (!config_.allow.allows(*target)) {
        mg_send_http_error(conn, 403, "This exporter may not probe %s.\n", target->key().toUtf8().constData());
        return 403;
    }
    const qint32 timeoutMs =
        probeTimeoutMs(config_.timeoutMs, mg_get_header(conn, "X-Prometheus-Scrape-Timeout-Seconds"));
    const std::optional<ProbeOutcome> outcome = pool_.probe(*target, timeoutMs);
    if (!outcome) {
        mg_send_http_error(conn, 503, "Every kept target is being probed; raise --max-targets.\n");
        return 503;
    }
    counters_->byResult[std::size_t(outcome->result)]->Increment();
    sendBody(conn, MetricsType, outcome->text);
    return 200;
}

int ExporterServer::handleMetrics(mg_connection* conn, void* self) {
    return guarded(conn, [&] {
        if (!isGet(conn))
            return notAllowed(conn);
        sendBody(conn, MetricsType, static_cast<ExporterServer*>(self)->ownMetricsText());
        return 200;
    });
}

int ExporterServer::handleRoot(mg_connection* conn, void*) {
    if (!isGet(conn))
        return notAllowed(conn);
    static const std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>TALVEX28 exporter</title></head><body>\n"
        "<h1>TALVEX28 exporter</h1>\n"
        "<p>Reads TALVEX28 remote I/O units for Prometheus.</p>\n<ul>\n"
        "<li><a href=\"metrics\">/metrics</a>: the exporter's own metrics</li>\n"
        "<li><a href=\"probe?target=127.0.0.1:20000\">/probe?target=HOST:PORT</a>: one unit's metrics</li>\n"
        "</ul>\n</body></html>\n";
    sendBody(conn, "text/html; charset=utf-8", page);
    return 200;
}

}  // namespace talvex::exporter
