#pragma once

// What the exporter tests share: an HTTP GET over loopback, a check of a
// metrics text by Prometheus's own promtool, and the exporter served
// in-process.

#include "exporter/ExporterServer.h"

#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvex::exportertest {

using exporter::ExporterConfig;
using exporter::ExporterServer;

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

// One request to 127.0.0.1:port, waiting at most timeoutMs for the answer.
HttpAnswer httpRequest(quint16 port, const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}, int timeoutMs = 10'000);
inline HttpAnswer httpGet(quint16 port, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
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

// The exporter on a free loopback port; no name lookup reaches the system
// (every name is unknown), and an outage's probe pauses 10 ms.
class ServedExporter {
public:
    // The defaults for these tests: a 250 ms timeout.
    static ExporterConfig config();
    ServedExporter() : ServedExporter(config()) {}
    explicit ServedExporter(ExporterConfig config);

    HttpAnswer probe(quint16 unitPort, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return httpGet(server.port(), probePath(unitPort), headers);
    }

    ExporterServer server;
};

}  // namespace talvex::exportertest
