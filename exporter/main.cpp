// talvex28-exporter: TALVEX28 units for Prometheus, the multi-target way
// (GET /probe?target=HOST:PORT). Everything but the command line is in the
// library (ExporterServer.h).

#include "exporter/ExporterServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

using talvex::exporter::ExporterConfig;

int usageError(const QString& message) {
    std::fprintf(stderr, "talvex28-exporter: %s\nTry 'talvex28-exporter --help' for more information.\n",
                 qPrintable(message));
    return 2;
}

bool positive(const QString& text, int max, int& out) {
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > max)
        return false;
    out = n;
    return true;
}

// "ADDRESS:PORT" with an IP address ("[::1]:9728" for IPv6), port 0-65535.
bool parseListen(const QString& text, ExporterConfig& config) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    // An IPv6 address only in brackets, without a port of its own.
    const QStringView host = QStringView(text).first(colon);
    if (host.contains(QLatin1Char(':')) && !(host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))))
        return false;
    const std::optional<talvex::unit::Target> address = talvex::unit::parseTarget(host);
    bool ok = false;
    const uint port = text.sliced(colon + 1).toUInt(&ok);
    if (!address || !address->numeric || !ok || port > 65535)
        return false;
    config.listenAddress = address->host;
    config.port = quint16(port);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talvex28-exporter"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALVEX_EXPORTER_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A Prometheus exporter for TALVEX28 remote I/O units (8 analog inputs, 4 contact inputs, 4 relay\n"
        "outputs). GET /probe?target=HOST:PORT reads one unit at scrape time and answers its metrics;\n"
        "GET /metrics answers the exporter's own. It prints \"listening on ADDR:PORT\" when ready and\n"
        "stops on SIGINT or SIGTERM. Anyone who reaches it can make it connect to any host and port:\n"
        "keep it on 127.0.0.1 or name the units with --allow."));
    const ExporterConfig defaults;
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("address and port to serve on, 0 for a free port "
                                                   "(default: 127.0.0.1:9728; [::1]:PORT for IPv6)"),
                                    QStringLiteral("ADDR:PORT"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("longest a probe takes, its connect and every answer included, less when Prometheus's "
                       "scrape timeout is shorter (default: 5000)"),
        QStringLiteral("MS"));
    const QCommandLineOption allow(
        QStringLiteral("allow"),
        QStringLiteral("probe only these targets: HOST, HOST:PORT or a network ADDRESS/BITS (repeatable; "
                       "default: any target); a host name is allowed only by naming it"),
        QStringLiteral("RULE"));
    const QCommandLineOption maxTargets(
        QStringLiteral("max-targets"),
        QStringLiteral("units whose connection is kept between scrapes (default: 1000)"), QStringLiteral("N"));
    const QCommandLineOption idle(QStringLiteral("idle-timeout"),
                                  QStringLiteral("close a unit's connection unused for S seconds (default: 600)"),
                                  QStringLiteral("S"));
    const QCommandLineOption threads(QStringLiteral("threads"),
                                     QStringLiteral("requests served at once (default: 64)"), QStringLiteral("N"));
    parser.addOptions({listen, timeout, allow, maxTargets, idle, threads});
    parser.addHelpOption();
    parser.addVersionOption();
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    ExporterConfig config;
    if (parser.isSet(listen) && !parseListen(parser.value(listen), config))
        return usageError(QStringLiteral("--listen takes ADDRESS:PORT, not '%1'").arg(parser.value(listen)));
    if (parser.isSet(timeout) && !positive(parser.value(timeout), 3'600'000, config.timeoutMs))
        return usageError(QStringLiteral("--timeout takes 1 to 3600000 ms, not '%1'").arg(parser.value(timeout)));
    for (const QString& rule : parser.values(allow))
        if (!config.allow.add(rule))
            return usageError(QStringLiteral("--allow takes HOST[:PORT] or ADDRESS/BITS, not '%1'").arg(rule));
    if (parser.isSet(maxTargets) && !positive(parser.value(maxTargets), 1'000'000, config.pool.maxTargets))
        return usageError(QStringLiteral("--max-targets takes 1 to 1000000, not '%1'").arg(parser.value(maxTargets)));
    int idleSeconds = 0;
    if (parser.isSet(idle)) {
        if (!positive(parser.value(idle), 86'400 * 7, idleSeconds))
            return usageError(QStringLiteral("--idle-timeout takes 1 to 604800 s, not '%1'").arg(parser.value(idle)));
        config.pool.idleAfter = std::chrono::seconds(idleSeconds);
    }
    if (parser.isSet(threads) && !positive(parser.value(threads), 1024, config.threads))
        return usageError(QStringLiteral("--threads takes 1 to 1024, not '%1'").arg(parser.value(threads)));

    // The server's threads inherit the mask, so that only sigwait() below
    // takes the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A unit that resets its link must not end the exporter.
    std::signal(SIGPIPE, SIG_IGN);

    talvex::exporter::ExporterServer server(config);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvex28-exporter: %s\n", e.what());
        return 1;
    }
    std::printf("listening on %s\n", qPrintable(server.address()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
