#pragma once

// What the exporter tests share: HTTP over loopback (one request, or a kept
// connection), a check of a metrics text by Prometheus's own promtool, the
// exporter served in-process, and its pool probed directly.

#include "exporter/ExporterServer.h"

#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvex::exportertest {

using exporter::ExporterConfig;
using exporter::ExporterServer;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string head;  // the status line and fields as they came, CRLFs included
    std::string body;
    bool keptOpen = false;  // the server left the connection open

    // A field's value ("" when absent), its name in any case.
    std::string field(const std::string& name) const;
};

// One connection to 127.0.0.1:port, HTTP/1.1 kept alive, on an event loop
// of its own: each call waits at most its timeout.
class HttpClient {
public:
    explicit HttpClient(quint16 port, int timeoutMs = 10'000);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool connected() const;
    // Sends the request and reads its answer (without a body for HEAD).
    HttpAnswer request(const std::string& method, const std::string& path, const Fields& fields = {},
                       int timeoutMs = 10'000);
    // Sends `bytes` as they are and reads one answer.
    HttpAnswer raw(const std::string& bytes, int timeoutMs = 10'000, bool head = false);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One request on a connection of its own ("Connection: close").
HttpAnswer httpRequest(quint16 port, const std::string& method, const std::string& path, const Fields& headers = {},
                       int timeoutMs = 10'000);
inline HttpAnswer httpGet(quint16 port, const std::string& path, const Fields& headers = {}) {
    return httpRequest(port, "GET", path, headers);
}

struct PromtoolVerdict {
    int exitCode = -1;
    QString output;  // what promtool printed: its complaints
};
// `promtool check metrics` on the text; nullopt where promtool is missing.
std::optional<PromtoolVerdict> promtoolCheck(const std::string& metrics);

// The path of a probe of 127.0.0.1:port.
std::string probePath(quint16 port);

// Whether the bytes are valid UTF-8.
bool validUtf8(const std::string& bytes);

// The exporter on a free loopback port with two threads; no name lookup
// reaches the system (every name is unknown), and an outage's look for its
// unit pauses 10 ms.
class ServedExporter {
public:
    // The defaults for these tests: a 250 ms timeout.
    static ExporterConfig config();
    ServedExporter() : ServedExporter(config()) {}
    explicit ServedExporter(ExporterConfig config);

    HttpAnswer probe(quint16 unitPort, const Fields& headers = {}) {
        return httpGet(server.port(), probePath(unitPort), headers);
    }

    ExporterServer server;
};

// A pool on loops of its own, probed as a scrape would, waiting for the
// outcome (rethrowing the exporter's own failure).
class ServedPool {
public:
    static exporter::TargetPool::Settings settings();  // the test defaults: 10 ms pauses, no lookups
    explicit ServedPool(exporter::TargetPool::Settings settings = ServedPool::settings(), int loops = 2);
    ~ServedPool();

    exporter::ProbeOutcome probe(const exporter::Target& target, qint32 timeoutMs);
    // The caller's own request on the target's link (TargetPool::send).
    exporter::ProbeOutcome send(const exporter::Target& target, const ModbusRequest& request, qint32 timeoutMs);

    exporter::EventLoops loops;
    exporter::TargetPool pool;
};

}  // namespace talvex::exportertest
