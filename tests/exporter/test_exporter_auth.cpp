// Basic auth in the served exporter over loopback, without TLS and without
// children, so that ThreadSanitizer sees the checks that run on the
// hashing threads and answer on the loops: the right user gets in, any
// other request gets 401 with the challenge, many at once included. And
// the web config's reloads: the remembered logins they keep, the hash an
// unknown user costs, the files they refuse while the config in force
// serves on, and their log.

#include "tests/exporter/ExporterRig.h"
#include "tests/support/CollectedLog.h"
#include "tests/support/Eventually.h"
#include "tests/support/ManualClock.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace talvex::exportertest;

namespace {

// `htpasswd -nbBC 4 alice 'correct horse'`
constexpr const char* AliceHash = "$2y$04$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4KK";

Fields basic(const std::string& credentials) {
    return {{"Authorization", "Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString()}};
}

class ServedWithUsers : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QFile f(QDir(dir.path()).filePath(QStringLiteral("web.yml")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("basic_auth_users:\n  alice: ") + AliceHash + "\n");
        f.close();
        ExporterConfig config = ServedExporter::config();
        config.webConfigFile = f.fileName().toStdString();
        exporter = std::make_unique<ServedExporter>(config);
    }
    QTemporaryDir dir;
    std::unique_ptr<ServedExporter> exporter;
};

TEST_F(ServedWithUsers, RightUserInOthers401WithTheChallenge) {
    const quint16 port = exporter->server.port();
    EXPECT_EQ(httpGet(port, "/metrics", basic("alice:correct horse")).status, 200);
    for (const Fields& fields : {Fields{}, basic("alice:wrong"), basic("bob:correct horse"),
                                 Fields{{"Authorization", "Bearer correct horse"}}}) {
        const HttpAnswer a = httpGet(port, "/metrics", fields);
        EXPECT_EQ(a.status, 401) << (fields.empty() ? "none" : fields[0].second);
        EXPECT_EQ(a.field("WWW-Authenticate"), "Basic realm=\"talvex28-exporter\", charset=\"UTF-8\"");
        EXPECT_EQ(a.body.find("talvex28_"), std::string::npos) << a.body;
    }
    // On one kept connection: the remembered password passes on the loop.
    HttpClient client(port);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.request("GET", "/metrics", basic("alice:correct horse")).status, 200) << i;
    EXPECT_EQ(client.request("GET", "/metrics", basic("alice:correct horsE")).status, 401);
}

// Right and wrong passwords from several connections at once: each gets
// its own answer, none another's.
TEST_F(ServedWithUsers, ManyAtOnceEachGetsItsOwnAnswer) {
    const quint16 port = exporter->server.port();
    constexpr int Clients = 8, Rounds = 4;
    std::vector<std::vector<int>> statuses(Clients);
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&, c] {
            HttpClient client(port);
            for (int r = 0; r < Rounds; ++r)
                statuses[std::size_t(c)].push_back(
                    client.request("GET", "/metrics", basic(c % 2 ? "alice:correct horse" : "alice:wrong " + std::to_string(r)))
                        .status);
        });
    for (std::thread& t : clients)
        t.join();
    for (int c = 0; c < Clients; ++c)
        EXPECT_EQ(statuses[std::size_t(c)], std::vector<int>(Rounds, c % 2 ? 200 : 401)) << "client " << c;
}

// More hashes made by libcrypt for these tests: alice's 'correct horse'
// again (another salt) and at cost 5, bob's 'pa:ss wörd' at cost 4 and 5.
constexpr const char* AliceRehashed = "$2b$04$4Q2urwhAQVzuOuUmqJPdTe8QwMRqjNBE2z6knlKyMnXuHlShP3eeO";
constexpr const char* Alice5 = "$2b$05$.k8DvNgqQ/IBOM7P5BHvcuwYHbIa1LWKqbSgiGI2M5G93q17MdE96";
constexpr const char* BobHash = "$2y$04$8nezk5scNt.c/kP268uoLuYhJtja6G7l5WOCqWZnw2VB8mVTjkwIy";
constexpr const char* Bob5 = "$2b$05$5q53eo5cJKnXRPsqan.zP.LCC3BRSth7/qVPNwi.SLVBKMl9du38i";
const std::string AliceRight = "alice:correct horse";
const std::string BobRight = "bob:pa:ss w\xc3\xb6rd";

std::string users(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::string yaml = "basic_auth_users:\n";
    for (const auto& [user, hash] : list)
        yaml += std::string("  ") + user + ": " + hash + "\n";
    return yaml;
}

