// The program as Prometheus meets it: Debian's prometheus scrapes
// talvex28-exporter every two seconds, the multi-target way, for two
// simulators and a refused port, and its query API shows talvex28_up per
// instance and a fixed analog value in volts. A probe may take 1.5 s of the
// two, so that a loaded machine does not read as a dead unit. Then a plant
// from the plant simulator with hung units: every scrape answered, the
// healthy units up with their own values, the hung ones down; and over TLS
// with basic auth, as a scrape job with tls_config and basic_auth. Also the
// program's own start: the port it prints, the stop signal, SIGHUP's
// re-reading of the web config, a reload that refuses a FIFO or /dev/zero
// as its key with SIGTERM right behind it, a web config that stops the
// start, its usage errors. The scrapes are skipped where prometheus is not installed.

#include "tests/support/FreePort.h"
#include "tests/exporter/ExporterRig.h"
#include "tests/exporter/TlsRig.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace talvex::exportertest;

namespace {

using talvex::freePort;

using SteadyClock = std::chrono::steady_clock;

const QString Exporter = QStringLiteral(TALVEX28_EXPORTER_PATH);
const QString Simulator = QStringLiteral(TALVEX28_UNITSIM_PATH);

// A child process, stopped by its PID when the test ends.
class Child {
public:
    Child(const QString& program, const QStringList& args) {
        p.setProgram(program);
        p.setArguments(args);
        p.start();
    }
    ~Child() { stop(); }
    // SIGTERM, then SIGKILL if it lingers; the exit code.
    int stop() {
        if (p.state() != QProcess::NotRunning) {
            p.terminate();
            if (!p.waitForFinished(10'000)) {
                p.kill();
                p.waitForFinished(5'000);
            }
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    // The port of its "listening on ADDR:PORT" line, 0 if none came in 10 s.
    quint16 listeningPort() { return quint16(listeningLine().section(QLatin1Char(':'), -1).toUInt()); }
    // What follows "listening on " in that line, empty if none came in `seconds`.
    QString listeningLine(int seconds = 10) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
        while (SteadyClock::now() < deadline) {
            while (p.canReadLine()) {
                const QString line = QString::fromUtf8(p.readLine()).trimmed();
                if (line.startsWith(QLatin1String("listening on ")))
                    return line.mid(13);
            }
            if (p.state() == QProcess::NotRunning)
                return {};
            p.waitForReadyRead(100);
        }
        return {};
    }
    QProcess p;
};

std::unique_ptr<Child> simulator(const QStringList& args) {
    return std::make_unique<Child>(Simulator, QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                                          QStringLiteral("--port"), QStringLiteral("0")} +
                                                  args);
}

// A loopback port bound but not listened on, for as long as it lives: a
// connect is refused, and no other test's listener can take the port, as
// it could a port whose simulator has stopped.
class HeldPort {
public:
    HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    quint16 port() const { return port_; }

private:
    int fd_;
    quint16 port_ = 0;
};

// `label` (instance by default) -> value of one instant query.
std::map<QString, double> query(quint16 port, const QString& promql, const QString& label = QStringLiteral("instance")) {
    const std::string path = "/api/v1/query?query=" + QUrl::toPercentEncoding(promql).toStdString();
    const HttpAnswer a = httpGet(port, path);
    std::map<QString, double> values;
    if (a.status != 200)
        return values;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object();
    for (const QJsonValue& r : doc[QLatin1String("data")][QLatin1String("result")].toArray()) {
        const QJsonObject o = r.toObject();
        values[o[QLatin1String("metric")][label].toString()] =
            o[QLatin1String("value")].toArray().at(1).toString().toDouble();
    }
    return values;
}

// Debian's prometheus with `config`, its data in `dir`, on a free loopback
// port (put in *webPort); null when it did not become ready in 20 s.
std::unique_ptr<Child> startPrometheus(const QString& prometheus, const QTemporaryDir& dir, const QString& config,
                                       quint16* webPort) {
    // The free port may be taken before prometheus binds it: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        *webPort = freePort();
        auto server = std::make_unique<Child>(
            prometheus, QStringList{QStringLiteral("--config.file=") + config,
                                    QStringLiteral("--storage.tsdb.path=") + dir.filePath(QStringLiteral("data")),
                                    QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(*webPort)});
        // Ready, or gone (its port taken); a loaded machine may take long to
        // load Prometheus, so the bound only guards against a hang.
        talvex::eventually([&] {
            if (server->p.state() == QProcess::NotRunning)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return httpGet(*webPort, "/-/ready").status == 200;
        }, std::chrono::seconds(120));
        if (server->p.state() != QProcess::NotRunning)
            return httpGet(*webPort, "/-/ready").status == 200 ? std::move(server) : nullptr;
    }
    return nullptr;
}

// A scrape job of the exporter on `exporterPort` for `targets`, the multi-target way.
QString probeJob(const QStringList& targets, quint16 exporterPort) {
    return QStringLiteral("  - job_name: talvex28\n"
                          "    metrics_path: /probe\n"
                          "    static_configs:\n"
                          "      - targets: ['%1']\n"
                          "    relabel_configs:\n"
                          "      - source_labels: [__address__]\n"
                          "        target_label: __param_target\n"
                          "      - source_labels: [__param_target]\n"
                          "        target_label: instance\n"
                          "      - target_label: __address__\n"
                          "        replacement: 127.0.0.1:%2\n")
        .arg(targets.join(QLatin1String("', '")))
        .arg(exporterPort);
}

TEST(PrometheusScrapes, UpPerInstanceAndVolts) {
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty())
        GTEST_SKIP() << "prometheus not installed (Debian package prometheus): skipped";

