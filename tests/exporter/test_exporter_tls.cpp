// The exporter behind its web config, over real loopback sockets with curl
// as the client and certificates made by openssl for the test: TLS with
// basic auth, TLS with client certificates under each client_auth_type that
// asks for one (known, of an unknown CA, none), TLS 1.3 only, and a
// reload that rotates the certificate and the users. Skipped where openssl
// or curl is missing.

#include "sim/UnitSimulator.h"
#include "tests/exporter/ExporterRig.h"
#include "tests/exporter/TlsRig.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

using namespace talvex::exportertest;
using talvex::UnitSimulator;

namespace {

// `htpasswd -nbBC 4 alice 'correct horse'`, `htpasswd -nbBC 4 bob 'pa:ss wörd'`.
constexpr const char* AliceHash = "$2y$04$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4KK";
// The cost of 4 is the lowest bcrypt allows and keeps each login check quick. Bob's password holds
// a colon and a non-ASCII letter: basic auth must split user and password at the first colon only
// and compare the bytes as UTF-8.
constexpr const char* BobHash = "$2y$04$8nezk5scNt.c/kP268uoLuYhJtja6G7l5WOCqWZnw2VB8mVTjkwIy";

// A simulator on a free loopback port.
talvex::SimOptions freeUnit() {
    // Port 0 lets the system pick, so the real port is known only from port() once the simulator
    // has started.
    talvex::SimOptions o;
    o.port = 0;
    return o;
}

// ClientCertificates is RequireAndVerifyClientCert; the other three are
// the client_auth_types that ask for a certificate without (always)
// verifying it.
enum class Door { TlsAndUsers, ClientCertificates, Tls13Only, RequestCert, RequireAnyCert, VerifyIfGiven };
// Has to equal the number of Door values, since it sizes the exporter array and tells SetUp
// whether all of them were started.
constexpr int Doors = 6;

// The table is built before there is a certificate folder or a simulator port, so it holds
// placeholders for both, which the test body replaces.
struct DoorCase {
    const char* name;
    Door door;
    const char* scheme;  // "https" or "http"
    const char* path;    // "/probe" stands for a probe of the simulator
    QStringList args;    // curl's, with @DIR@ for the certificates' folder
    int status;          // 0: no HTTP answer at all
    bool challenge;      // a WWW-Authenticate: Basic field
    // Compared as a whole line, line feed included, not as a part of one.
    const char* body;    // a line the body holds, or nullptr
};
void PrintTo(const DoorCase& c, std::ostream* os) { *os << c.name; }

class ExporterDoor : public testing::TestWithParam<DoorCase> {
protected:
    // Made by the first test, not in SetUpTestSuite: a failure there would
    // mark the tests skipped, not failed.
    static void build() {
        // Set before anything can fail, so SetUp does not try a failed build again. An ASSERT in
        // here leaves only this function, not the test that called it; the count in SetUp is what
        // stops that test.
        pki_ = new Pki;
        ASSERT_TRUE(pki_->valid());
        ASSERT_TRUE(pki_->makeCa(QStringLiteral("ca")));
        ASSERT_TRUE(pki_->makeCert(QStringLiteral("server"), QStringLiteral("ca")));
        // A CA apart from the server's own, so that trust in the server's certificate and trust in
        // a client's are tested independently.
        ASSERT_TRUE(pki_->makeCa(QStringLiteral("clientca")));
        ASSERT_TRUE(pki_->makeCert(QStringLiteral("client"), QStringLiteral("clientca")));
        // No web config names this CA. It signs the stranger's certificate, and it also serves as
        // the wrong CA for curl in untrusted_server_certificate.
        ASSERT_TRUE(pki_->makeCa(QStringLiteral("otherca")));
        ASSERT_TRUE(pki_->makeCert(QStringLiteral("stranger"), QStringLiteral("otherca")));
        const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
        // Both users are indented under basic_auth_users, which closes the TLS block; the options
        // appended to tls in the other files are indented to stay inside it.
        ASSERT_TRUE(pki_->write(QStringLiteral("users.yml"), tls + "basic_auth_users:\n  alice: " + AliceHash +
                                                                "\n  bob: " + BobHash + "\n"));
        ASSERT_TRUE(pki_->write(QStringLiteral("clients.yml"),
                                tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: clientca.crt\n"));
        ASSERT_TRUE(pki_->write(QStringLiteral("tls13.yml"), tls + "  min_version: TLS13\n"));
        ASSERT_TRUE(pki_->write(QStringLiteral("request.yml"), tls + "  client_auth_type: RequestClientCert\n"));
        ASSERT_TRUE(pki_->write(QStringLiteral("any.yml"), tls + "  client_auth_type: RequireAnyClientCert\n"));
        ASSERT_TRUE(pki_->write(QStringLiteral("ifgiven.yml"),
                                tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: clientca.crt\n"));
        // One simulator serves all the exporters; only the way in differs between them.
        sim_ = new UnitSimulator(freeUnit());
        sim_->start();
        // The files must stand in the order of the Door values, because the tests pick an exporter
        // by int(door). A new door needs an entry here, in the enum and in Doors.
        for (const char* file : {"users.yml", "clients.yml", "tls13.yml", "request.yml", "any.yml", "ifgiven.yml"}) {
            ExporterConfig c = ServedExporter::config();
            c.webConfigFile = pki_->path(QString::fromLatin1(file)).toStdString();
            // The right side of an assignment is evaluated first, so the count rises only once the
            // exporter has been constructed; if that throws, the count stays short and later tests
            // fail in SetUp.
            exporters_[exporterCount_++] = new ServedExporter(c);
        }
    }
    // Takes things down in the reverse order of build(): the exporters before the simulator they
    // probe and the folder their configs lie in. Everything is reset to null or zero so that a
    // repeated run in the same process builds it again. Where the tests were skipped all pointers
    // are null and the deletes do nothing.
    static void TearDownTestSuite() {
        for (ServedExporter*& e : exporters_) {
            delete e;
            e = nullptr;
        }
        exporterCount_ = 0;
        delete sim_;
        sim_ = nullptr;
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        // Comes before build(), which needs openssl to make its certificates.
        if (const QString tool = missingTlsTool(); !tool.isEmpty())
            GTEST_SKIP() << qPrintable(tool) << " not installed: skipped";
        // True for the first test of the suite only; the rest share what it made.
        if (!pki_)
            build();
        // Also fails every test that follows a broken build, so the suite cannot go on with some
        // of its doors missing.
        ASSERT_EQ(exporterCount_, Doors) << "the suite's set-up did not finish";
    }

    // Static, because googletest makes a new fixture object for each test while the certificates
    // and servers are to be made once.
    static inline Pki* pki_ = nullptr;
    static inline UnitSimulator* sim_ = nullptr;
    static inline ServedExporter* exporters_[Doors] = {};
    static inline int exporterCount_ = 0;
};

// Runs curl once against the case's door and checks the status, the challenge, the expected line
// and that a refusal holds no metrics.
TEST_P(ExporterDoor, LetsInOnlyWhomItShould) {
    const DoorCase& c = GetParam();
    ASSERT_TRUE(exporters_[int(c.door)]);
    const std::string path = std::string(c.path) == "/probe" ? probePath(sim_->port()) : c.path;
    QStringList args;
    // Takes each argument by value, since replace() edits the string in place and the table's own
    // must stay as it is.
    for (QString a : c.args)
        args << a.replace(QLatin1String("@DIR@"), pki_->path(QString()));
    // The path is filled in last, so a percent sign in it cannot be mistaken for one of the place
    // markers.
    const CurlAnswer a = curl(args, QStringLiteral("%1://127.0.0.1:%2%3")
                                        .arg(QString::fromLatin1(c.scheme))
                                        .arg(exporters_[int(c.door)]->server.port())
                                        .arg(QString::fromStdString(path)));
    EXPECT_EQ(a.status, c.status) << "curl exit " << a.exitCode << "\n" << a.head << a.body;
    // A status of 0 has to come with a failure of curl itself, such as a handshake that was
    // refused.
    if (c.status == 0) {
        EXPECT_NE(a.exitCode, 0) << "curl got an answer:\n" << a.head;
    }
    // The leading line break ties the match to the start of a header field.
    const bool challenged = a.head.find("\r\nWWW-Authenticate: Basic realm=\"talvex28-exporter\"") != std::string::npos;
    // Checked both ways: a 401 has to carry the challenge, and the 200, 400 and 405 answers must
    // not.
    EXPECT_EQ(challenged, c.challenge) << a.head;
    if (c.body) {
        // The line feed put in front of the body lets its first line match too.
        EXPECT_NE(("\n" + a.body).find(std::string("\n") + c.body + "\n"), std::string::npos) << a.body;
    }
    // Holds for every status but 200, so neither a 401 nor a 405 may carry a sample along.
    if (c.status != 200) {
        EXPECT_EQ(a.body.find("talvex28_"), std::string::npos) << "a refusal carried metrics:\n" << a.body;
    }
}

// What plain HTTP to a TLS port gets, and nothing more.
constexpr const char* PlainRefused = "Client sent an HTTP request to an HTTPS server.";
const QString CaFile = QStringLiteral("@DIR@/ca.crt");
// TrustCa, KnownCert and StrangerCert are built from the constants above them when the program
// starts, in the order they stand here; moving one above what it uses would read a string or list
// not yet constructed.
const QStringList TrustCa = {QStringLiteral("--cacert"), CaFile};
// Returns a new list and leaves TrustCa alone. Without the server's CA curl would give up on the
// certificate before the case's own point was reached.
QStringList trustAnd(QStringList more) { return TrustCa + more; }
// A client certificate of the client CA (which client_ca_file names), and
// one of a CA the exporter knows nothing of.
const QStringList KnownCert = trustAnd({QStringLiteral("--cert"), QStringLiteral("@DIR@/client.crt"),
                                        QStringLiteral("--key"), QStringLiteral("@DIR@/client.key")});
const QStringList StrangerCert = trustAnd({QStringLiteral("--cert"), QStringLiteral("@DIR@/stranger.crt"),
                                           QStringLiteral("--key"), QStringLiteral("@DIR@/stranger.key")});

// The 401 cases fix the order of the checks: an unknown path gets 401 like a known one, and a POST
// gets 405 only with a valid password, so credentials come before path and method. Plain HTTP gets
// 400 even with the right password. A missing or unknown client certificate gives status 0 instead
// of a 401, since it is refused in TLS, before any HTTP answer. The two TLS 1.2 cases belong
// together: the default accepts such a client, min_version TLS13 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ExporterDoor,
    testing::Values(
        DoorCase{"probe_with_password", Door::TlsAndUsers, "https", "/probe",
                 trustAnd({QStringLiteral("-u"), QStringLiteral("alice:correct horse")}), 200, false,
                 "talvex28_up 1"},
        DoorCase{"metrics_other_user_colon_in_password", Door::TlsAndUsers, "https", "/metrics",
                 trustAnd({QStringLiteral("-u"), QStringLiteral("bob:pa:ss w\u00f6rd")}), 200, false, nullptr},
        DoorCase{"probe_without_credentials", Door::TlsAndUsers, "https", "/probe", TrustCa, 401, true, nullptr},
        DoorCase{"root_without_credentials", Door::TlsAndUsers, "https", "/", TrustCa, 401, true, nullptr},
        DoorCase{"unknown_path_without_credentials", Door::TlsAndUsers, "https", "/nothing", TrustCa, 401, true,
                 nullptr},
        DoorCase{"wrong_password", Door::TlsAndUsers, "https", "/probe",
                 trustAnd({QStringLiteral("-u"), QStringLiteral("alice:correct horsE")}), 401, true, nullptr},
        DoorCase{"others_password", Door::TlsAndUsers, "https", "/probe",
                 trustAnd({QStringLiteral("-u"), QStringLiteral("bob:correct horse")}), 401, true, nullptr},
        DoorCase{"unknown_user", Door::TlsAndUsers, "https", "/probe",
                 trustAnd({QStringLiteral("-u"), QStringLiteral("mallory:correct horse")}), 401, true, nullptr},
        DoorCase{"empty_password", Door::TlsAndUsers, "https", "/probe",
                 trustAnd({QStringLiteral("-u"), QStringLiteral("alice:")}), 401, true, nullptr},
        DoorCase{"bearer_token", Door::TlsAndUsers, "https", "/probe",
                 trustAnd({QStringLiteral("-H"), QStringLiteral("Authorization: Bearer correct horse")}), 401, true,
                 nullptr},
        DoorCase{"head_without_credentials", Door::TlsAndUsers, "https", "/metrics", trustAnd({QStringLiteral("-I")}),
                 401, true, nullptr},
        DoorCase{"post_without_credentials", Door::TlsAndUsers, "https", "/metrics",
                 trustAnd({QStringLiteral("-X"), QStringLiteral("POST")}), 401, true, nullptr},
        DoorCase{"post_with_password", Door::TlsAndUsers, "https", "/metrics",
                 trustAnd({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-u"),
                           QStringLiteral("alice:correct horse")}),
                 405, false, nullptr},
        DoorCase{"plain_http", Door::TlsAndUsers, "http", "/probe", {}, 400, false, PlainRefused},
        DoorCase{"plain_http_with_password", Door::TlsAndUsers, "http", "/probe",
                 {QStringLiteral("-u"), QStringLiteral("alice:correct horse")}, 400, false, PlainRefused},
        DoorCase{"untrusted_server_certificate", Door::TlsAndUsers, "https", "/probe",
                 {QStringLiteral("--cacert"), QStringLiteral("@DIR@/otherca.crt"), QStringLiteral("-u"),
                  QStringLiteral("alice:correct horse")},
                 0, false, nullptr},
        DoorCase{"tls12_client", Door::TlsAndUsers, "https", "/metrics",
                 trustAnd({QStringLiteral("--tls-max"), QStringLiteral("1.2"), QStringLiteral("-u"),
                           QStringLiteral("alice:correct horse")}),
                 200, false, nullptr},
        DoorCase{"client_certificate", Door::ClientCertificates, "https", "/probe",
                 trustAnd({QStringLiteral("--cert"), QStringLiteral("@DIR@/client.crt"), QStringLiteral("--key"),
                           QStringLiteral("@DIR@/client.key")}),
                 200, false, "talvex28_up 1"},
        DoorCase{"no_client_certificate", Door::ClientCertificates, "https", "/probe", TrustCa, 0, false, nullptr},
        DoorCase{"client_certificate_of_another_ca", Door::ClientCertificates, "https", "/probe",
                 trustAnd({QStringLiteral("--cert"), QStringLiteral("@DIR@/stranger.crt"), QStringLiteral("--key"),
                           QStringLiteral("@DIR@/stranger.key")}),
                 0, false, nullptr},
        DoorCase{"client_certificate_plain_http", Door::ClientCertificates, "http", "/probe", {}, 400, false,
                 PlainRefused},
        // Asked for, never verified: whoever signed it, and none.
        DoorCase{"request_cert_of_another_ca", Door::RequestCert, "https", "/probe", StrangerCert, 200, false,
                 "talvex28_up 1"},
        DoorCase{"request_cert_none", Door::RequestCert, "https", "/probe", TrustCa, 200, false, "talvex28_up 1"},
        // Needed, not verified: any certificate, but one.
        DoorCase{"require_any_cert_of_another_ca", Door::RequireAnyCert, "https", "/probe", StrangerCert, 200, false,
                 "talvex28_up 1"},
        DoorCase{"require_any_cert_none", Door::RequireAnyCert, "https", "/probe", TrustCa, 0, false, nullptr},
        // Verified when given: none passes, a stranger's does not.
        DoorCase{"verify_if_given_known_cert", Door::VerifyIfGiven, "https", "/probe", KnownCert, 200, false,
                 "talvex28_up 1"},
        DoorCase{"verify_if_given_cert_of_another_ca", Door::VerifyIfGiven, "https", "/probe", StrangerCert, 0, false,
                 nullptr},
        DoorCase{"verify_if_given_none", Door::VerifyIfGiven, "https", "/probe", TrustCa, 200, false, "talvex28_up 1"},
        DoorCase{"tls13_client", Door::Tls13Only, "https", "/probe", TrustCa, 200, false, "talvex28_up 1"},
        DoorCase{"tls12_client_refused", Door::Tls13Only, "https", "/probe",
                 trustAnd({QStringLiteral("--tls-max"), QStringLiteral("1.2")}), 0, false, nullptr}));

// A reload takes a new certificate and new users for the connections that
// come after it; one that does not load leaves them in force.
TEST(ExporterDoorReload, RotatesCertificateAndUsersKeepsThemOnABadFile) {
    if (const QString tool = missingTlsTool(); !tool.isEmpty())
        GTEST_SKIP() << qPrintable(tool) << " not installed: skipped";
    Pki pki;
    ASSERT_TRUE(pki.valid());
    // The CA's name is also the file name that curl is given later, so old.crt and new.crt can
    // both be tried after the rotation.
    ASSERT_TRUE(pki.makeCa(QStringLiteral("old")));
    ASSERT_TRUE(pki.makeCert(QStringLiteral("server"), QStringLiteral("old")));
    const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    ASSERT_TRUE(pki.write(QStringLiteral("web.yml"), tls + "basic_auth_users:\n  alice: " + AliceHash + "\n"));
    UnitSimulator sim(freeUnit());
    sim.start();
    ExporterConfig config = ServedExporter::config();
    config.webConfigFile = pki.path(QStringLiteral("web.yml")).toStdString();
    // The mutex and the log are declared before the exporter and so destroyed after it; its sink
    // refers to both for as long as it runs. The lock lets the sink be called from another thread
    // while the test reads.
    std::mutex logged;
    std::string log;
    config.logSink = [&](const std::string& line) {
        const std::lock_guard lock(logged);
        log += line + "\n";
    };
    // Returns a copy made under the lock, so a search never runs over a string that is still
    // growing.
    auto logText = [&] {
        const std::lock_guard lock(logged);
        return log;
    };
    ServedExporter exporter(config);
    // The line is expected as soon as the exporter has been constructed. It sums up what the file
    // set: the TLS versions, one user and no limit on targets.
    EXPECT_NE(logText().find("info: listening on " + exporter.server.address().toStdString() +
                             ", TLS 1.2-1.3, basic auth (1 user), any target, "),
              std::string::npos)
        << logText();
    EXPECT_EQ(logText().find("warning:"), std::string::npos) << "a warning on the loopback:\n" << logText();
    // Built once and used to the end, so the later requests also show that a reload keeps the
    // port.
    const QString url = QStringLiteral("https://127.0.0.1:%1%2")
                            .arg(exporter.server.port())
                            .arg(QString::fromStdString(probePath(sim.port())));
    // Each call runs curl anew and so opens a new connection, which is what a reload applies to.
    // The user text is UTF-8 because bob's password needs it.
    auto as = [&](const char* ca, const char* user) {
        return curl({QStringLiteral("--cacert"), pki.path(QString::fromLatin1(ca)), QStringLiteral("-u"),
                     QString::fromUtf8(user)},
                    url);
    };
    // The state before the rotation; without it the later refusals could have another cause.
    EXPECT_EQ(as("old.crt", "alice:correct horse").status, 200);

    // Rotated: a certificate of another CA, and bob in alice's place.
    ASSERT_TRUE(pki.makeCa(QStringLiteral("new")));
    // Made under the same name as before, so the web config's file names stay the same and only
    // what the files hold changes.
    ASSERT_TRUE(pki.makeCert(QStringLiteral("server"), QStringLiteral("new")));
    ASSERT_TRUE(pki.write(QStringLiteral("web.yml"), tls + "basic_auth_users:\n  bob: " + BobHash + "\n"));
    ASSERT_TRUE(exporter.server.reloadWebConfig());
    // The log is never cleared, so the search is for the wording of a reload, which the start line
    // does not have.
    EXPECT_NE(logText().find("info: web config " + config.webConfigFile +
                             " reloaded: TLS 1.2-1.3, basic auth (1 user), any target\n"),
              std::string::npos)
        << logText();
    EXPECT_EQ(as("new.crt", "bob:pa:ss w\u00f6rd").status, 200);
    // A 401 is an HTTP answer, so the new certificate was accepted and it is the user that is
    // gone. With the old CA in the next check curl rejects the certificate and no answer comes at
    // all.
    EXPECT_EQ(as("new.crt", "alice:correct horse").status, 401);
    EXPECT_EQ(as("old.crt", "bob:pa:ss w\u00f6rd").status, 0) << "the old certificate is still served";

    // A file that does not load: the rotated one stays.
    ASSERT_TRUE(pki.write(QStringLiteral("web.yml"), tls + "basic_auth_users:\n  bob: plain-text\n"));
    // The file parses as YAML but gives bob a password that is not a hash; the reload has to
    // report failure by its return value.
    EXPECT_FALSE(exporter.server.reloadWebConfig());
    EXPECT_NE(logText().find("error: web config " + config.webConfigFile +
                             ": basic_auth_users.bob (line 5): not a bcrypt hash"),
              std::string::npos)
        << logText();
    EXPECT_NE(logText().find("; the web config in force stays\n"), std::string::npos) << logText();
    // Same CA and user as after the rotation, which shows that the failed reload changed neither.
    EXPECT_EQ(as("new.crt", "bob:pa:ss w\u00f6rd").status, 200);
}

// A certificate and a key that OpenSSL will not pair stop the start with
// the field named.
TEST(ExporterDoorReload, MismatchedKeyStopsTheStart) {
    if (const QString tool = missingTlsTool(); !tool.isEmpty())
        GTEST_SKIP() << qPrintable(tool) << " not installed: skipped";
    Pki pki;
    // Both certificates come from one CA and each is good with its own key, so the pairing is the
    // only thing wrong.
    ASSERT_TRUE(pki.makeCa(QStringLiteral("ca")));
    ASSERT_TRUE(pki.makeCert(QStringLiteral("one"), QStringLiteral("ca")));
    ASSERT_TRUE(pki.makeCert(QStringLiteral("two"), QStringLiteral("ca")));
    ASSERT_TRUE(pki.write(QStringLiteral("web.yml"), "tls_server_config:\n  cert_file: one.crt\n  key_file: two.key\n"));
    ExporterConfig config = ServedExporter::config();
    config.webConfigFile = pki.path(QStringLiteral("web.yml")).toStdString();
    // The server itself and not a ServedExporter, so that start() can be called inside the try
    // block and its exception caught here.
    ExporterServer server(config);
    try {
        server.start();
        // Reached only if start() returns; FAIL ends the test there. An exception of another type
        // is not caught and fails the test as well.
        FAIL() << "started with a key of another certificate";
    } catch (const talvex::exporter::WebConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("tls_server_config.key_file: "), std::string::npos) << e.what();
        // The word comes from OpenSSL's own reason, which the message has to pass on after the
        // field's name.
        EXPECT_NE(std::string(e.what()).find("mismatch"), std::string::npos) << e.what();
    }
}

}  // namespace