// The exporter with a web config it reloads, every hash it evaluates
// seen, its log collected, the log's seconds standing still (so that
// nothing but a stop flushes a summary).
class Reloading : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override {
        if (exporter)
            exporter->server.stop();
    }
    std::string path(const char* file) const { return QDir(dir.path()).filePath(QString::fromLatin1(file)).toStdString(); }
    bool write(const std::string& text, const char* file = "web.yml") const {
        QFile f(QString::fromStdString(path(file)));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.data(), qint64(text.size())) == qint64(text.size());
    }
    ExporterConfig config() {
        ExporterConfig c = ServedExporter::config();
        c.webConfigFile = path("web.yml");
        c.logSink = log.sink();
        c.logClock = &clock;
        c.hasher = [this](const std::string& hash, std::string_view password) {
            {
                const std::lock_guard lock(mutex);
                hashed.push_back(hash);
            }
            return talvex::exporter::bcryptMatches(hash, password);
        };
        return c;
    }
    void serve(const std::string& yaml) {
        ASSERT_TRUE(write(yaml));
        exporter = std::make_unique<ServedExporter>(config());
    }
    int as(const std::string& credentials) { return httpGet(exporter->server.port(), "/metrics", basic(credentials)).status; }
    std::vector<std::string> evaluated() {
        const std::lock_guard lock(mutex);
        return hashed;
    }
    void forget() {
        const std::lock_guard lock(mutex);
        hashed.clear();
    }

    QTemporaryDir dir;
    talvex::CollectedLog log;
    talvex::ManualClock clock;
    std::mutex mutex;
    std::vector<std::string> hashed;
    std::unique_ptr<ServedExporter> exporter;
};

// How a reload is asked for: by a call that reads on the caller's thread,
// or as SIGHUP does, on the reload's own thread.
struct WayCase {
    const char* name;
    bool signalled;
};
void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

class ReloadWays : public Reloading, public testing::WithParamInterface<WayCase> {
protected:
    void reload() {
        if (!GetParam().signalled) {
            ASSERT_TRUE(exporter->server.reloadWebConfig());
            return;
        }
        exporter->server.requestReload();
        ASSERT_TRUE(talvex::eventually([&] { return !exporter->server.reloading(); }));
    }
};

TEST_P(ReloadWays, RememberedLoginsKeptForUnchangedHashesOnly) {
    serve(users({{"alice", AliceHash}, {"bob", BobHash}}));
    EXPECT_EQ(as(AliceRight), 200);
    EXPECT_EQ(as(BobRight), 200);
    ASSERT_EQ(evaluated().size(), 2u);

    // The same file again: both still remembered, no hash evaluated.
    forget();
    reload();
    EXPECT_EQ(as(AliceRight), 200);
    EXPECT_EQ(as(BobRight), 200);
    EXPECT_EQ(evaluated().size(), 0u) << "a remembered login was hashed again after an unchanged reload";

    // Alice's hash changed (the same password, another salt): hers is
    // checked afresh, bob's still remembered.
    ASSERT_TRUE(write(users({{"alice", AliceRehashed}, {"bob", BobHash}})));
    forget();
    reload();
    EXPECT_EQ(as(BobRight), 200);
    EXPECT_EQ(evaluated().size(), 0u);
    EXPECT_EQ(as(AliceRight), 200);
    EXPECT_EQ(evaluated(), std::vector<std::string>{AliceRehashed});

    // Bob gone: refused, though he was remembered.
    ASSERT_TRUE(write(users({{"alice", AliceRehashed}})));
    reload();
    EXPECT_EQ(as(BobRight), 401);
}

// The hash an unknown user's 401 costs has the users' cost, and follows
// them through a reload.
TEST_P(ReloadWays, UnknownUserCostsAsMuchAsAKnownOne) {
    using talvex::exporter::bcryptCost;
    serve(users({{"alice", AliceHash}, {"bob", BobHash}}));
    EXPECT_EQ(as("alice:wrong"), 401);
    EXPECT_EQ(as("mallory:wrong"), 401);
    std::vector<std::string> seen = evaluated();
    ASSERT_EQ(seen.size(), 2u) << "each 401 costs one hash";
    EXPECT_EQ(seen[0], AliceHash);
    EXPECT_EQ(bcryptCost(seen[1]), 4) << seen[1];
    EXPECT_NE(seen[1], AliceHash);
    EXPECT_NE(seen[1], BobHash);

    ASSERT_TRUE(write(users({{"alice", Alice5}, {"bob", Bob5}})));
    reload();
    forget();
    EXPECT_EQ(as("bob:wrong"), 401);
    EXPECT_EQ(as("mallory:wrong"), 401);
    seen = evaluated();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], Bob5);
    EXPECT_EQ(bcryptCost(seen[1]), 5) << seen[1];
}

INSTANTIATE_TEST_SUITE_P(Ways, ReloadWays,
                         testing::Values(WayCase{"called", false}, WayCase{"signalled", true}),
                         [](const testing::TestParamInfo<WayCase>& info) { return std::string(info.param.name); });

