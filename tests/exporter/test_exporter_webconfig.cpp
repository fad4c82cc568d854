// The web config file: each field taken or refused with a message naming
// it, the files it names read from the config's folder, bcrypt hashes
// checked through crypt_r, and the Authorization header judged; and what
// the start line says guards the exporter, and when it warns.

#include "exporter/ExporterServer.h"
#include "exporter/WebConfig.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace talvex::exporter;

namespace {

// Made by `htpasswd -nbBC 4 alice 'correct horse'` and
// `htpasswd -nbBC 4 bob 'pa:ss wörd'` (cost 4: the tests stay quick).
constexpr const char* AliceHash = "$2y$04$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4KK";
constexpr const char* BobHash = "$2y$04$8nezk5scNt.c/kP268uoLuYhJtja6G7l5WOCqWZnw2VB8mVTjkwIy";

const char* name(ClientAuth a) {
    switch (a) {
    case ClientAuth::NoClientCert: return "NoClientCert";
    case ClientAuth::RequestClientCert: return "RequestClientCert";
    case ClientAuth::RequireAnyClientCert: return "RequireAnyClientCert";
    case ClientAuth::VerifyClientCertIfGiven: return "VerifyClientCertIfGiven";
    case ClientAuth::RequireAndVerifyClientCert: return "RequireAndVerifyClientCert";
    }
    return "?";
}

const char* name(TlsVersion v) {
    switch (v) {
    case TlsVersion::Tls10: return "TLS10";
    case TlsVersion::Tls11: return "TLS11";
    case TlsVersion::Tls12: return "TLS12";
    case TlsVersion::Tls13: return "TLS13";
    }
    return "?";
}

// A loaded config in one line, file names relative to `dir`.
std::string summary(const WebConfig& c, const std::string& dir) {
    std::string s;
    if (c.tls) {
        auto rel = [&](const std::string& path) {
            return path.rfind(dir + "/", 0) == 0 ? path.substr(dir.size() + 1) : path;
        };
        s += "tls cert=" + rel(c.tls->certFile) + " key=" + rel(c.tls->keyFile) + " auth=" + name(c.tls->clientAuth);
        if (!c.tls->clientCaFile.empty())
            s += " ca=" + rel(c.tls->clientCaFile);
        s += std::string(" min=") + name(c.tls->minVersion) + " max=" + name(c.tls->maxVersion);
        if (c.tls->certPem.empty() || c.tls->keyPem.empty() || c.tls->clientCaPem.empty() != c.tls->clientCaFile.empty())
            s += " (files not read)";
    } else {
        s += "http";
    }
    s += " users=";
    for (const auto& [user, hash] : c.users)
        s += user + (hash.empty() ? "(no hash)" : "") + ",";
    return s;
}

struct ConfigCase {
    const char* name;
    const char* yaml;
    const char* result;  // summary() when taken, else a part of the error
    bool taken;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class WebConfigFields : public testing::TestWithParam<ConfigCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        ASSERT_TRUE(dir_->isValid());
        write("server.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        write("server.key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
        write("ca.crt", "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n");
        write("notes.txt", "not a certificate\n");
        ASSERT_TRUE(QDir(dir_->path()).mkdir(QStringLiteral("folder")));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static void write(const char* file, const char* text) {
        QFile f(QDir(dir_->path()).filePath(QString::fromLatin1(file)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    static std::string dir() { return dir_->path().toStdString(); }
    static inline QTemporaryDir* dir_ = nullptr;
};

TEST_P(WebConfigFields, TakenOrRefusedNamingTheField) {
    const ConfigCase& c = GetParam();
    std::string yaml = c.yaml;
    for (std::size_t at; (at = yaml.find("@HASH@")) != std::string::npos;)
        yaml.replace(at, 6, AliceHash);
    try {
        const WebConfig config = parseWebConfig(yaml, "web.yml", dir());
        EXPECT_TRUE(c.taken) << "taken: " << summary(config, dir());
        if (c.taken) {
            EXPECT_EQ(summary(config, dir()), c.result);
        }
    } catch (const WebConfigError& e) {
        EXPECT_FALSE(c.taken) << e.what();
        if (!c.taken) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("web config web.yml: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.result), std::string::npos) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebConfigFields,
    testing::Values(
        ConfigCase{"empty_file", "", "http users=", true},
        ConfigCase{"comment_only", "# nothing yet\n", "http users=", true},
        ConfigCase{"empty_sections", "tls_server_config:\nbasic_auth_users:\n", "http users=", true},
        ConfigCase{"empty_tls_mapping", "tls_server_config: {}\n", "http users=", true},
        ConfigCase{"tls_defaults",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n",
                   "tls cert=server.crt key=server.key auth=NoClientCert min=TLS12 max=TLS13 users=", true},
        ConfigCase{"tls_every_field",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                   "  min_version: TLS13\n  max_version: TLS13\n  prefer_server_cipher_suites: true\n"
                   "http_server_config:\n  http2: false\n",
                   "tls cert=server.crt key=server.key auth=RequireAndVerifyClientCert ca=ca.crt min=TLS13 max=TLS13 "
                   "users=",
                   true},
        ConfigCase{"verify_if_given",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n  min_version: TLS10\n",
                   "tls cert=server.crt key=server.key auth=VerifyClientCertIfGiven ca=ca.crt min=TLS10 max=TLS13 "
                   "users=",
                   true},
        ConfigCase{"older_require_name",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_auth_type: RequireClientCert\n",
                   "tls cert=server.crt key=server.key auth=RequireAnyClientCert min=TLS12 max=TLS13 users=", true},
        ConfigCase{"request_with_ca",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_auth_type: RequestClientCert\n  client_ca_file: ca.crt\n",
                   "tls cert=server.crt key=server.key auth=RequestClientCert ca=ca.crt min=TLS12 max=TLS13 users=",
                   true},
        ConfigCase{"users_only", "basic_auth_users:\n  alice: @HASH@\n  bob: @HASH@\n", "http users=alice,bob,", true},
        ConfigCase{"users_quoted", "basic_auth_users:\n  \"alice smith\": '@HASH@'\n", "http users=alice smith,",
                   true},
        ConfigCase{"not_yaml", "tls_server_config: [\n", "line 2: not valid YAML", false},
        ConfigCase{"top_is_list", "- cert_file: x\n", "line 1: must be a mapping of fields", false},
        ConfigCase{"unknown_top_field", "tls_config:\n  cert_file: server.crt\n",
                   "tls_config (line 1): unknown field", false},
        ConfigCase{"unknown_tls_field",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  certfile: x\n",
                   "tls_server_config.certfile (line 4): unknown field", false},
        ConfigCase{"repeated_field",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  cert_file: ca.crt\n",
                   "tls_server_config.cert_file (line 4): given twice", false},
        ConfigCase{"repeated_user", "basic_auth_users:\n  alice: @HASH@\n  alice: @HASH@\n",
                   "basic_auth_users.alice (line 3): given twice", false},
        ConfigCase{"tls_not_mapping", "tls_server_config: server.crt\n",
                   "tls_server_config (line 1): must be a mapping of fields", false},
        ConfigCase{"cert_file_list", "tls_server_config:\n  cert_file: [server.crt]\n  key_file: server.key\n",
                   "tls_server_config.cert_file (line 2): must be a text", false},
        ConfigCase{"no_cert_file", "tls_server_config:\n  key_file: server.key\n",
                   "tls_server_config.cert_file: missing", false},
        ConfigCase{"no_key_file", "tls_server_config:\n  cert_file: server.crt\n",
                   "tls_server_config.key_file: missing", false},
        ConfigCase{"only_min_version", "tls_server_config:\n  min_version: TLS13\n",
                   "tls_server_config.cert_file: missing", false},
        ConfigCase{"cert_file_missing_on_disk",
                   "tls_server_config:\n  cert_file: gone.crt\n  key_file: server.key\n",
                   "tls_server_config.cert_file (line 2): cannot read ", false},
        ConfigCase{"key_file_is_folder", "tls_server_config:\n  cert_file: server.crt\n  key_file: folder\n",
                   "tls_server_config.key_file (line 3): cannot read ", false},
        ConfigCase{"cert_file_no_pem", "tls_server_config:\n  cert_file: notes.txt\n  key_file: server.key\n",
                   "notes.txt holds no PEM certificate", false},
        ConfigCase{"key_file_is_certificate",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.crt\n",
                   "server.crt holds no PEM private key", false},
        ConfigCase{"client_ca_unreadable",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: gone.crt\n",
                   "tls_server_config.client_ca_file (line 5): cannot read ", false},
        ConfigCase{"version_unknown",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  min_version: TLS14\n",
                   "tls_server_config.min_version (line 4): 'TLS14' is not TLS10, TLS11, TLS12 or TLS13", false},
        ConfigCase{"version_lower_case",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  max_version: tls13\n",
                   "tls_server_config.max_version (line 4): 'tls13' is not", false},
        ConfigCase{"versions_crossed",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  min_version: TLS13\n  max_version: TLS12\n",
                   "tls_server_config.min_version (line 4): above max_version", false},
        ConfigCase{"client_auth_unknown",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_auth_type: RequireAndVerify\n",
                   "tls_server_config.client_auth_type (line 4): 'RequireAndVerify' is not NoClientCert", false},
        ConfigCase{"ca_without_auth",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_ca_file: ca.crt\n",
                   "tls_server_config.client_ca_file (line 4): set, but client_auth_type asks for no client", false},
        ConfigCase{"verify_without_ca",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_auth_type: RequireAndVerifyClientCert\n",
                   "tls_server_config.client_ca_file (line 4): needed to verify client certificates", false},
        ConfigCase{"cipher_suites_unserved",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
                   "tls_server_config.cipher_suites (line 4): not supported by talvex28-exporter", false},
        ConfigCase{"allowed_sans_unserved",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_allowed_sans: [prometheus]\n",
                   "tls_server_config.client_allowed_sans (line 4): not supported", false},
        ConfigCase{"inline_cert_unserved", "tls_server_config:\n  cert: |\n    x\n  key_file: server.key\n",
                   "tls_server_config.cert (line 2): not supported", false},
        ConfigCase{"headers_unserved", "http_server_config:\n  headers:\n    X-Frame-Options: deny\n",
                   "http_server_config.headers (line 2): not supported", false},
        ConfigCase{"http2_not_bool", "http_server_config:\n  http2: maybe\n",
                   "http_server_config.http2 (line 2): must be true or false", false},
        ConfigCase{"prefer_not_bool",
                   "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  prefer_server_cipher_suites: 2\n",
                   "tls_server_config.prefer_server_cipher_suites (line 4): must be true or false", false},
        ConfigCase{"users_list", "basic_auth_users:\n  - alice\n", "basic_auth_users (line 2): must map user names",
                   false},
        ConfigCase{"user_plain_password", "basic_auth_users:\n  alice: correct horse\n",
                   "basic_auth_users.alice (line 2): not a bcrypt hash", false},
        ConfigCase{"user_md5_hash", "basic_auth_users:\n  alice: $apr1$zXRT6LAK$0a5vSWVQz0VHRPsEqYtgK0\n",
                   "basic_auth_users.alice (line 2): not a bcrypt hash", false},
        ConfigCase{"user_2x_hash", "basic_auth_users:\n  alice: $2x$04$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4KK\n",
                   "basic_auth_users.alice (line 2): not a bcrypt hash", false},
        ConfigCase{"user_hash_cost_3", "basic_auth_users:\n  alice: $2y$03$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4KK\n",
                   "basic_auth_users.alice (line 2): not a bcrypt hash", false},
        ConfigCase{"user_hash_cut", "basic_auth_users:\n  alice: $2y$04$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4K\n",
                   "basic_auth_users.alice (line 2): not a bcrypt hash", false},
        ConfigCase{"user_no_hash", "basic_auth_users:\n  alice:\n", "basic_auth_users.alice (line 2): not a bcrypt hash", false},
        ConfigCase{"user_with_colon", "basic_auth_users:\n  \"al:ice\": @HASH@\n",
                   "basic_auth_users.al:ice (line 2): a user name cannot hold ':'", false},
        ConfigCase{"user_empty_name", "basic_auth_users:\n  \"\": @HASH@\n",
                   "basic_auth_users (line 2): a user name must be a text", false}));

TEST(WebConfigFile, RelativeFilesFromTheConfigsFolderAndAbsoluteOnesAsGiven) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir d(dir.path());
    ASSERT_TRUE(d.mkdir(QStringLiteral("etc")));
    auto write = [&](const QString& file, const QByteArray& text) {
        QFile f(d.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write(QStringLiteral("etc/server.crt"), "-----BEGIN CERTIFICATE-----\ncert\n");
    write(QStringLiteral("server.key"), "-----BEGIN EC PRIVATE KEY-----\nkey\n");
    write(QStringLiteral("etc/web.yml"), "tls_server_config:\n  cert_file: server.crt\n  key_file: " +
                                             d.filePath(QStringLiteral("server.key")).toUtf8() + "\n");
    const std::string config = d.filePath(QStringLiteral("etc/web.yml")).toStdString();
    const WebConfig c = loadWebConfig(config);
    ASSERT_TRUE(c.tls);
    EXPECT_EQ(c.tls->certFile, d.filePath(QStringLiteral("etc/server.crt")).toStdString());
    EXPECT_EQ(c.tls->certPem, "-----BEGIN CERTIFICATE-----\ncert\n");
    EXPECT_EQ(c.tls->keyFile, d.filePath(QStringLiteral("server.key")).toStdString());
    EXPECT_EQ(c.tls->keyPem, "-----BEGIN EC PRIVATE KEY-----\nkey\n");
}

TEST(WebConfigFile, AnUnreadableFileIsAnErrorNamingIt) {
    QTemporaryDir dir;
    const std::string gone = QDir(dir.path()).filePath(QStringLiteral("gone.yml")).toStdString();
    try {
        loadWebConfig(gone);
        FAIL() << "a missing file was taken";
    } catch (const WebConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "web config " + gone + ": cannot read: No such file or directory");
    }
    try {
        loadWebConfig(dir.path().toStdString());
        FAIL() << "a folder was taken";
    } catch (const WebConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read: Is a directory"), std::string::npos) << e.what();
    }
}

struct HashCase {
    const char* name;
    std::string hash;
    std::string password;
    bool matches;
};
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class Bcrypt : public testing::TestWithParam<HashCase> {};

TEST_P(Bcrypt, MatchesOnlyItsPassword) {
    const HashCase& c = GetParam();
    EXPECT_EQ(bcryptMatches(c.hash, c.password), c.matches);
}

std::string withPrefix(const char* hash, const char* prefix) { return prefix + std::string(hash).substr(4); }

INSTANTIATE_TEST_SUITE_P(
    Table, Bcrypt,
    testing::Values(HashCase{"right_2y", AliceHash, "correct horse", true},
                    // The same salt and hash under the other prefixes, for
                    // an ASCII password the three give the same.
                    HashCase{"right_2b", withPrefix(AliceHash, "$2b$"), "correct horse", true},
                    HashCase{"right_2a", withPrefix(AliceHash, "$2a$"), "correct horse", true},
                    HashCase{"utf8_and_colon", BobHash, "pa:ss w\xc3\xb6rd", true},
                    HashCase{"wrong", AliceHash, "correct horsE", false},
                    HashCase{"prefix_of_it", AliceHash, "correct hors", false},
                    HashCase{"longer", AliceHash, "correct horse ", false},
                    HashCase{"empty", AliceHash, "", false},
                    HashCase{"nul_inside", AliceHash, std::string("correct horse\0x", 15), false},
                    HashCase{"hash_damaged", withPrefix(AliceHash, "$2q$"), "correct horse", false},
                    HashCase{"hash_empty", "", "", false}));

std::string basic(const std::string& credentials) {
    return "Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString();
}

struct HeaderCase {
    const char* name;
    std::optional<std::string> header;
    bool allowed;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class BasicAuthHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(BasicAuthHeader, AllowsOnlyAUserWithItsPassword) {
    const HeaderCase& c = GetParam();
    BasicAuth auth({{"alice", AliceHash}, {"bob", BobHash}});
    ASSERT_TRUE(auth.enabled());
    // Twice: a remembered success must not change the answer either way.
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(auth.allows(c.header ? c.header->c_str() : nullptr), c.allowed) << "round " << round;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BasicAuthHeader,
    testing::Values(HeaderCase{"alice", basic("alice:correct horse"), true},
                    HeaderCase{"bob_colon_in_password", basic("bob:pa:ss w\xc3\xb6rd"), true},
                    HeaderCase{"scheme_lower_case", "basic " + basic("alice:correct horse").substr(6), true},
                    HeaderCase{"wrong_password", basic("alice:correct horsE"), false},
                    HeaderCase{"others_password", basic("bob:correct horse"), false},
                    HeaderCase{"unknown_user", basic("mallory:correct horse"), false},
                    HeaderCase{"user_case", basic("Alice:correct horse"), false},
                    HeaderCase{"no_colon", basic("alice"), false},
                    HeaderCase{"empty_credentials", basic(""), false},
                    HeaderCase{"absent", std::nullopt, false},
                    HeaderCase{"empty", std::string(), false},
                    HeaderCase{"scheme_only", "Basic ", false},
                    HeaderCase{"bearer", "Bearer " + basic("alice:correct horse").substr(6), false},
                    HeaderCase{"not_base64", "Basic alice:correct horse", false},
                    HeaderCase{"base64_cut", basic("alice:correct horse").substr(0, 20), false}));

TEST(BasicAuthHeader, WithoutUsersEveryRequestPasses) {
    BasicAuth auth({});
    EXPECT_FALSE(auth.enabled());
    EXPECT_TRUE(auth.allows(nullptr));
    EXPECT_TRUE(auth.allows("Basic !!"));
}

// A hash of `cost` that bcryptCost and the web config take; what it
// hashes is never computed, since the tests below give their own hasher.
std::string hashOfCost(int cost, char fill) {
    const char digits[] = {char('0' + cost / 10), char('0' + cost % 10), '\0'};
    return std::string("$2y$") + digits + "$" + std::string(53, fill);
}

// Which hash costs an unknown user's password is checked at, against the
// users' own: a 401 for a name nobody has must cost what one for a user
// costs, and a warning must say when the users' costs leave some of them
// apart.
struct CostCase {
    const char* name;
    std::vector<int> costs;  // the users' (user0, user1, ...)
    int decoy;
    const char* warnsOf;  // a part of the warning, nullptr: none
};
void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class DecoyCost : public testing::TestWithParam<CostCase> {};

TEST_P(DecoyCost, UnknownUserHashedAtTheUsersCost) {
    const CostCase& c = GetParam();
    Users users;
    for (std::size_t i = 0; i < c.costs.size(); ++i)
        users.emplace("user" + std::to_string(i), hashOfCost(c.costs[i], char('a' + i)));
    EXPECT_EQ(decoyCost(users), c.decoy);
    const std::string warning = bcryptCostWarning(users);
    if (c.warnsOf) {
        EXPECT_NE(warning.find(c.warnsOf), std::string::npos) << warning;
    } else {
        EXPECT_EQ(warning, "");
    }

    std::vector<std::string> evaluated;
    BasicAuth auth(users, [&](const std::string& hash, std::string_view) {
        evaluated.push_back(hash);
        return false;
    });
    EXPECT_FALSE(auth.allows(basic("mallory:guess").c_str()));
    ASSERT_EQ(evaluated.size(), 1u) << "an unknown user must cost one hash";
    EXPECT_EQ(evaluated[0], auth.decoyHash());
    EXPECT_EQ(bcryptCost(evaluated[0]), c.decoy) << evaluated[0];
    for (const auto& [user, hash] : users)
        EXPECT_NE(evaluated[0], hash) << "the decoy is " << user << "'s own hash";
    // The most common cost's users cost what an unknown one does.
    evaluated.clear();
    for (const auto& [user, hash] : users)
        EXPECT_FALSE(auth.allows(basic(user + ":guess").c_str())) << user;
    ASSERT_EQ(evaluated.size(), users.size());
    const auto atDecoy = std::count_if(evaluated.begin(), evaluated.end(),
                                       [&](const std::string& h) { return bcryptCost(h) == c.decoy; });
    EXPECT_EQ(atDecoy, std::count(c.costs.begin(), c.costs.end(), c.decoy));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecoyCost,
    testing::Values(CostCase{"one_user_cost_12", {12}, 12, nullptr},
                    // htpasswd -B's default, below the decoy's former 10.
                    CostCase{"all_cost_5", {5, 5, 5}, 5, nullptr},
                    CostCase{"most_common_wins", {5, 12, 5}, 5, "(cost 12: user1)"},
                    CostCase{"tie_takes_the_higher", {4, 12}, 12, "(cost 4: user0)"},
                    CostCase{"three_costs", {4, 10, 10, 31}, 10, "(cost 4: user0; cost 31: user3)"},
                    CostCase{"many_apart_five_named", {4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 6, 6, 6}, 4,
                             "(cost 6: user10, user11, user12, user7, user8 and 1 more)"}));

TEST(DecoyCost, WarningSaysWhatToDo) {
    const Users users{{"alice", hashOfCost(12, 'a')}, {"bob", hashOfCost(5, 'b')}, {"carol", hashOfCost(5, 'c')}};
    EXPECT_EQ(bcryptCostWarning(users),
              "basic_auth_users: the bcrypt costs differ: an unknown user is checked at cost 5, the most common, "
              "so these users can be told from unknown ones by how long a 401 takes (cost 12: alice); make every "
              "hash at one cost (htpasswd -nBC 5 USER)");
    EXPECT_EQ(decoyCost({}), 0);
    EXPECT_EQ(bcryptCost("$2y$04$short"), 0);
    EXPECT_EQ(bcryptCost(AliceHash), 4);
}

// The decoy is a hash crypt_r takes at its cost, and no password matches it.
TEST(DecoyCost, RealDecoyIsEvaluatedAndNeverMatches) {
    BasicAuth auth(Users{{"alice", AliceHash}});
    EXPECT_EQ(bcryptCost(auth.decoyHash()), 4);
    for (const char* password : {"", "correct horse", "x"})
        EXPECT_FALSE(bcryptMatches(auth.decoyHash(), password)) << password;
    // crypt_r takes it (a refused hash would cost nothing at all).
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r("x", auth.decoyHash().c_str(), data.get());
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out[0], '*') << "crypt_r refused the decoy: " << out;
    EXPECT_EQ(std::string(out).substr(0, 7), "$2y$04$");
}

// A reload's new BasicAuth takes over the remembered logins of the users
// whose hash it has too: without a hash evaluated, and never for a user
// whose hash changed or who is gone.
TEST(BasicAuthReload, KeepsRememberedLoginsOfUnchangedUsersOnly) {
    int hashed = 0;
    auto counting = [&](const std::string& hash, std::string_view password) {
        ++hashed;
        return bcryptMatches(hash, password);
    };
    // `htpasswd -nbBC 4 alice 'correct horse'` again: another salt.
    const std::string aliceAgain = "$2b$04$4Q2urwhAQVzuOuUmqJPdTe8QwMRqjNBE2z6knlKyMnXuHlShP3eeO";
    const std::string alice = basic("alice:correct horse"), bob = basic("bob:pa:ss w\xc3\xb6rd");
    BasicAuth before({{"alice", AliceHash}, {"bob", BobHash}}, counting);
    ASSERT_TRUE(before.allows(alice.c_str()));
    ASSERT_TRUE(before.allows(bob.c_str()));
    ASSERT_EQ(hashed, 2);

    BasicAuth unchanged({{"alice", AliceHash}, {"bob", BobHash}}, counting);
    unchanged.keepRememberedFrom(before);
    EXPECT_TRUE(unchanged.remembered(alice.c_str()));
    EXPECT_TRUE(unchanged.remembered(bob.c_str()));
    EXPECT_TRUE(unchanged.allows(alice.c_str()));
    EXPECT_EQ(hashed, 2) << "a remembered login was hashed again";

    BasicAuth rehashed({{"alice", aliceAgain}}, counting);
    rehashed.keepRememberedFrom(unchanged);
    EXPECT_FALSE(rehashed.remembered(alice.c_str())) << "remembered across a change of alice's hash";
    EXPECT_FALSE(rehashed.remembered(bob.c_str())) << "remembered a user who is gone";
    EXPECT_TRUE(rehashed.allows(alice.c_str()));
    EXPECT_EQ(hashed, 3);
    EXPECT_FALSE(rehashed.allows(bob.c_str()));

    // Bob back with his old hash: gone in between, not remembered.
    BasicAuth back({{"alice", aliceAgain}, {"bob", BobHash}}, counting);
    back.keepRememberedFrom(rehashed);
    EXPECT_TRUE(back.remembered(alice.c_str()));
    EXPECT_FALSE(back.remembered(bob.c_str()));
}

}  // namespace

namespace {

// What the start line says guards the exporter, and when it warns.
struct GuardCase {
    const char* name;
    const char* listen;
    const char* yaml;  // nullptr: no web config
    std::vector<const char*> allow;
    const char* line;
    bool warns;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class Guards : public testing::TestWithParam<GuardCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        for (const char* file : {"s.crt", "ca.crt"}) {
            QFile f(QDir(dir_->path()).filePath(QString::fromLatin1(file)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("-----BEGIN CERTIFICATE-----\n");
        }
        QFile k(QDir(dir_->path()).filePath(QStringLiteral("s.key")));
        ASSERT_TRUE(k.open(QIODevice::WriteOnly));
        k.write("-----BEGIN PRIVATE KEY-----\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static inline QTemporaryDir* dir_ = nullptr;
};

TEST_P(Guards, LineAndWarning) {
    const GuardCase& c = GetParam();
    std::optional<WebConfig> web;
    if (c.yaml) {
        std::string yaml = c.yaml;
        for (std::size_t at; (at = yaml.find("@HASH@")) != std::string::npos;)
            yaml.replace(at, 6, AliceHash);
        web = parseWebConfig(yaml, "web.yml", dir_->path().toStdString());
    }
    talvex::unit::AllowList allow;
    for (const char* rule : c.allow)
        ASSERT_TRUE(allow.add(QString::fromLatin1(rule))) << rule;
    const WebConfig* w = web ? &*web : nullptr;
    EXPECT_EQ(protectionText(w, allow), c.line);
    EXPECT_EQ(!isLoopbackAddress(QString::fromLatin1(c.listen)) && opensToAnyone(w, allow), c.warns);
}

constexpr const char* Tls = "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Guards,
    testing::Values(
        GuardCase{"loopback_open", "127.0.0.1", nullptr, {}, "TLS off, basic auth off, any target", false},
        GuardCase{"loopback_other", "127.3.0.1", nullptr, {}, "TLS off, basic auth off, any target", false},
        GuardCase{"loopback_v6", "::1", nullptr, {}, "TLS off, basic auth off, any target", false},
        GuardCase{"loopback_mapped", "::ffff:127.0.0.1", nullptr, {}, "TLS off, basic auth off, any target", false},
        GuardCase{"any_v4_open", "0.0.0.0", nullptr, {}, "TLS off, basic auth off, any target", true},
        GuardCase{"any_v6_open", "::", nullptr, {}, "TLS off, basic auth off, any target", true},
        GuardCase{"lan_open", "192.0.2.10", nullptr, {}, "TLS off, basic auth off, any target", true},
        GuardCase{"lan_allow", "192.0.2.10", nullptr, {"10.0.0.0/8", "unit7"},
                  "TLS off, basic auth off, allow 10.0.0.0/8 unit7", false},
        GuardCase{"lan_empty_web_config", "0.0.0.0", "", {}, "TLS off, basic auth off, any target", true},
        // TLS alone keeps nobody out: anyone may still connect.
        GuardCase{"lan_tls_only", "0.0.0.0", Tls, {}, "TLS 1.2-1.3, basic auth off, any target", true},
        GuardCase{"lan_users", "0.0.0.0", "basic_auth_users:\n  alice: @HASH@\n  bob: @HASH@\n", {},
                  "TLS off, basic auth (2 users), any target", false},
        GuardCase{"lan_tls_users", "0.0.0.0",
                  "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n  min_version: TLS13\n"
                  "basic_auth_users:\n  alice: @HASH@\n",
                  {"10.0.0.0/8"}, "TLS 1.3, basic auth (1 user), allow 10.0.0.0/8", false},
        GuardCase{"lan_verified_clients", "0.0.0.0",
                  "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n"
                  "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n",
                  {}, "TLS 1.2-1.3, client certificates required and verified, basic auth off, any target", false},
        GuardCase{"lan_clients_if_given", "0.0.0.0",
                  "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n"
                  "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n",
                  {}, "TLS 1.2-1.3, client certificates verified when given, basic auth off, any target", true},
        GuardCase{"lan_clients_unverified", "0.0.0.0",
                  "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n  client_auth_type: RequireAnyClientCert\n",
                  {}, "TLS 1.2-1.3, client certificates required, not verified, basic auth off, any target", true}),
    [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

}  // namespace
