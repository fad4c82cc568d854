#include "tests/exporter/ExporterRig.h"

#include <civetweb.h>

#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

namespace talvex::exportertest {

HttpAnswer httpRequest(quint16 port, const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers, int timeoutMs) {
    mg_init_library(0);
    HttpAnswer answer;
    char error[256] = {};
    mg_connection* conn = mg_connect_client("127.0.0.1", port, 0, error, sizeof error);
    if (conn) {
        std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
        for (const auto& [name, value] : headers)
            request += name + ": " + value + "\r\n";
        request += "\r\n";
        mg_write(conn, request.data(), request.size());
        if (mg_get_response(conn, error, sizeof error, timeoutMs) >= 0) {
            answer.status = mg_get_response_info(conn)->status_code;
            char buf[4096];
            for (int n; (n = mg_read(conn, buf, sizeof buf)) > 0;)
                answer.body.append(buf, std::size_t(n));
        }
        mg_close_connection(conn);
    }
    mg_exit_library();
    return answer;
}

std::optional<PromtoolVerdict> promtoolCheck(const std::string& metrics) {
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        return std::nullopt;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!p.waitForStarted(10'000))
        return PromtoolVerdict{-1, QStringLiteral("promtool did not start")};
    p.write(metrics.data(), qint64(metrics.size()));
    p.closeWriteChannel();
    if (!p.waitForFinished(30'000)) {
        p.kill();
        p.waitForFinished(5'000);
        return PromtoolVerdict{-1, QStringLiteral("promtool did not finish")};
    }
    return PromtoolVerdict{p.exitCode(), QString::fromUtf8(p.readAll())};
}

std::string probePath(quint16 port) { return "/probe?target=127.0.0.1:" + std::to_string(port); }

bool validUtf8(const std::string& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    return !decoder.hasError();
}

ExporterConfig ServedExporter::config() {
    ExporterConfig c;
    c.port = 0;
    c.timeoutMs = 250;
    c.pool.link.resolver = [](const std::string&, std::uint16_t) { return std::vector<Endpoint>{}; };
    c.pool.link.probePause = [](qint32) { return std::chrono::milliseconds(10); };
    return c;
}

ServedExporter::ServedExporter(ExporterConfig c) : server(std::move(c)) { server.start(); }

}  // namespace talvex::exportertest