    auto unitA = simulator({QStringLiteral("--ain=1=1250000"), QStringLiteral("--info=6=unit A")});
    auto unitB = simulator({QStringLiteral("--ain=1=-500000"), QStringLiteral("--info=6=unit B")});
    const HeldPort gone;
    const quint16 portA = unitA->listeningPort(), portB = unitB->listeningPort(), dead = gone.port();
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);
    ASSERT_NE(dead, 0);
    Child exporter(Exporter, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--allow"),
                              QStringLiteral("127.0.0.1")});
    const quint16 exporterPort = exporter.listeningPort();
    ASSERT_NE(exporterPort, 0);

    const QString a = QStringLiteral("127.0.0.1:%1").arg(portA), b = QStringLiteral("127.0.0.1:%1").arg(portB),
                  d = QStringLiteral("127.0.0.1:%1").arg(dead);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("prometheus.yml"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write((QStringLiteral("global:\n"
                               "  scrape_interval: 2s\n"
                               "  scrape_timeout: 2s\n"
                               "scrape_configs:\n") +
                probeJob({a, b, d}, exporterPort))
                   .toUtf8());
    file.close();

    quint16 webPort = 0;
    const auto server = startPrometheus(prometheus, dir, config, &webPort);
    ASSERT_TRUE(server) << "prometheus never became ready";

    std::map<QString, double> up, volts;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(120);  // against a hang only
    while (SteadyClock::now() < deadline && (up.size() < 3 || volts.size() < 2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        up = query(webPort, QStringLiteral("talvex28_up"));
        volts = query(webPort, QStringLiteral("talvex28_analog_input_volts{channel=\"1\"}"));
    }
    ASSERT_EQ(up.size(), 3u) << "talvex28_up not stored for every instance";
    EXPECT_EQ(up[a], 1);
    EXPECT_EQ(up[b], 1);
    EXPECT_EQ(up[d], 0);
    ASSERT_EQ(volts.size(), 2u);
    EXPECT_DOUBLE_EQ(volts[a], 1.25);
    EXPECT_DOUBLE_EQ(volts[b], -0.5);
    // The exporter answered every scrape, the dead unit's too.
    const std::map<QString, double> scraped = query(webPort, QStringLiteral("up"));
    EXPECT_EQ(scraped.size(), 3u);
    for (const auto& [instance, value] : scraped)
        EXPECT_EQ(value, 1) << qPrintable(instance);
    const std::map<QString, double> names = query(webPort, QStringLiteral("talvex28_info{name=\"unit B\"}"));
    EXPECT_EQ(names.count(b), 1u);

    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(exporter.stop(), 0) << "SIGTERM ends the exporter cleanly";
}

// Ten units from the plant simulator, three of them hung, scraped every 5 s
// with 4 s to answer; the exporter waits at most 1.5 s for a unit, so that a
// hung unit's scrape is answered well in time even on a loaded machine, and
// ten targets stay within the exporter's probe threads.
TEST(PrometheusScrapes, APlantWithHungUnits) {
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty())
        GTEST_SKIP() << "prometheus not installed (Debian package prometheus): skipped";

    constexpr int Units = 10;
    const std::set<int> hung = {3, 6, 9};
    Child plant(Simulator, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                            QStringLiteral("0"), QStringLiteral("--units"), QString::number(Units),
                            QStringLiteral("--hang-units"), QStringLiteral("3,6,9")});
    const QString line = plant.listeningLine();
    const QRegularExpression form(QStringLiteral("^127\\.0\\.0\\.1:(\\d+)-(\\d+) \\(10 units\\)$"));
    const QRegularExpressionMatch ports = form.match(line);
    ASSERT_TRUE(ports.hasMatch()) << "the plant said '" << qPrintable(line) << "'";
    const int first = ports.captured(1).toInt();
    ASSERT_EQ(ports.captured(2).toInt(), first + Units - 1);
    Child exporter(Exporter, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--allow"),
                              QStringLiteral("127.0.0.1"), QStringLiteral("--timeout"), QStringLiteral("1500")});
    const quint16 exporterPort = exporter.listeningPort();
    ASSERT_NE(exporterPort, 0);

    auto instance = [first](int unit) { return QStringLiteral("127.0.0.1:%1").arg(first + unit - 1); };
    QStringList targets;
    for (int k = 1; k <= Units; ++k)
        targets << instance(k);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("prometheus.yml"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write((QStringLiteral("global:\n"
                               "  scrape_interval: 5s\n"
                               "  scrape_timeout: 4s\n"
                               "scrape_configs:\n") +
                probeJob(targets, exporterPort))
                   .toUtf8());
    file.close();
    quint16 webPort = 0;
    const auto server = startPrometheus(prometheus, dir, config, &webPort);
    ASSERT_TRUE(server) << "prometheus never became ready";

    std::map<QString, double> up, scraped;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    while (SteadyClock::now() < deadline && (up.size() < std::size_t(Units) || scraped.size() < std::size_t(Units))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        up = query(webPort, QStringLiteral("talvex28_up"));
        scraped = query(webPort, QStringLiteral("up{job=\"talvex28\"}"));
    }
    ASSERT_EQ(up.size(), std::size_t(Units)) << "talvex28_up not stored for every unit within 60 s";
    const std::map<QString, double> volts =
        query(webPort, QStringLiteral("talvex28_analog_input_volts{channel=\"1\"}"));
    for (int k = 1; k <= Units; ++k) {
        const QString i = instance(k);
        EXPECT_EQ(scraped[i], 1) << "the scrape of unit " << k << " was not answered in time";
        if (hung.count(k)) {
            EXPECT_EQ(up[i], 0) << "hung unit " << k;
            EXPECT_EQ(volts.count(i), 0u) << "hung unit " << k;
            continue;
        }
        EXPECT_EQ(up[i], 1) << "unit " << k;
        ASSERT_EQ(volts.count(i), 1u) << "unit " << k;
        EXPECT_DOUBLE_EQ(volts.at(i), (k * 1000 + 1) / 1e6) << "unit " << k;
        const std::map<QString, double> named =
            query(webPort, QStringLiteral("talvex28_info{name=\"シミュレータ %1\"}").arg(k));
        EXPECT_EQ(named.size(), 1u) << "unit " << k;
        EXPECT_EQ(named.count(i), 1u) << "unit " << k << "'s name under another instance";
    }
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(exporter.stop(), 0);
    EXPECT_EQ(plant.stop(), 0) << "SIGTERM ends the plant cleanly";
}

