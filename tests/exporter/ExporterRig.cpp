/*
 * Gives the exporter's tests a blocking HTTP client, a promtool check and wrappers that run an
 * exporter or a target pool. Requests go from httpRequest or HttpClient::request down to raw,
 * which drives the client's own io_context on the calling thread until the answer or the timeout.
 * ServedPool turns the pool's callbacks into blocking calls through a promise, so its loops must
 * be running before a call and are stopped only after the pool is closed.
 */
#include "tests/exporter/ExporterRig.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

#include <chrono>
#include <sstream>
#include <future>
#include <strings.h>

namespace talvex::exportertest {

namespace asio = exporter::asio;
namespace http = exporter::http;
namespace beast = boost::beast;
using exporter::ErrorCode;
using exporter::tcp;

// Starts at the first line break and so skips the status line. Names match whatever their case,
// the first match wins, and a missing field gives an empty string.
std::string HttpAnswer::field(const std::string& name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(':');
        // The colon must stand right after the name: "Age" does not match "Agent: x", whose colon
        // is at 5 and not 3. A value of nothing but spaces comes back empty, as substr() would
        // throw on npos.
        if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0)
            return line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                   ? line.size()
                                   : line.find_first_not_of(' ', colon + 1));
        at = end;
    }
    return {};
}

// The context is declared first so that it is destroyed last, after the socket that uses it. The
// buffer lasts across requests because a read may take in bytes beyond one answer.
struct HttpClient::State {
    asio::io_context io{1};
    tcp::socket socket{io};
    beast::flat_buffer buffer;
    bool connected = false;
};

HttpClient::HttpClient(quint16 port, int timeoutMs) : state_(std::make_unique<State>()) {
    state_->socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                 [this](const ErrorCode& ec) { state_->connected = !ec; });
    state_->io.run_for(std::chrono::milliseconds(timeoutMs));
    // A context that has run out of work stays stopped; without restart() the next run_for would
    // return at once.
    state_->io.restart();
}

// Defined here because unique_ptr can only delete State where its definition is visible.
HttpClient::~HttpClient() = default;

bool HttpClient::connected() const { return state_->connected; }

// Sends the bytes unchanged, so a test can also send malformed requests. On an error or timeout
// the answer keeps its initial values.
HttpAnswer HttpClient::raw(const std::string& bytes, int timeoutMs, bool head) {
    HttpAnswer answer;
    if (!state_->connected)
        return answer;
    State& s = *state_;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for one until the timeout.
    parser.skip(head);
    bool done = false;
    asio::async_write(s.socket, asio::buffer(bytes), [&](const ErrorCode& ec, std::size_t) {
        if (ec) {
            done = true;
            return;
        }
        http::async_read(s.socket, s.buffer, parser, [&](const ErrorCode& e, std::size_t) {
            done = true;
            if (e)
                return;
            const auto& res = parser.get();
            answer.status = int(res.result_int());
            answer.body = res.body();
            answer.keptOpen = res.keep_alive();
            std::ostringstream h;
            h << res.base();
            answer.head = h.str();
        });
    });
    s.io.run_for(std::chrono::milliseconds(timeoutMs));
    // The handlers refer to locals of this function. Closing the socket aborts the pending
    // operation, and the short run lets its handler finish before those locals go away.
    if (!done) {
        ErrorCode ignored;
        s.socket.close(ignored);
        s.io.run_for(std::chrono::milliseconds(100));
        s.connected = false;
    }
    s.io.restart();
    if (!answer.keptOpen)
        s.connected = false;
    return answer;
}

HttpAnswer HttpClient::request(const std::string& method, const std::string& path, const Fields& fields,
                               int timeoutMs) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : fields)
        request += name + ": " + value + "\r\n";
    request += "\r\n";
    return raw(request, timeoutMs, method == "HEAD");
}

// Opens one connection per call. The timeout applies to connecting and to the exchange separately,
// so a call can take about twice as long.
HttpAnswer httpRequest(quint16 port, const std::string& method, const std::string& path, const Fields& headers,
                       int timeoutMs) {
    HttpClient client(port, timeoutMs);
    Fields fields = headers;
    fields.emplace_back("Connection", "close");
    return client.request(method, path, fields, timeoutMs);
}

// No value means promtool is not installed, which a caller can tell apart from exit code -1 for a
// run that did not start or finish.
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
    // promtool reads its standard input to the end, so it would wait forever if the channel stayed
    // open.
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
    // The decoder works only when its result is converted to a QString, so this otherwise unused
    // variable is needed before hasError(). In stateless mode a sequence cut off at the end counts
    // as an error too.
    const QString text = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    return !decoder.hasError();
}

ExporterConfig ServedExporter::config() {
    ExporterConfig c;
    c.port = 0;
    c.timeoutMs = 250;
    c.threads = 2;
    c.pool = ServedPool::settings();
    c.logSink = [](const std::string&) {};
    return c;
}

ServedExporter::ServedExporter(ExporterConfig c) : server(std::move(c)) { server.start(); }

// The resolver finds no endpoint for any name, which keeps DNS out of the tests, and each pause is
// cut to 10 ms.
exporter::TargetPool::Settings ServedPool::settings() {
    exporter::TargetPool::Settings s;
    s.resolver = [](const std::string&, std::uint16_t) { return std::vector<Endpoint>{}; };
    s.pause = [](qint32) { return std::chrono::milliseconds(10); };
    return s;
}

ServedPool::ServedPool(exporter::TargetPool::Settings settings, int loopCount)
    : loops(loopCount), pool(loops, std::move(settings)) {
    loops.start();
}

// The pool is closed while its loops still run, and only then are they stopped.
ServedPool::~ServedPool() {
    pool.close();
    loops.stop();
}

// Blocks until the callback arrives; a failure passed to it is thrown again by get(). The wait has
// no limit of its own and relies on the pool to call back.
exporter::ProbeOutcome ServedPool::probe(const exporter::Target& target, qint32 timeoutMs) {
    // Shared: set_value may still touch the promise after the waiter woke.
    auto outcome = std::make_shared<std::promise<exporter::ProbeOutcome>>();
    std::future<exporter::ProbeOutcome> ready = outcome->get_future();
    pool.probe(target, exporter::TargetPool::Clock::now() + std::chrono::milliseconds(timeoutMs),
               [outcome](exporter::ProbeOutcome o, std::exception_ptr failure) {
                   if (failure)
                       outcome->set_exception(failure);
                   else
                       outcome->set_value(std::move(o));
               });
    return ready.get();
}

exporter::ProbeOutcome ServedPool::send(const exporter::Target& target, const ModbusRequest& request,
                                        qint32 timeoutMs) {
    auto outcome = std::make_shared<std::promise<exporter::ProbeOutcome>>();
    std::future<exporter::ProbeOutcome> ready = outcome->get_future();
    pool.send(target, request, exporter::TargetPool::Clock::now() + std::chrono::milliseconds(timeoutMs),
              [outcome](exporter::ProbeOutcome o, std::exception_ptr failure) {
                  if (failure)
                      outcome->set_exception(failure);
                  else
                      outcome->set_value(std::move(o));
              });
    return ready.get();
}

}  // namespace talvex::exportertest
