// Basic auth in the served exporter over loopback, without TLS and without
// children, so that ThreadSanitizer sees the checks that run on the
// hashing threads and answer on the loops: the right user gets in, any
// other request gets 401 with the challenge, many at once included.

#include "tests/exporter/ExporterRig.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

}  // namespace