// job -> the last scrape's error, from the targets API.
std::map<QString, QString> scrapeErrors(quint16 port) {
    const HttpAnswer a = httpGet(port, "/api/v1/targets");
    std::map<QString, QString> errors;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object();
    for (const QJsonValue& t : doc[QLatin1String("data")][QLatin1String("activeTargets")].toArray()) {
        const QJsonObject o = t.toObject();
        errors[o[QLatin1String("labels")][QLatin1String("job")].toString()] = o[QLatin1String("lastError")].toString();
    }
    return errors;
}

// `htpasswd -nbBC 4 alice 'correct horse'`
constexpr const char* AliceHash = "$2y$04$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4KK";

// Prometheus as its users write it for an exporter behind TLS and basic
// auth (scheme https, tls_config, basic_auth): that job's probes arrive,
// while the same scrape with a wrong password gets 401 and one over plain
// HTTP 400.
TEST(PrometheusScrapes, OverTlsWithBasicAuth) {
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty())
        GTEST_SKIP() << "prometheus not installed (Debian package prometheus): skipped";
    if (const QString tool = missingTlsTool(); !tool.isEmpty())
        GTEST_SKIP() << qPrintable(tool) << " not installed: skipped";
    Pki pki;
    ASSERT_TRUE(pki.valid());
    ASSERT_TRUE(pki.makeCa(QStringLiteral("ca")));
    ASSERT_TRUE(pki.makeCert(QStringLiteral("exporter"), QStringLiteral("ca")));
    ASSERT_TRUE(pki.write(QStringLiteral("web.yml"), std::string("tls_server_config:\n  cert_file: exporter.crt\n"
                                                                 "  key_file: exporter.key\n"
                                                                 "basic_auth_users:\n  prometheus: ") +
                                                         AliceHash + "\n"));
    auto unit = simulator({QStringLiteral("--ain=1=1250000")});
    const quint16 unitPort = unit->listeningPort();
    ASSERT_NE(unitPort, 0);
    Child exporter(Exporter, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--allow"),
                              QStringLiteral("127.0.0.1"), QStringLiteral("--web.config.file"),
                              pki.path(QStringLiteral("web.yml"))});
    const quint16 exporterPort = exporter.listeningPort();
    ASSERT_NE(exporterPort, 0) << exporter.p.readAllStandardError().toStdString();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString job = QStringLiteral(
        "  - job_name: %1\n"
        "    scheme: %2\n"
        "    metrics_path: /probe\n"
        "    tls_config:\n"
        "      ca_file: %3\n"
        "    basic_auth:\n"
        "      username: prometheus\n"
        "      password: '%4'\n"
        "    static_configs:\n"
        "      - targets: ['127.0.0.1:%5']\n"
        "    relabel_configs:\n"
        "      - source_labels: [__address__]\n"
        "        target_label: __param_target\n"
        "      - source_labels: [__param_target]\n"
        "        target_label: instance\n"
        "      - target_label: __address__\n"
        "        replacement: 127.0.0.1:%6\n");
    const QString ca = pki.path(QStringLiteral("ca.crt"));
    auto jobText = [&](const char* name, const char* scheme, const char* password) {
        return job.arg(QString::fromLatin1(name), QString::fromLatin1(scheme), ca, QString::fromLatin1(password))
            .arg(unitPort)
            .arg(exporterPort);
    };
    const QString config = dir.filePath(QStringLiteral("prometheus.yml"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write((QStringLiteral("global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\nscrape_configs:\n") +
                jobText("tls_auth", "https", "correct horse") + jobText("wrong_password", "https", "correct horsE") +
                jobText("plain_http", "http", "correct horse"))
                   .toUtf8());
    file.close();
    quint16 webPort = 0;
    const auto server = startPrometheus(prometheus, dir, config, &webPort);
    ASSERT_TRUE(server) << "prometheus never became ready";

    std::map<QString, double> up, unitUp;
    std::map<QString, QString> errors;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(120);  // against a hang only
    while (SteadyClock::now() < deadline && (up.size() < 3 || unitUp.empty() || errors[QStringLiteral("plain_http")].isEmpty())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        up = query(webPort, QStringLiteral("up"), QStringLiteral("job"));
        unitUp = query(webPort, QStringLiteral("talvex28_up"), QStringLiteral("job"));
        errors = scrapeErrors(webPort);
    }
    ASSERT_EQ(up.size(), 3u) << "not every job scraped";
    EXPECT_EQ(up[QStringLiteral("tls_auth")], 1) << qPrintable(errors[QStringLiteral("tls_auth")]);
    EXPECT_EQ(up[QStringLiteral("wrong_password")], 0);
    EXPECT_EQ(up[QStringLiteral("plain_http")], 0);
    ASSERT_EQ(unitUp.size(), 1u) << "only the TLS job with the password gets the unit's metrics";
    EXPECT_EQ(unitUp[QStringLiteral("tls_auth")], 1);
    EXPECT_DOUBLE_EQ(query(webPort, QStringLiteral("talvex28_analog_input_volts{channel=\"1\"}"), QStringLiteral("job"))
                         [QStringLiteral("tls_auth")],
                     1.25);
    EXPECT_TRUE(errors[QStringLiteral("wrong_password")].contains(QLatin1String("401")))
        << qPrintable(errors[QStringLiteral("wrong_password")]);
    EXPECT_TRUE(errors[QStringLiteral("plain_http")].contains(QLatin1String("400")))
        << qPrintable(errors[QStringLiteral("plain_http")]);

    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(exporter.stop(), 0) << "SIGTERM ends the exporter cleanly";
}

// SIGHUP makes the program read its web config again: the new user gets
// in, the old one no longer; a file that breaks keeps the last one.
TEST(ExporterProgram, SighupRereadsTheWebConfig) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString web = dir.filePath(QStringLiteral("web.yml"));
    auto write = [&](const std::string& text) {
        QFile f(web);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.data(), qint64(text.size())) > 0;
    };
    // `htpasswd -nbBC 4 bob 'pa:ss wörd'`
    const std::string bob = "$2y$04$8nezk5scNt.c/kP268uoLuYhJtja6G7l5WOCqWZnw2VB8mVTjkwIy";
    ASSERT_TRUE(write(std::string("basic_auth_users:\n  alice: ") + AliceHash + "\n"));
    Child exporter(Exporter, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--web.config.file"), web});
    const quint16 port = exporter.listeningPort();
    ASSERT_NE(port, 0);
    auto as = [&](const std::string& credentials) {
        return httpGet(port, "/metrics",
                       {{"Authorization", "Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString()}})
            .status;
    };
    EXPECT_EQ(as("alice:correct horse"), 200);
    EXPECT_EQ(as("bob:pa:ss w\xc3\xb6rd"), 401);

    ASSERT_TRUE(write("basic_auth_users:\n  bob: " + bob + "\n"));
    ASSERT_EQ(::kill(pid_t(exporter.p.processId()), SIGHUP), 0);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < deadline && as("bob:pa:ss w\xc3\xb6rd") != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(as("bob:pa:ss w\xc3\xb6rd"), 200) << "bob not let in within 10 s of SIGHUP";
    EXPECT_EQ(as("alice:correct horse"), 401);

    ASSERT_TRUE(write("basic_auth_users: [\n"));
    ASSERT_EQ(::kill(pid_t(exporter.p.processId()), SIGHUP), 0);
    QByteArray log;
    const auto logged = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < logged && !log.contains("the web config in force stays")) {
        exporter.p.waitForReadyRead(100);
        log += exporter.p.readAllStandardError();
    }
    EXPECT_TRUE(log.contains("error: web config " + web.toUtf8() + ": line 2: not valid YAML")) << log.toStdString();
    EXPECT_EQ(as("bob:pa:ss w\xc3\xb6rd"), 200);
    EXPECT_EQ(exporter.stop(), 0) << "SIGTERM ends the exporter cleanly";
}

// The exporter started by posix_spawn, so that the test itself reaps it
// with waitpid; killed and reaped at the end if it is still there.
class Spawned {
public:
    explicit Spawned(const std::vector<std::string>& args) {
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const std::string program = Exporter.toStdString();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Spawned() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_})
            if (fd >= 0)
                ::close(fd);
    }
    pid_t pid() const { return pid_; }
    // Reads its output until `stream` (1 or 2) holds `part`, at most
    // `seconds`; whether it came.
    bool waitFor(int stream, const std::string& part, int seconds = 30) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if ((stream == 1 ? out : err).find(part) != std::string::npos)
                return true;
            if (SteadyClock::now() >= deadline || !drain(100))
                return (stream == 1 ? out : err).find(part) != std::string::npos;
        }
    }
    // Its exit status from waitpid, within `seconds`; nullopt while it runs.
    std::optional<int> exitStatus(int seconds) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
        do {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return status;
            }
            drain(10);  // a full pipe must not hold its last lines
        } while (SteadyClock::now() < deadline);
        return std::nullopt;
    }
    std::string out, err;

