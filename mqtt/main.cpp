// talvex28-mqtt: TALVEX28 units on an MQTT broker, with Home Assistant's
// discovery. Everything but the command line is in the library (Bridge.h).

#include "core/ProgramOptions.h"
#include "exporter/ExporterServer.h"
#include "mqtt/Bridge.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

using talvex::usageError;
using talvex::mqtt::BridgeConfig;

// Refuses what would spoil a topic built on the prefix: '+' and '#' are wildcards that MQTT
// forbids in a published topic, NUL is forbidden in any topic, and a slash at either end would
// make an empty level. Slashes inside are fine, so site/hall passes and site/ does not.
bool validTopicPrefix(const QString& p, bool mayBeEmpty) {
    if (p.isEmpty())
        return mayBeEmpty;
    return !p.contains(QLatin1Char('+')) && !p.contains(QLatin1Char('#')) && !p.startsWith(QLatin1Char('/')) &&
           !p.endsWith(QLatin1Char('/')) && !p.contains(QChar(0));
}

}  // namespace

// Checks the whole command line into a BridgeConfig first; each mistake returns through
// usageError() before the bridge exists. Only then are the signals blocked, the bridge started and
// this thread left waiting for signals until one tells it to stop.
int main(int argc, char* argv[]) {
    // Needed for the parser and the application's name and version. Its event loop is not run from
    // here: this thread ends up in sigwait(), so work that relies on Qt events delivered to the
    // main thread would not happen.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talvex28-mqtt"));
    // The macro must expand to a string literal, as QStringLiteral takes nothing else.
    QCoreApplication::setApplicationVersion(QStringLiteral(TALVEX_MQTT_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Bridges TALVEX28 remote I/O units (8 analog inputs, 4 contact inputs, 4 relay outputs) to an\n"
        "MQTT broker: each unit's state and availability retained under the topic prefix, Home Assistant's\n"
        "discovery configs under the discovery prefix, relay commands only with --relay-commands. It\n"
        "re-reads the units file on SIGHUP and stops on SIGINT or SIGTERM, its availability set offline."));
    // The defaults named in these help texts are only prose: no option is given a default value,
    // so value() is empty for one left out and BridgeConfig's own default holds. A changed default
    // has to be changed in both places.
    const QCommandLineOption broker(QStringLiteral("broker"),
                                    QStringLiteral("the broker: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] "
                                                   "(TLS, 8883); required"),
                                    QStringLiteral("URL"));
    const QCommandLineOption unitOpt(QStringLiteral("unit"),
                                     QStringLiteral("a unit HOST[:PORT] (port 20000 by default), =NAME after it for "
                                                    "its name in topics (repeatable)"),
                                     QStringLiteral("HOST[:PORT][=NAME]"));
    const QCommandLineOption unitsFile(QStringLiteral("units-file"),
                                       QStringLiteral("units, one a line: HOST[:PORT] [NAME]; '#' begins a comment; "
                                                      "re-read on SIGHUP"),
                                       QStringLiteral("FILE"));
    const QCommandLineOption interval(QStringLiteral("interval"),
                                      QStringLiteral("read each unit every S seconds, 0.1 to 3600 (default: 1)"),
                                      QStringLiteral("S"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("longest a reading or a relay write may take (default: 2000)"),
                                     QStringLiteral("MS"));
    // Without a value name this is a plain flag, so isSet() is all that is asked of it.
    const QCommandLineOption relay(QStringLiteral("relay-commands"),
                                   QStringLiteral("switch relays on commands (default: off; relays are read-only)"));
    const QCommandLineOption allow(QStringLiteral("allow"),
                                   QStringLiteral("bridge only these units: HOST, HOST:PORT, [IPV6]:PORT, IPV6 or "
                                                  "ADDRESS/BITS, as talvex28-exporter takes them (repeatable)"),
                                   QStringLiteral("RULE"));
    const QCommandLineOption username(QStringLiteral("username"), QStringLiteral("the broker's user name"),
                                      QStringLiteral("NAME"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                          QStringLiteral("the password, the first line of FILE"),
                                          QStringLiteral("FILE"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"),
                                    QStringLiteral("CA certificates the broker's is checked against (PEM; default "
                                                   "with mqtts: the system's)"),
                                    QStringLiteral("FILE"));
    const QCommandLineOption certFile(QStringLiteral("cert-file"), QStringLiteral("a client certificate (PEM)"),
                                      QStringLiteral("FILE"));
    const QCommandLineOption keyFile(QStringLiteral("key-file"), QStringLiteral("its private key (PEM)"),
                                     QStringLiteral("FILE"));
    const QCommandLineOption topicPrefix(QStringLiteral("topic-prefix"),
                                         QStringLiteral("where the units' topics go (default: talvex28)"),
                                         QStringLiteral("PREFIX"));
    const QCommandLineOption discoveryPrefix(
        QStringLiteral("discovery-prefix"),
        QStringLiteral("Home Assistant's discovery prefix, empty for no discovery (default: homeassistant)"),
        QStringLiteral("PREFIX"));
    const QCommandLineOption version5(QStringLiteral("mqtt-version"),
                                      QStringLiteral("5 or 3.1.1 (default: 5)"), QStringLiteral("V"));
    const QCommandLineOption clientId(QStringLiteral("client-id"),
                                      QStringLiteral("the MQTT client id (default: talvex28-mqtt-HOST-PID)"),
                                      QStringLiteral("ID"));
    const QCommandLineOption threads(QStringLiteral("threads"),
                                     QStringLiteral("event-loop threads for the units' links (default: the cores)"),
                                     QStringLiteral("N"));
    const QCommandLineOption logLevel(QStringLiteral("log-level"),
                                      QStringLiteral("error, warning, info or debug (default: info)"),
                                      QStringLiteral("LEVEL"));
    // An option declared above but left out of this list is unknown to the parser: users could not
    // give it, and isSet() would be false for it.
    parser.addOptions({broker, unitOpt, unitsFile, interval, timeout, relay, allow, username, passwordFile, caFile,
                       certFile, keyFile, topicPrefix, discoveryPrefix, version5, clientId, threads, logLevel});
    // A value here means that the run is already over, and it is the exit code; nullopt means go
    // on.
    if (const std::optional<int> done = talvex::parseProgramOptions(parser))
        return *done;

    BridgeConfig config;
    if (!parser.isSet(broker))
        return usageError(QStringLiteral("--broker is required"));
    const auto address = talvex::mqtt::parseBroker(parser.value(broker).toStdString());
    if (!address)
        return usageError(
            QStringLiteral("--broker takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '%1'").arg(parser.value(broker)));
    config.broker = *address;
    // values() gives every occurrence in the order typed, so repeated --unit options add up.
    for (const QString& u : parser.values(unitOpt)) {
        const auto e = talvex::mqtt::parseUnitArgument(u.toStdString());
        if (!e)
            return usageError(QStringLiteral("--unit takes HOST[:PORT][=NAME], not '%1'").arg(u));
        config.units.push_back(*e);
    }
    if (parser.isSet(unitsFile)) {
        config.unitsFile = parser.value(unitsFile).toStdString();
        // An empty name has to be refused here, because further on an empty unitsFile means that
        // none was given.
        if (config.unitsFile.empty())
            return usageError(QStringLiteral("--units-file takes a file name"));
    }
    // Only the file's name counts at this point, not what it holds: a units file with no units in
    // it passes this check.
    if (config.units.empty() && config.unitsFile.empty())
        return usageError(QStringLiteral("no units: give --unit or --units-file"));
    if (parser.isSet(interval)) {
        bool ok = false;
        const double s = parser.value(interval).toDouble(&ok);
        if (!ok || !(s >= 0.1 && s <= 3600))
            return usageError(QStringLiteral("--interval takes 0.1 to 3600 s, not '%1'").arg(parser.value(interval)));
        // The added half rounds to the nearest millisecond where the cast alone would cut off:
        // 1.2346 s is 1234.6 ms and becomes 1235.
        config.interval = std::chrono::milliseconds(qint64(s * 1000 + 0.5));
    }
    if (parser.isSet(timeout)) {
        bool ok = false;
        const int ms = parser.value(timeout).toInt(&ok);
        if (!ok || ms < 1 || ms > 600'000)
            return usageError(QStringLiteral("--timeout takes 1 to 600000 ms, not '%1'").arg(parser.value(timeout)));
        config.timeoutMs = ms;
    }
    config.relayCommands = parser.isSet(relay);
    // Rules add up over repeated options; the first one that add() does not take ends the program,
    // so the bridge does not start with part of a list.
    for (const QString& rule : parser.values(allow))
        if (!config.allow.add(rule))
            return usageError(
                QStringLiteral("--allow takes HOST[:PORT], [IPV6][:PORT], IPV6 or ADDRESS/BITS, not '%1'").arg(rule));
    config.username = parser.value(username).toStdString();
    // Read once, at startup: the reload on SIGHUP below does not come back to this code, so a
    // changed password needs a restart.
    if (parser.isSet(passwordFile)) {
        QFile f(parser.value(passwordFile));
        if (!f.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("cannot read the password file '%1'").arg(parser.value(passwordFile)));
        QByteArray line = f.readLine();
        // Strips LF and CRLF endings alike, but no spaces or tabs, which may belong to the
        // password. An empty file gives an empty password.
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        config.password = line.toStdString();
        // MQTT 3.1.1 does not allow a password without a user name, so the pair is asked for
        // whichever version is chosen.
        if (config.username.empty())
            return usageError(QStringLiteral("--password-file needs --username"));
    }
    config.caFile = parser.value(caFile).toStdString();
    config.certFile = parser.value(certFile).toStdString();
    config.keyFile = parser.value(keyFile).toStdString();
    // True when exactly one of the two is empty. An option given with an empty value counts as not
    // given.
    if (config.certFile.empty() != config.keyFile.empty())
        return usageError(QStringLiteral("--cert-file and --key-file go together"));
    // Guarded by isSet() so that the default in Names survives when the option is absent; value()
    // would overwrite it with an empty string.
    if (parser.isSet(topicPrefix)) {
        if (!validTopicPrefix(parser.value(topicPrefix), false))
            return usageError(QStringLiteral("--topic-prefix takes a topic without '+', '#' or a leading or "
                                             "trailing '/', not '%1'").arg(parser.value(topicPrefix)));
        config.names.topicPrefix = parser.value(topicPrefix).toStdString();
    }
    if (parser.isSet(discoveryPrefix)) {
        // Empty is allowed here, unlike above: it turns discovery off, since discoveryConfigs()
        // and discoveryRemoval() return nothing without a prefix.
        if (!validTopicPrefix(parser.value(discoveryPrefix), true))
            return usageError(QStringLiteral("--discovery-prefix takes a topic without '+', '#' or a leading or "
                                             "trailing '/', or nothing, not '%1'").arg(parser.value(discoveryPrefix)));
        config.names.discoveryPrefix = parser.value(discoveryPrefix).toStdString();
    }
    // The number kept is the protocol level MQTT sends when connecting, which is 4 for version
    // 3.1.1 and 5 for version 5.
    if (parser.isSet(version5)) {
        const QString v = parser.value(version5);
        if (v == QLatin1String("5"))
            config.protocolVersion = 5;
        else if (v == QLatin1String("3.1.1"))
            config.protocolVersion = 4;
        else
            return usageError(QStringLiteral("--mqtt-version takes 5 or 3.1.1, not '%1'").arg(v));
    }
    // Stays empty when the option is absent; the default named in the help text is not made here.
    config.clientId = parser.value(clientId).toStdString();
    if (parser.isSet(threads)) {
        bool ok = false;
        // A failed toInt() leaves 0 in the config, which does no harm as the check below then ends
        // the program.
        config.threads = parser.value(threads).toInt(&ok);
        if (!ok || config.threads < 1 || config.threads > 256)
            return usageError(QStringLiteral("--threads takes 1 to 256, not '%1'").arg(parser.value(threads)));
    }
    if (parser.isSet(logLevel)) {
        const auto level = talvex::exporter::parseLogLevel(parser.value(logLevel).toStdString());
        if (!level)
            return usageError(QStringLiteral("--log-level takes error, warning, info or debug, not '%1'")
                                  .arg(parser.value(logLevel)));
        config.logLevel = *level;
    }

    // The loops' threads inherit the mask, so that only sigwait() below
    // takes the stop signals and SIGHUP.
    sigset_t handled;
    // A sigset_t has no defined content until it is emptied, so this comes before the additions.
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    // Has to come before the bridge is made, as a thread started earlier would keep the old mask
    // and could be ended by one of these signals. One that arrives while the bridge is starting
    // stays pending until sigwait() takes it.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // Writing to a closed socket then fails with EPIPE, an ordinary error for the code that wrote.
    std::signal(SIGPIPE, SIG_IGN);  // a unit or the broker resetting its link must not end the bridge

    // Done ahead of the bridge, because each unit's link and the broker's takes a file descriptor.
    talvex::exporter::raiseOpenFileLimit();
    talvex::mqtt::Bridge bridge(config);
    try {
        // A failure thrown here becomes one line on stderr and exit code 1, without a call to
        // stop().
        bridge.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvex28-mqtt: %s\n", e.what());
        return 1;
    }
    // Each SIGHUP reloads and waits again; SIGINT, SIGTERM or an error from sigwait() ends the
    // loop. Reloads run one at a time on this thread, and several SIGHUPs arriving during one
    // merge into a single further reload, since a pending signal of this kind is not counted.
    for (int signal = 0; sigwait(&handled, &signal) == 0 && signal == SIGHUP;)
        bridge.reload();
    // Reached only by leaving the loop, so it runs once and before the bridge is destroyed at the
    // end of main().
    bridge.stop();
    return 0;
}