// The warning when the users' costs differ, at the start and at a reload.
struct CostWarningCase {
    const char* name;
    std::string start, reload;  // the users' YAML
    int atStart, atReload;      // warnings logged
};
void PrintTo(const CostWarningCase& c, std::ostream* os) { *os << c.name; }

class CostWarning : public Reloading, public testing::WithParamInterface<CostWarningCase> {};

TEST_P(CostWarning, SaysWhenCostsDiffer) {
    const CostWarningCase& c = GetParam();
    const std::string warning = "warning: web config " + path("web.yml") + ": basic_auth_users: the bcrypt costs differ";
    serve(c.start);
    EXPECT_EQ(log.count(warning), c.atStart);
    ASSERT_TRUE(write(c.reload));
    ASSERT_TRUE(exporter->server.reloadWebConfig());
    EXPECT_EQ(log.count(warning), c.atStart + c.atReload);
    if (c.atStart + c.atReload) {
        EXPECT_EQ(log.count("an unknown user is checked at cost 4, the most common, so these users can be told "
                            "from unknown ones by how long a 401 takes (cost 5: "),
                  c.atStart + c.atReload);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CostWarning,
    testing::Values(
        CostWarningCase{"same_costs", users({{"alice", AliceHash}, {"bob", BobHash}}),
                        users({{"alice", AliceRehashed}, {"bob", BobHash}}), 0, 0},
        CostWarningCase{"differ_at_start", users({{"alice", Alice5}, {"bob", BobHash}, {"carol", AliceHash}}),
                        users({{"bob", BobHash}}), 1, 0},
        CostWarningCase{"differ_after_reload", users({{"alice", AliceHash}}),
                        users({{"alice", AliceHash}, {"bob", BobHash}, {"carol", Bob5}}), 0, 1}),
    [](const testing::TestParamInfo<CostWarningCase>& info) { return std::string(info.param.name); });

// Files a reload must refuse, at once and without reading them whole,
// each as the web config itself and as the key it names: the config in
// force keeps serving, and a start with the same file stops.
enum class Where { Config, Key };
enum class Kind { Fifo, DevZero, OverTheCap, AtTheCap, Directory, Missing, Socket, Unreadable, ReadError };

struct BadFileCase {
    const char* name;
    Where where;
    Kind kind;
    const char* error;  // after "cannot read"; nullptr: taken
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

// Opens files as an unprivileged user on this thread, where the test runs
// as root (who reads any file), for as long as it lives.
class AsNobody {
public:
    AsNobody() : root_(geteuid() == 0) {
        if (root_)
            setfsuid(65534);
    }
    ~AsNobody() {
        if (root_)
            setfsuid(0);
    }

private:
    bool root_;
};

class BadFiles : public Reloading, public testing::WithParamInterface<BadFileCase> {
protected:
    void TearDown() override {
        Reloading::TearDown();
        if (socket_ >= 0)
            ::close(socket_);
    }
    // Puts the kind of file at `at`.
    void make(Kind kind, const std::string& at, const std::string& text) {
        const std::size_t cap = talvex::exporter::MaxWebConfigFileSize;
        switch (kind) {
        case Kind::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        case Kind::DevZero: ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0); break;
        case Kind::ReadError: ASSERT_EQ(::symlink("/proc/self/mem", at.c_str()), 0); break;
        case Kind::Directory: ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); break;
        case Kind::Missing: break;
        case Kind::OverTheCap:
        case Kind::AtTheCap: {
            std::string padded = text + "#";
            padded.resize(cap - 1 + (kind == Kind::OverTheCap ? 1 : 0), 'x');
            padded += "\n";
            ASSERT_EQ(padded.size(), kind == Kind::AtTheCap ? cap : cap + 1);
            QFile f(QString::fromStdString(at));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(f.write(padded.data(), qint64(padded.size())), qint64(padded.size()));
            break;
        }
        case Kind::Socket: {
            socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            ASSERT_LT(at.size(), sizeof a.sun_path);
            std::copy(at.begin(), at.end(), a.sun_path);
            ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            break;
        }
        case Kind::Unreadable: {
            QFile f(QString::fromStdString(at));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(text.data(), qint64(text.size()));
            f.close();
            ASSERT_EQ(::chmod(at.c_str(), 0), 0);
            // Only this file kept from nobody: the folder and the config open.
            ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0711), 0);
            if (at != path("web.yml")) {
                ASSERT_EQ(::chmod(path("web.yml").c_str(), 0644), 0);
                ASSERT_EQ(::chmod(path("server.crt").c_str(), 0644), 0);
            }
            break;
        }
        }
    }
    int socket_ = -1;
};