private:
    // Reads what is there within `ms`; false once both pipes have closed.
    bool drain(int ms) {
        pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, ms) <= 0)
            return true;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, std::size_t(n));
                open = true;
            }
        }
        return open || !(fds[0].revents & POLLHUP) || !(fds[1].revents & POLLHUP);
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

// A key_file that is no file: the reload refuses it at once and the old
// config serves on; and SIGTERM right behind a SIGHUP that rereads it ends
// the program, as waitpid sees.
struct StuckKeyCase {
    const char* name;
    bool fifo;  // else /dev/zero
    const char* kind;
};
void PrintTo(const StuckKeyCase& c, std::ostream* os) { *os << c.name; }

class ExporterProgramKey : public testing::TestWithParam<StuckKeyCase> {};

TEST_P(ExporterProgramKey, RefusedOnReloadAndSigtermEndsIt) {
    const StuckKeyCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string web = dir.filePath(QStringLiteral("web.yml")).toStdString();
    auto write = [](const std::string& file, const std::string& text) {
        QFile f(QString::fromStdString(file));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.data(), qint64(text.size())) > 0;
    };
    const std::string users = std::string("basic_auth_users:\n  alice: ") + AliceHash + "\n";
    ASSERT_TRUE(write(web, users));
    const std::string cert = dir.filePath(QStringLiteral("server.crt")).toStdString();
    ASSERT_TRUE(write(cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"));
    std::string key = "/dev/zero";
    if (c.fifo) {
        key = dir.filePath(QStringLiteral("server.key")).toStdString();
        ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    }

    Spawned exporter({"--listen", "127.0.0.1:0", "--web.config.file", web});
    ASSERT_GT(exporter.pid(), 0);
    ASSERT_TRUE(exporter.waitFor(1, "\n")) << exporter.err;
    const std::string listening = "listening on 127.0.0.1:";
    ASSERT_EQ(exporter.out.rfind(listening, 0), 0u) << exporter.out;
    const quint16 port = quint16(std::stoi(exporter.out.substr(listening.size())));
    auto alice = [&] {
        return httpGet(port, "/metrics", {{"Authorization", "Basic " + QByteArray("alice:correct horse").toBase64().toStdString()}})
            .status;
    };
    EXPECT_EQ(alice(), 200);

    ASSERT_TRUE(write(web, "tls_server_config:\n  cert_file: server.crt\n  key_file: " + key + "\n" + users));
    ASSERT_EQ(::kill(exporter.pid(), SIGHUP), 0);
    EXPECT_TRUE(exporter.waitFor(2, "cannot read " + key + ": not a regular file (" + c.kind +
                                        "); the web config in force stays"))
        << exporter.err;
    EXPECT_EQ(alice(), 200) << "the old config, plain HTTP with alice, stopped serving";

    ASSERT_EQ(::kill(exporter.pid(), SIGHUP), 0);
    ASSERT_EQ(::kill(exporter.pid(), SIGTERM), 0);
    const std::optional<int> status = exporter.exitStatus(30);
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM\n" << exporter.err;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << exporter.err;
}

INSTANTIATE_TEST_SUITE_P(Table, ExporterProgramKey,
                         testing::Values(StuckKeyCase{"fifo", true, "a FIFO"},
                                         StuckKeyCase{"dev_zero", false, "a character device"}),
                         [](const testing::TestParamInfo<StuckKeyCase>& info) { return std::string(info.param.name); });

// A web config that does not load stops the start (status 1) with a line
// naming the file and the field.
TEST(ExporterProgram, BadWebConfigStopsTheStart) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString web = dir.filePath(QStringLiteral("web.yml"));
    QFile f(web);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("tls_server_config:\n  cert_file: gone.crt\n  key_file: gone.key\n");
    f.close();
    for (const QString& file : {web, dir.filePath(QStringLiteral("none.yml"))}) {
        Child exporter(Exporter, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                  QStringLiteral("--web.config.file"), file});
        ASSERT_TRUE(exporter.p.waitForFinished(10'000));
        EXPECT_EQ(exporter.p.exitCode(), 1);
        const QByteArray err = exporter.p.readAllStandardError();
        EXPECT_TRUE(err.startsWith("talvex28-exporter: web config " + file.toUtf8() + ": ")) << err.toStdString();
        EXPECT_TRUE(file == web ? err.contains("tls_server_config.cert_file (line 2): cannot read ")
                                : err.contains("cannot read: No such file or directory"))
            << err.toStdString();
        EXPECT_FALSE(exporter.p.readAllStandardOutput().contains("listening on"));
    }
}

TEST(ExporterProgram, UsageErrorsExitTwo) {
    for (const QStringList& args :
         {QStringList{QStringLiteral("--listen"), QStringLiteral("localhost:9")},
          QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1")},
          QStringList{QStringLiteral("--timeout"), QStringLiteral("0")},
          QStringList{QStringLiteral("--allow"), QStringLiteral("10.0.0.0/40")},
          QStringList{QStringLiteral("--max-targets"), QStringLiteral("x")},
          QStringList{QStringLiteral("--bogus")}, QStringList{QStringLiteral("extra")}}) {
        Child child(Exporter, args);
        ASSERT_TRUE(child.p.waitForFinished(10'000));
        EXPECT_EQ(child.p.exitCode(), 2) << qPrintable(args.join(QLatin1Char(' ')));
        EXPECT_FALSE(child.p.readAllStandardError().isEmpty());
    }
}

TEST(ExporterProgram, TakenPortExitsOne) {
    Child first(Exporter, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    const quint16 port = first.listeningPort();
    ASSERT_NE(port, 0);
    Child second(Exporter, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(second.p.waitForFinished(10'000));
    EXPECT_EQ(second.p.exitCode(), 1);
    EXPECT_TRUE(second.p.readAllStandardError().contains("cannot listen"));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
