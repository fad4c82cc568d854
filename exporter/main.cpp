// talvex28-exporter: TALVEX28 units for Prometheus, the multi-target way
// (GET /probe?target=HOST:PORT). Everything but the command line is in the
// library (ExporterServer.h).

#include "core/ProgramOptions.h"
#include "exporter/ExporterServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

using talvex::usageError;
using talvex::exporter::ExporterConfig;

// Succeeds only for a whole number from 1 to max, and writes out only then, so a caller's default
// survives a refused value. With max 256, "256" is taken, while "0", "-3", "257", "12x" and an
// empty text are refused.
bool positive(const QString& text, int max, int& out) {
    bool ok = false;
    // A number too large for an int also clears ok, so "99999999999" is refused here rather than
    // wrapping into the range.
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > max)
        return false;
    // The option checks in main() pass fields of the config straight in as out, which is why
    // nothing is stored before the range check.
    out = n;
    return true;
}

// "ADDRESS:PORT" with an IP address ("[::1]:9728" for IPv6), port 0-65535.
bool parseListen(const QString& text, ExporterConfig& config) {
    // The last colon is the one before the port, since an IPv6 address has colons of its own:
    // "[::1]:9728" splits at index 5 into "[::1]" and "9728".
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    // Covers both a text without a colon (-1) and one with nothing before it (":9728" gives 0).
    if (colon <= 0)
        return false;
    // An IPv6 address only in brackets, without a port of its own.
    const QStringView host = QStringView(text).first(colon);
    if (host.contains(QLatin1Char(':')) && !(host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))))
        return false;
    const std::optional<talvex::unit::Target> address = talvex::unit::parseTarget(host);
    bool ok = false;
    const uint port = text.sliced(colon + 1).toUInt(&ok);
    // The port is checked while still a uint: narrowed first, 65536 would become 0 and pass as a
    // request for a free port. A host that parses but is not numeric, such as a name, is refused
    // as well.
    if (!address || !address->numeric || !ok || port > 65535)
        return false;
    // The config is touched only once address and port have both passed, so a refused text leaves
    // it as it was.
    config.listenAddress = address->host;
    config.port = quint16(port);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Has to exist before the parser reads the arguments. exec() is not called in main(), which
    // ends up in sigwait() instead, so work queued to this thread's Qt event loop would not run.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talvex28-exporter"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALVEX_EXPORTER_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A Prometheus exporter for TALVEX28 remote I/O units (8 analog inputs, 4 contact inputs, 4 relay\n"
        "outputs). GET /probe?target=HOST:PORT reads one unit at scrape time and answers its metrics;\n"
        "GET /metrics answers the exporter's own. It prints \"listening on ADDR:PORT\" when ready,\n"
        "re-reads its web config on SIGHUP and stops on SIGINT or SIGTERM. Anyone who reaches it can make\n"
        "it connect to any host and port: keep it on 127.0.0.1, or name the units with --allow and give\n"
        "it users (basic auth) or client certificates in a web config."));
    const ExporterConfig defaults;
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("address and port to serve on, 0 for a free port "
                                                   "(default: 127.0.0.1:9728; [::1]:PORT for IPv6)"),
                                    QStringLiteral("ADDR:PORT"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("longest a probe may take, all of it (connect, identification, reading, the wait for "
                       "the unit's turn); less when Prometheus's scrape timeout is shorter (default: 5000)"),
        QStringLiteral("MS"));
    const QCommandLineOption allow(
        QStringLiteral("allow"),
        QStringLiteral("probe only these targets: HOST, HOST:PORT, [IPV6]:PORT, a bare IPv6 address (::1 "
                       "is [::1], any port) or a network ADDRESS/BITS (repeatable; default: any target); a host "
                       "name is allowed only by naming it; an IPv4-mapped address or network (::ffff:10.0.0.0/104) "
                       "is the IPv4 one, and IPv4 targets, [::ffff:a.b.c.d] too, only by IPv4 rules"),
        QStringLiteral("RULE"));
    const QCommandLineOption maxTargets(
        QStringLiteral("max-targets"),
        QStringLiteral("units whose connection is kept between scrapes; the others are read on a new "
                       "connection each time (default: 1000)"), QStringLiteral("N"));
    const QCommandLineOption idle(QStringLiteral("idle-timeout"),
                                  QStringLiteral("close a unit's connection unused for S seconds (default: 600)"),
                                  QStringLiteral("S"));
    const QCommandLineOption threads(
        QStringLiteral("threads"),
        QStringLiteral("event-loop threads that carry every connection and unit link (default: the machine's cores)"),
        QStringLiteral("N"));
    const QCommandLineOption logLevel(QStringLiteral("log-level"),
                                      QStringLiteral("error, warning, info or debug (a line per probe; default: info)"),
                                      QStringLiteral("LEVEL"));
    const QCommandLineOption webConfig(
        QStringLiteral("web.config.file"),
        QStringLiteral("TLS and basic auth from FILE, in the format of Prometheus's exporter-toolkit "
                       "(tls_server_config, basic_auth_users with bcrypt hashes); re-read on SIGHUP "
                       "(default: none: plain HTTP, no auth)"),
        QStringLiteral("FILE"));
    const QCommandLineOption headerTimeout(
        QStringLiteral("web.header-timeout"),
        QStringLiteral("close an HTTP connection whose request header (and TLS handshake) has not come within S "
                       "seconds of its connect or of the request's first byte (default: 10)"),
        QStringLiteral("S"));
    const QCommandLineOption webIdle(
        QStringLiteral("web.idle-timeout"),
        QStringLiteral("close a kept HTTP connection idle for S seconds between requests; a request being "
                       "answered is not idle (default: 300)"),
        QStringLiteral("S"));
    const QCommandLineOption maxConnections(
        QStringLiteral("web.max-connections"),
        QStringLiteral("HTTP connections at most; a new one beyond closes first the oldest that has not sent a "
                       "whole request (default: what the open-file limit leaves after the exporter's own and "
                       "--max-targets unit links, at most half of them)"),
        QStringLiteral("N"));
    parser.addOptions({listen, timeout, allow, maxTargets, idle, threads, logLevel, webConfig, headerTimeout, webIdle,
                       maxConnections});
    // A value here is the exit code of a run that ends at the command line; it returns before a
    // signal is blocked or the server exists.
    if (const std::optional<int> done = talvex::parseProgramOptions(parser))
        return *done;

    // Starts with the defaults of ExporterConfig. Each option below overwrites its field only when
    // given, and the first bad value ends the program before anything is opened.
    ExporterConfig config;
    if (parser.isSet(listen) && !parseListen(parser.value(listen), config))
        return usageError(QStringLiteral("--listen takes ADDRESS:PORT, not '%1'").arg(parser.value(listen)));
    // isSet() comes first so that an absent option is not parsed as an empty, and thus bad,
    // number. The upper limit is one hour in milliseconds; the limits are repeated in the
    // messages, so change both together.
    if (parser.isSet(timeout) && !positive(parser.value(timeout), 3'600'000, config.timeoutMs))
        return usageError(QStringLiteral("--timeout takes 1 to 3600000 ms, not '%1'").arg(parser.value(timeout)));
    // The option may be repeated, and values() returns each occurrence. One bad rule stops the
    // start instead of being skipped: without rules every target is allowed, so skipping the only
    // one would open what it was meant to narrow.
    for (const QString& rule : parser.values(allow))
        if (!config.allow.add(rule))
            return usageError(
                QStringLiteral("--allow takes HOST[:PORT], [IPV6][:PORT], IPV6 or ADDRESS/BITS, not '%1'").arg(rule));
    if (parser.isSet(maxTargets) && !positive(parser.value(maxTargets), 1'000'000, config.pool.maxTargets))
        return usageError(QStringLiteral("--max-targets takes 1 to 1000000, not '%1'").arg(parser.value(maxTargets)));
    // Read into an int first, because the config holds a duration and positive() writes an int.
    int idleSeconds = 0;
    if (parser.isSet(idle)) {
        if (!positive(parser.value(idle), 86'400 * 7, idleSeconds))
            return usageError(QStringLiteral("--idle-timeout takes 1 to 604800 s, not '%1'").arg(parser.value(idle)));
        config.pool.idleAfter = std::chrono::seconds(idleSeconds);
    }
    if (parser.isSet(threads) && !positive(parser.value(threads), 256, config.threads))
        return usageError(QStringLiteral("--threads takes 1 to 256, not '%1'").arg(parser.value(threads)));
    if (parser.isSet(logLevel)) {
        const std::optional<talvex::exporter::LogLevel> level =
            talvex::exporter::parseLogLevel(parser.value(logLevel).toStdString());
        if (!level)
            return usageError(QStringLiteral("--log-level takes error, warning, info or debug, not '%1'")
                                  .arg(parser.value(logLevel)));
        config.logLevel = *level;
    }

    // Shared by the two options below; each reads it only after positive() has written it, so the
    // header timeout does not leak into the idle timeout.
    int seconds = 0;
    if (parser.isSet(headerTimeout)) {
        if (!positive(parser.value(headerTimeout), 3600, seconds))
            return usageError(
                QStringLiteral("--web.header-timeout takes 1 to 3600 s, not '%1'").arg(parser.value(headerTimeout)));
        config.front.headerTimeout = std::chrono::seconds(seconds);
    }
    if (parser.isSet(webIdle)) {
        if (!positive(parser.value(webIdle), 86'400 * 7, seconds))
            return usageError(
                QStringLiteral("--web.idle-timeout takes 1 to 604800 s, not '%1'").arg(parser.value(webIdle)));
        config.front.idleTimeout = std::chrono::seconds(seconds);
    }
    if (parser.isSet(maxConnections) &&
        !positive(parser.value(maxConnections), 10'000'000, config.front.maxConnections))
        return usageError(QStringLiteral("--web.max-connections takes 1 to 10000000, not '%1'")
                              .arg(parser.value(maxConnections)));

    if (parser.isSet(webConfig)) {
        config.webConfigFile = parser.value(webConfig).toStdString();
        // Catches an option given with an empty value, before the name is used to open anything.
        if (config.webConfigFile.empty())
            return usageError(QStringLiteral("--web.config.file takes a file name"));
    }

    // The server's threads inherit the mask, so that only sigwait() below
    // takes the stop signals and SIGHUP.
    sigset_t handled;
    // A sigset_t has no defined content until it is emptied, so this precedes the sigaddset()
    // calls.
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    // Must stay above the server, since a thread takes the mask of its creator at creation. A
    // signal arriving during the start stays pending and is taken by the first sigwait(); several
    // SIGHUPs pending together count as one.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // A unit that resets its link must not end the exporter.
    std::signal(SIGPIPE, SIG_IGN);

    // Every kept link and scraper's connection is a descriptor: take all
    // the system allows (systemd's soft limit is 1024).
    const unsigned long files = talvex::exporter::raiseOpenFileLimit();
    talvex::exporter::ExporterServer server(config);
    try {
        // Failures are reported as one line on stderr with exit code 1. WebConfigError is a
        // std::runtime_error, so this catch covers it too.
        server.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvex28-exporter: %s\n", e.what());
        return 1;
    }
    // Only a warning; the exporter runs on. With 1000 targets the threshold is 2 * 1000 + 64 =
    // 2064, so a limit of 1024 warns and 4096 does not. A result of 0 skips the check.
    if (files && files < 2ul * ulong(config.pool.maxTargets) + 64)
        std::fprintf(stderr, "warning: %lu open files allowed, fewer than --max-targets %d needs with its scrapers\n",
                     files, config.pool.maxTargets);
    // Printed only after start() has returned, so a script can wait for this line before it sends
    // requests.
    std::printf("listening on %s\n", qPrintable(server.address()));
    // Into a pipe or file stdout is buffered in blocks, and the line would otherwise sit there
    // while the loop below waits.
    std::fflush(stdout);
    // The reload reads on a thread of its own: this loop only ever waits
    // for the next signal, so that SIGTERM is taken whatever a reload does.
    for (int signal = 0; sigwait(&handled, &signal) == 0 && signal == SIGHUP;)
        server.requestReload();
    // Reached on SIGINT or SIGTERM, or if sigwait() itself fails.
    server.stop();
    // Asked after stop(), so a reload that has finished by then takes the ordinary way out below.
    if (server.reloading()) {
        // Its thread still reads (a file system that does not answer): the
        // process ends without it rather than waiting.
        std::fprintf(stderr, "warning: stopped while a reload of the web config still read its files\n");
        // _Exit() does not flush stdio, so buffered output would be lost without this.
        std::fflush(nullptr);
        // Skips destructors and exit handlers, the server's destructor included. The status is 0,
        // as for an ordinary stop, so a service manager sees no failure.
        std::_Exit(0);
    }
    return 0;
}
