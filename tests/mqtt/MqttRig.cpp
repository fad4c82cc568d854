/*
 * Starts real processes for a test and watches them from outside: a child's output goes to a file,
 * and readiness is decided by polling that file or the TCP port. The broker and the simulator each
 * own a temporary directory and one child, and their constructors return only once the process
 * listens, or throw. Questions to either go through short-lived command line clients whose
 * standard output is parsed. The directory is declared before the child, so on destruction the
 * process is stopped before its files are removed.
 */
#include "tests/support/FreePort.h"
#include "tests/mqtt/MqttRig.h"

#include "tests/support/Eventually.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace talvex::mqtttest {

QString bridgePath() { return QStringLiteral(TALVEX28_MQTT_PATH); }
QString unitsimPath() { return QStringLiteral(TALVEX28_UNITSIM_PATH); }

Child::Child(const QString& program, const QStringList& args, const QString& logFile) : logFile_(logFile) {
    p_.setProgram(program);
    p_.setArguments(args);
    p_.setStandardOutputFile(logFile);
    // Append, since this opens the same file a second time and truncating it would lose what
    // standard output had written.
    p_.setStandardErrorFile(logFile, QIODevice::Append);
    p_.start();
    if (!p_.waitForStarted(30'000))
        throw std::runtime_error("cannot start " + program.toStdString());
}

Child::~Child() { stop(); }

// May be called again, as the destructor does after a test's own call: a child that has ended gets
// no signal and its result is returned once more.
int Child::stop() {
    // A process that is not running has PID 0, and kill() with 0 would signal the test's own
    // process group.
    if (p_.state() != QProcess::NotRunning) {
        ::kill(pid_t(p_.processId()), SIGTERM);
        if (!p_.waitForFinished(20'000)) {
            p_.kill();
            p_.waitForFinished(10'000);
        }
    }
    return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
}

void Child::kill9() {
    if (p_.state() != QProcess::NotRunning) {
        p_.kill();
        p_.waitForFinished(10'000);
    }
}

void Child::hangUp() { ::kill(pid_t(p_.processId()), SIGHUP); }

QString Child::log() const {
    QFile f(logFile_);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The whole file is read at each poll, so text written before the call counts too.
bool Child::waitForLog(const QString& text) const {
    return eventually([&] { return log().contains(text); });
}

bool installed(const char* program) { return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty(); }

namespace {

// Makes one connection to loopback and closes it at once. Whatever listens on the port counts, not
// mosquitto alone.
bool accepts(quint16 port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Returns standard output only. A program that fails or overruns the wait is not reported; the
// caller gets what was printed, perhaps nothing.
QString run(const QString& program, const QStringList& args, int waitMs = 30'000) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(waitMs);
    return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace

Broker::Broker(const QString& extra, quint16 port) : port_(port ? port : freePort()) {
    QFile conf(dir_.filePath(QStringLiteral("mosquitto.conf")));
    conf.open(QIODevice::WriteOnly);
    QString text = QStringLiteral("listener %1 127.0.0.1\npersistence true\npersistence_location %2/\n")
                       .arg(port_)
                       .arg(dir_.path());
    // As root, mosquitto would become the user mosquitto, who cannot read
    // the test's directory.
    if (::geteuid() == 0)
        text += QStringLiteral("user root\n");
    // The extra lines replace anonymous access instead of adding to it, so they must say
    // themselves who may connect.
    text += extra.isEmpty() ? QStringLiteral("allow_anonymous true\n") : extra;
    conf.write(text.toUtf8());
    conf.close();
    child_ = std::make_unique<Child>(QStringLiteral("mosquitto"), QStringList{"-c", conf.fileName()},
                                     dir_.filePath(QStringLiteral("mosquitto.log")));
    if (!eventually([&] { return accepts(port_); }))
        throw std::runtime_error("mosquitto did not listen: " + child_->log().toStdString());
}

bool Broker::up() const { return accepts(port_); }

std::map<std::string, std::string> Broker::retained(const QString& filter, const QStringList& clientArgs) const {
    QStringList args{"-h", "127.0.0.1", "-p", QString::number(port_), "-t", filter, "--retained-only", "-W", "1",
                     "-F", "%t %p"};
    args += clientArgs;
    std::map<std::string, std::string> out;
    // -W 1 ends the client after a second of waiting. A failed connection gives an empty map, just
    // as no retained message does.
    for (const QString& line : run(QStringLiteral("mosquitto_sub"), args).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Only the first blank separates, so "a/b x y" becomes topic a/b with payload "x y".
        // Payloads must fit on one line.
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        out[line.left(blank).toStdString()] = blank < 0 ? std::string() : line.mid(blank + 1).toStdString();
    }
    return out;
}

// Gives an empty string when nothing came in time. The process is allowed 30 s more than the
// client's own limit, so the client normally ends by itself.
std::string Broker::next(const QString& topic, int seconds) const {
    // -R: retained messages skipped; the first live one ends it.
    return run(QStringLiteral("mosquitto_sub"),
               {"-h", "127.0.0.1", "-p", QString::number(port_), "-t", topic, "-R", "-C", "1", "-W",
                QString::number(seconds)},
               (seconds + 30) * 1000)
        .trimmed()
        .toStdString();
}

bool Broker::publish(const QString& topic, const QString& payload, bool retain, const QStringList& clientArgs) const {
    // With QoS 1 the client waits for the broker's acknowledgement.
    QStringList args{"-h", "127.0.0.1", "-p", QString::number(port_), "-t", topic, "-q", "1"};
    if (payload.isEmpty())
        args << "-n";  // a null message, as a retained one is cleared
    else
        args << "-m" << payload;
    if (retain)
        args << "-r";
    args += clientArgs;
    QProcess p;
    p.start(QStringLiteral("mosquitto_pub"), args);
    return p.waitForFinished(30'000) && p.exitCode() == 0;
}

Simulator::Simulator(const QStringList& args) {
    const QString log = dir_.filePath(QStringLiteral("sim.log"));
    // Port 0 lets the system choose, so the real port has to be read from the log.
    child_ = std::make_unique<Child>(unitsimPath(), QStringList{"--port", "0"} + args, log);
    QString line;
    if (!eventually([&] {
            line = child_->log();
            return line.contains(QLatin1String("listening on "));
        }))
        throw std::runtime_error("the simulator did not listen");
    const qsizetype at = line.indexOf(QLatin1String("listening on "));
    // "listening on 127.0.0.1:PORT", or a plant's "…:FIRST-LAST (N units)".
    const QString address = line.mid(at).section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(':'), -1);
    // "5020-5022 (3 units)" is cut at the dash to 5020; a single port has no dash and passes
    // whole.
    port_ = quint16(address.section(QLatin1Char('-'), 0, 0).toUInt());
}

// A failed read parses to an empty object and so gives false, the same as a relay that is off.
bool Simulator::relay(int n) const {
    const QString ctl = QStringLiteral(TALVEX28_CTL_PATH);
    const QString out = run(ctl, {"--host", "127.0.0.1", "--port", QString::number(port_), "read", "--json"});
    return QJsonDocument::fromJson(out.toUtf8()).object()[QStringLiteral("relay%1").arg(n)].toBool();
}

}  // namespace talvex::mqtttest