TEST_P(BadFiles, RefusedAndTheConfigInForceServes) {
    const BadFileCase& c = GetParam();
    serve(users({{"alice", AliceHash}}));
    ASSERT_EQ(as(AliceRight), 200);
    const std::string newUsers = users({{"alice", AliceHash}, {"bob", BobHash}});
    std::string expected;
    if (c.where == Where::Config) {
        ASSERT_TRUE(QFile::remove(QString::fromStdString(path("web.yml"))));
        make(c.kind, path("web.yml"), newUsers);
        expected = "web config " + path("web.yml") + ": cannot read: ";
    } else {
        ASSERT_TRUE(write("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", "server.crt"));
        ASSERT_TRUE(write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + newUsers));
        make(c.kind, path("server.key"), "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
        expected = "web config " + path("web.yml") + ": tls_server_config.key_file (line 3): cannot read " +
                   path("server.key") + ": ";
    }
    bool reloaded = false;
    {
        std::optional<AsNobody> nobody;
        if (c.kind == Kind::Unreadable)
            nobody.emplace();
        reloaded = exporter->server.reloadWebConfig();
    }
    if (!c.error) {
        EXPECT_TRUE(reloaded) << log.lines().back();
        EXPECT_EQ(as(BobRight), 200);
        return;
    }
    EXPECT_FALSE(reloaded);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(log.count("error: " + expected + c.error + "; the web config in force stays"), 1)
        << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(as(AliceRight), 200) << "the config in force stopped serving";
    EXPECT_EQ(as(BobRight), 401) << "the refused config was put in force";

    // The same caps at the start.
    ExporterServer again(config());
    try {
        std::optional<AsNobody> nobody;
        if (c.kind == Kind::Unreadable)
            nobody.emplace();
        again.start();
        ADD_FAILURE() << "started with the refused file";
    } catch (const talvex::exporter::WebConfigError& e) {
        EXPECT_EQ(std::string(e.what()), expected + c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFiles,
    testing::Values(
        BadFileCase{"config_fifo", Where::Config, Kind::Fifo, "not a regular file (a FIFO)"},
        BadFileCase{"config_dev_zero", Where::Config, Kind::DevZero, "not a regular file (a character device)"},
        BadFileCase{"config_over_1_mib", Where::Config, Kind::OverTheCap, "larger than 1 MiB"},
        BadFileCase{"config_of_1_mib", Where::Config, Kind::AtTheCap, nullptr},
        BadFileCase{"config_directory", Where::Config, Kind::Directory, "Is a directory"},
        BadFileCase{"config_missing", Where::Config, Kind::Missing, "No such file or directory"},
        BadFileCase{"config_socket", Where::Config, Kind::Socket, "No such device or address"},
        BadFileCase{"config_unreadable", Where::Config, Kind::Unreadable, "Permission denied"},
        BadFileCase{"config_read_error", Where::Config, Kind::ReadError, "Input/output error"},
        BadFileCase{"key_fifo", Where::Key, Kind::Fifo, "not a regular file (a FIFO)"},
        BadFileCase{"key_dev_zero", Where::Key, Kind::DevZero, "not a regular file (a character device)"},
        BadFileCase{"key_over_1_mib", Where::Key, Kind::OverTheCap, "larger than 1 MiB"},
        BadFileCase{"key_directory", Where::Key, Kind::Directory, "Is a directory"},
        BadFileCase{"key_missing", Where::Key, Kind::Missing, "No such file or directory"},
        BadFileCase{"key_socket", Where::Key, Kind::Socket, "No such device or address"},
        BadFileCase{"key_unreadable", Where::Key, Kind::Unreadable, "Permission denied"},
        BadFileCase{"key_read_error", Where::Key, Kind::ReadError, "Input/output error"}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

// A thousand reloads write two lines: the first at once, the rest as one
// summary (at the stop here, since the log's seconds stand still); and a
// thousand requests, as SIGHUPs make, end in reloads that come after them.
TEST_F(Reloading, RepeatedReloadsAreSummarised) {
    serve(users({{"alice", AliceHash}}));
    constexpr int Reloads = 1000;
    for (int i = 0; i < Reloads; ++i)
        ASSERT_TRUE(exporter->server.reloadWebConfig()) << i;
    EXPECT_EQ(log.count(" reloaded: "), 1);
    ASSERT_TRUE(write(users({{"alice", AliceHash}, {"bob", BobHash}})));
    for (int i = 0; i < Reloads; ++i)
        exporter->server.requestReload();
    ASSERT_TRUE(talvex::eventually([&] { return !exporter->server.reloading(); }));
    EXPECT_EQ(as(BobRight), 200) << "the reload asked for last did not read the file as it is now";
    exporter->server.stop();
    EXPECT_EQ(log.count(" reloaded: "), 2);
    const std::uint64_t done = log.events(" reloaded: ");
    EXPECT_GT(done, std::uint64_t(Reloads));
    EXPECT_LE(done, std::uint64_t(2 * Reloads));
}

}  // namespace
