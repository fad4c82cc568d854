// The header timeout on a TLS port, over real loopback sockets: a client
// that stays silent, or starts a handshake and stops, is closed by the
// exporter and counted; a real client is answered beside them. Those that
// hold TLS state without a whole request are capped apart, the oldest
// giving way. Its certificates come from openssl, a child (label forks).

#include "tests/exporter/ExporterRig.h"
#include "tests/exporter/FrontClient.h"
#include "tests/exporter/TlsRig.h"

#include <gtest/gtest.h>

#include "tests/support/Eventually.h"

#include <memory>
#include <string>
#include <vector>

using namespace talvex;
using namespace talvex::exporter;
using namespace talvex::exportertest;
using namespace std::chrono_literals;

namespace {

struct TlsTimeoutCase {
    const char* name;
    std::string sent;
};

void PrintTo(const TlsTimeoutCase& c, std::ostream* os) { *os << c.name; }

// A served exporter's TLS: a certificate of a CA of its own.
class TlsServed : public testing::Test {
protected:
    void SetUp() override {
        if (const QString tool = missingTlsTool(); !tool.isEmpty())
            GTEST_SKIP() << qPrintable(tool) << " not installed: skipped";
        ASSERT_TRUE(pki.valid());
        ASSERT_TRUE(pki.makeCa(QStringLiteral("ca")));
        ASSERT_TRUE(pki.makeCert(QStringLiteral("server"), QStringLiteral("ca")));
        ASSERT_TRUE(pki.write(QStringLiteral("web.yml"),
                              "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"));
    }
    ExporterConfig config() {
        ExporterConfig c = ServedExporter::config();
        c.webConfigFile = pki.path(QStringLiteral("web.yml")).toStdString();
        return c;
    }
    Pki pki;
};

class FrontTlsTimeouts : public TlsServed, public testing::WithParamInterface<TlsTimeoutCase> {};

TEST_P(FrontTlsTimeouts, TheHandshakeHasTheHeaderTimeout) {
    ExporterConfig config = this->config();
    // Long enough for curl's own handshake on a loaded machine.
    config.front.headerTimeout = 1500ms;
    ServedExporter exporter(config);
    LoopbackClient client(exporter.server.port());
    ASSERT_TRUE(client.connected());
    if (!GetParam().sent.empty()) {
        ASSERT_TRUE(client.send(bytes(GetParam().sent)));
    }
    const CurlAnswer real = curl({QStringLiteral("--cacert"), pki.path(QStringLiteral("ca.crt"))},
                                 QStringLiteral("https://127.0.0.1:%1/metrics").arg(exporter.server.port()));
    EXPECT_EQ(real.status, 200) << "curl exit " << real.exitCode;
    EXPECT_TRUE(closedByServer(client));
    const std::string metrics = exporter.server.ownMetricsText();
    EXPECT_NE(metrics.find(closedLine(FrontClose::HeaderTimeout, 1)), std::string::npos) << metrics;
}

INSTANTIATE_TEST_SUITE_P(Table, FrontTlsTimeouts,
                         testing::Values(TlsTimeoutCase{"silent", ""},
                                         TlsTimeoutCase{"first_byte_only", std::string(1, '\x16')},
                                         TlsTimeoutCase{"half_a_client_hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8)}),
                         [](const testing::TestParamInfo<TlsTimeoutCase>& info) { return std::string(info.param.name); });

// Each of three starts a handshake and stops: the third closes the first.
TEST_F(TlsServed, HandshakesHeldAreCappedTheOldestGivesWay) {
    ExporterConfig config = this->config();
    config.front.headerTimeout = 60s;
    config.front.maxHandshakes = 2;
    ServedExporter exporter(config);
    const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01", 8);
    std::vector<std::unique_ptr<LoopbackClient>> started;
    for (int i = 0; i < 3; ++i) {
        started.push_back(std::make_unique<LoopbackClient>(exporter.server.port()));
        ASSERT_TRUE(started.back()->send(bytes(hello)));
        // In TLS, in this order, before the next.
        ASSERT_TRUE(eventually([&] {
            return exporter.server.tlsHandshakes() == std::min(i + 1, 2) &&
                   exporter.server.ownMetricsText().find(closedLine(FrontClose::Room, i < 2 ? 0 : 1)) !=
                       std::string::npos;
        })) << i;
    }
    EXPECT_TRUE(closedByServer(*started[0]));
    EXPECT_TRUE(stillOpen(*started[1]));
    EXPECT_TRUE(stillOpen(*started[2]));
    EXPECT_EQ(exporter.server.tlsHandshakes(), 2);
}

}  // namespace
