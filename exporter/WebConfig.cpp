#include "exporter/WebConfig.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace talvex::exporter {

namespace {

// What a field's error needs: which file, which field, which line.
class Context {
public:
    explicit Context(std::string origin) : origin_(std::move(origin)) {}

    [[noreturn]] void fail(const std::string& field, const YAML::Node* node, const std::string& what) const {
        std::string text = "web config " + origin_ + ": ";
        if (!field.empty())
            text += field;
        if (node && node->Mark().line >= 0)
            text += (field.empty() ? "line " : " (line ") + std::to_string(node->Mark().line + 1) + (field.empty() ? "" : ")");
        throw WebConfigError(text + ": " + what);
    }

private:
    std::string origin_;
};

std::string join(const std::string& parent, const std::string& key) { return parent.empty() ? key : parent + "." + key; }

// The map's fields, each checked against `known` and against repeats
// (yaml-cpp keeps both of a repeated key, the toolkit's parser refuses it).
std::vector<std::pair<std::string, YAML::Node>> fields(const Context& c, const std::string& where,
                                                       const YAML::Node& node,
                                                       std::initializer_list<std::string_view> known,
                                                       std::initializer_list<std::string_view> unserved = {}) {
    std::vector<std::pair<std::string, YAML::Node>> out;
    if (node.IsNull())
        return out;
    if (!node.IsMap())
        c.fail(where.empty() ? std::string() : where, &node, "must be a mapping of fields");
    for (const auto& entry : node) {
        if (!entry.first.IsScalar())
            c.fail(where, &entry.first, "a field's name must be a text");
        const std::string name = entry.first.Scalar();
        const std::string field = join(where, name);
        if (std::find(unserved.begin(), unserved.end(), name) != unserved.end())
            c.fail(field, &entry.first, "not supported by talvex28-exporter");
        if (std::find(known.begin(), known.end(), name) == known.end())
            c.fail(field, &entry.first, "unknown field");
        for (const auto& [seen, value] : out)
            if (seen == name)
                c.fail(field, &entry.first, "given twice");
        out.emplace_back(name, entry.second);
    }
    return out;
}

std::string text(const Context& c, const std::string& field, const YAML::Node& node) {
    if (node.IsNull())
        return {};
    if (!node.IsScalar())
        c.fail(field, &node, "must be a text");
    return node.Scalar();
}

bool flag(const Context& c, const std::string& field, const YAML::Node& node) {
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value))
        c.fail(field, &node, "must be true or false");
    return value;
}

TlsVersion tlsVersion(const Context& c, const std::string& field, const YAML::Node& node) {
    static const std::pair<const char*, TlsVersion> names[] = {
        {"TLS10", TlsVersion::Tls10}, {"TLS11", TlsVersion::Tls11},
        {"TLS12", TlsVersion::Tls12}, {"TLS13", TlsVersion::Tls13}};
    const std::string value = text(c, field, node);
    for (const auto& [name, version] : names)
        if (value == name)
            return version;
    c.fail(field, &node, "'" + value + "' is not TLS10, TLS11, TLS12 or TLS13");
}

ClientAuth clientAuth(const Context& c, const std::string& field, const YAML::Node& node) {
    static const std::pair<const char*, ClientAuth> names[] = {
        {"NoClientCert", ClientAuth::NoClientCert},
        {"RequestClientCert", ClientAuth::RequestClientCert},
        {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
        {"RequireClientCert", ClientAuth::RequireAnyClientCert},  // the toolkit's older name
        {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
        {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert}};
    const std::string value = text(c, field, node);
    if (value.empty())
        return ClientAuth::NoClientCert;
    for (const auto& [name, auth] : names)
        if (value == name)
            return auth;
    c.fail(field, &node,
           "'" + value +
               "' is not NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
               "RequireAndVerifyClientCert");
}

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

// The whole file, or an error in the words of the system. Opened without
// blocking, so that a FIFO with no writer cannot hold the caller, and
// refused unless it is a regular file within the cap: /dev/zero would
// otherwise be read until memory runs out.
std::optional<std::string> readFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    const std::unique_ptr<int, void (*)(int*)> closing(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::string("not a regular file (") + fileKind(st.st_mode) + ")";
        return std::nullopt;
    }
    const std::string tooLarge = "larger than " + std::to_string(MaxWebConfigFileSize >> 20) + " MiB";
    if (std::uintmax_t(st.st_size) > MaxWebConfigFileSize) {
        error = tooLarge;
        return std::nullopt;
    }
    // The size may grow while it is read (or be 0, as under /proc): the
    // cap holds for what is read, not for what fstat said.
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0)
            return data;
        if (data.size() + std::size_t(n) > MaxWebConfigFileSize) {
            error = tooLarge;
            return std::nullopt;
        }
        data.append(buf, std::size_t(n));
    }
}

// Reads a PEM file the TLS field names; the TLS library checks the rest
// when the listener takes it.
std::string pemFile(const Context& c, const std::string& field, const YAML::Node& node, const std::string& path,
                    std::initializer_list<std::string_view> markers, const char* kind) {
    std::string error;
    const std::optional<std::string> data = readFile(path, error);
    if (!data)
        c.fail(field, &node, "cannot read " + path + ": " + error);
    for (std::string_view marker : markers)
        if (data->find(marker) != std::string::npos)
            return *data;
    c.fail(field, &node, path + " holds no PEM " + kind);
}

std::string resolve(const std::string& directory, const std::string& name) {
    const std::filesystem::path p(name);
    return p.is_absolute() || directory.empty() ? name : (std::filesystem::path(directory) / p).string();
}

TlsServerConfig tlsConfig(const Context& c, const YAML::Node& node, const std::string& directory, bool& any) {
    const std::string where = "tls_server_config";
    TlsServerConfig tls;
    const YAML::Node* certNode = nullptr;
    const YAML::Node* keyNode = nullptr;
    const YAML::Node* caNode = nullptr;
    const YAML::Node* authNode = nullptr;
    const YAML::Node* minNode = nullptr;
    std::vector<std::pair<std::string, YAML::Node>> given =
        fields(c, where, node,
               {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version", "max_version",
                "prefer_server_cipher_suites"},
               {"cert", "key", "client_ca", "client_allowed_sans", "cipher_suites", "curve_preferences"});
    any = !given.empty();
    for (auto& [name, value] : given) {
        const std::string field = join(where, name);
        if (name == "cert_file") {
            tls.certFile = text(c, field, value);
            certNode = &value;
        } else if (name == "key_file") {
            tls.keyFile = text(c, field, value);
            keyNode = &value;
        } else if (name == "client_ca_file") {
            tls.clientCaFile = text(c, field, value);
            caNode = &value;
        } else if (name == "client_auth_type") {
            tls.clientAuth = clientAuth(c, field, value);
            authNode = &value;
        } else if (name == "min_version") {
            tls.minVersion = tlsVersion(c, field, value);
            minNode = &value;
        } else if (name == "max_version") {
            tls.maxVersion = tlsVersion(c, field, value);
        } else {
            // Without effect in the toolkit too, since Go 1.18.
            flag(c, field, value);
        }
    }
    if (!any)
        return tls;
    if (tls.certFile.empty())
        c.fail(join(where, "cert_file"), certNode, "missing");
    if (tls.keyFile.empty())
        c.fail(join(where, "key_file"), keyNode, "missing");
    if (tls.minVersion > tls.maxVersion)
        c.fail(join(where, "min_version"), minNode, "above max_version");
    const bool verifies = tls.clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                          tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
    if (!tls.clientCaFile.empty() && tls.clientAuth == ClientAuth::NoClientCert)
        c.fail(join(where, "client_ca_file"), caNode, "set, but client_auth_type asks for no client certificate");
    if (verifies && tls.clientCaFile.empty())
        c.fail(join(where, "client_ca_file"), authNode, "needed to verify client certificates");
    tls.certFile = resolve(directory, tls.certFile);
    tls.keyFile = resolve(directory, tls.keyFile);
    tls.certPem = pemFile(c, join(where, "cert_file"), *certNode, tls.certFile, {"-----BEGIN CERTIFICATE-----"},
                          "certificate");
    tls.keyPem = pemFile(c, join(where, "key_file"), *keyNode, tls.keyFile,
                         {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
                          "-----BEGIN EC PRIVATE KEY-----"},
                         "private key");
    if (!tls.clientCaFile.empty()) {
        tls.clientCaFile = resolve(directory, tls.clientCaFile);
        tls.clientCaPem = pemFile(c, join(where, "client_ca_file"), *caNode, tls.clientCaFile,
                                  {"-----BEGIN CERTIFICATE-----"}, "certificate");
    }
    return tls;
}

bool base64Char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '/';
}

// "$2y$10$" and 53 characters of bcrypt's base64 (salt and hash), cost 4-31.
bool isBcryptHash(std::string_view hash) {
    if (hash.size() != 60 || hash.substr(0, 2) != "$2" || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') ||
        hash[3] != '$' || hash[6] != '$')
        return false;
    if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9')
        return false;
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31)
        return false;
    for (char ch : hash.substr(7))
        if (!base64Char(ch))
            return false;
    return true;
}

void users(const Context& c, const YAML::Node& node, WebConfig& config) {
    const std::string where = "basic_auth_users";
    if (node.IsNull())
        return;
    if (!node.IsMap())
        c.fail(where, &node, "must map user names to bcrypt hashes");
    for (const auto& entry : node) {
        if (!entry.first.IsScalar() || entry.first.Scalar().empty())
            c.fail(where, &entry.first, "a user name must be a text");
        const std::string name = entry.first.Scalar();
        const std::string field = join(where, name);
        if (name.find(':') != std::string::npos)
            c.fail(field, &entry.first, "a user name cannot hold ':' in basic auth");
        if (config.users.count(name))
            c.fail(field, &entry.first, "given twice");
        const std::string hash = text(c, field, entry.second);
        if (!isBcryptHash(hash))
            c.fail(field, entry.second.IsNull() ? &entry.first : &entry.second, "not a bcrypt hash ($2y$, $2b$ or $2a$, as htpasswd -B makes)");
        config.users.emplace(name, hash);
    }
}

// No early exit: the time taken tells nothing of where they differ.
bool sameBytes(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

std::string digest(std::string_view user, std::string_view hash, std::string_view password) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (std::string_view part : {user, hash, password}) {
        const quint64 size = part.size();
        h.addData(QByteArrayView(reinterpret_cast<const char*>(&size), sizeof size));
        h.addData(QByteArrayView(part.data(), qsizetype(part.size())));
    }
    return h.result().toStdString();
}

// Checked in the unknown user's place, its cost put in: a salt and a hash
// that no password of any cost is known to give. crypt_r pays the cost
// before it compares, which is all the decoy is for.
constexpr std::string_view DecoySaltAndHash = "MRzykwuykQSy0SnCgoiZkeW.YxHY4O3XhrCdg0GAdfSKGp64D0ub2";

std::string decoyHashOf(const Users& users) {
    const int cost = decoyCost(users);
    if (cost == 0)
        return {};
    const char digits[] = {char('0' + cost / 10), char('0' + cost % 10), '\0'};
    return std::string("$2y$") + digits + "$" + std::string(DecoySaltAndHash);
}

}  // namespace

WebConfig parseWebConfig(const std::string& yaml, const std::string& origin, const std::string& directory) {
    const Context c(origin);
    YAML::Node root;
    try {
        root = YAML::Load(yaml);
    } catch (const YAML::ParserException& e) {
        throw WebConfigError("web config " + origin + ": line " + std::to_string(e.mark.line + 1) +
                             ": not valid YAML: " + e.msg);
    }
    WebConfig config;
    for (auto& [name, value] : fields(c, {}, root, {"tls_server_config", "http_server_config", "basic_auth_users"})) {
        if (name == "tls_server_config") {
            bool any = false;
            TlsServerConfig tls = tlsConfig(c, value, directory, any);
            if (any)
                config.tls = std::move(tls);
        } else if (name == "http_server_config") {
            // HTTP/1.1 is served either way.
            for (auto& [field, setting] : fields(c, name, value, {"http2"}, {"headers"}))
                flag(c, join(name, field), setting);
        } else {
            users(c, value, config);
        }
    }
    return config;
}

WebConfig loadWebConfig(const std::string& path) {
    std::string error;
    const std::optional<std::string> text = readFile(path, error);
    if (!text)
        throw WebConfigError("web config " + path + ": cannot read: " + error);
    return parseWebConfig(*text, path, std::filesystem::path(path).parent_path().string());
}

bool bcryptMatches(const std::string& hash, std::string_view password) {
    if (password.find('\0') != std::string_view::npos)
        return false;
    const std::string pass(password);
    // crypt_data is 32 KiB: not for a worker's stack.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(pass.c_str(), hash.c_str(), data.get());
    // A failed crypt_r gives NULL or a text starting with '*'.
    if (!out || out[0] == '*')
        return false;
    return sameBytes(out, hash);
}

int bcryptCost(std::string_view hash) {
    if (!isBcryptHash(hash))
        return 0;
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

namespace {

// How many users have each cost.
std::map<int, std::vector<std::string>> usersByCost(const Users& users) {
    std::map<int, std::vector<std::string>> by;
    for (const auto& [user, hash] : users)
        if (const int cost = bcryptCost(hash))
            by[cost].push_back(user);
    return by;
}

}  // namespace

int decoyCost(const Users& users) {
    int best = 0;
    std::size_t most = 0;
    // In rising order: ">=" lets the higher cost win a tie.
    for (const auto& [cost, names] : usersByCost(users))
        if (names.size() >= most) {
            best = cost;
            most = names.size();
        }
    return best;
}

std::string bcryptCostWarning(const Users& users) {
    const std::map<int, std::vector<std::string>> by = usersByCost(users);
    if (by.size() < 2)
        return {};
    const int decoy = decoyCost(users);
    std::string told;
    for (const auto& [cost, names] : by) {
        if (cost == decoy)
            continue;
        told += told.empty() ? "" : "; ";
        told += "cost " + std::to_string(cost) + ": ";
        constexpr std::size_t Named = 5;
        for (std::size_t i = 0; i < names.size() && i < Named; ++i)
            told += (i ? ", " : "") + names[i];
        if (names.size() > Named)
            told += " and " + std::to_string(names.size() - Named) + " more";
    }
    return "basic_auth_users: the bcrypt costs differ: an unknown user is checked at cost " + std::to_string(decoy) +
           ", the most common, so these users can be told from unknown ones by how long a 401 takes (" + told +
           "); make every hash at one cost (htpasswd -nBC " + std::to_string(decoy) + " USER)";
}

BasicAuth::BasicAuth(Users users, Hasher hasher)
    : users_(std::move(users)),
      hasher_(hasher ? std::move(hasher) : Hasher(&bcryptMatches)),
      decoy_(decoyHashOf(users_)) {}

void BasicAuth::keepRememberedFrom(const BasicAuth& previous) {
    if (&previous == this)
        return;
    std::map<std::string, Passed> kept;
    {
        const std::lock_guard lock(previous.mutex_);
        for (const auto& [key, passed] : previous.passed_) {
            const auto found = users_.find(passed.user);
            if (found != users_.end() && found->second == passed.hash)
                kept.emplace(key, passed);
        }
    }
    const std::lock_guard lock(mutex_);
    passed_.merge(kept);
}

namespace {

struct Credentials {
    std::string user, password;
};

// "Basic base64(user:password)", the scheme in any case.
std::optional<Credentials> credentials(const char* authorization) {
    if (!authorization)
        return std::nullopt;
    std::string_view header(authorization);
    constexpr std::string_view scheme = "Basic ";
    if (header.size() <= scheme.size() || !std::equal(scheme.begin(), scheme.end(), header.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    header.remove_prefix(scheme.size());
    while (!header.empty() && header.front() == ' ')
        header.remove_prefix(1);
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        QByteArray(header.data(), qsizetype(header.size())), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const std::string text = decoded.decoded.toStdString();
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return Credentials{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

bool BasicAuth::remembered(const char* authorization) {
    const std::optional<Credentials> c = credentials(authorization);
    if (!c)
        return false;
    const auto found = users_.find(c->user);
    if (found == users_.end())
        return false;
    const std::string key = digest(c->user, found->second, c->password);
    const std::lock_guard lock(mutex_);
    return passed_.count(key) > 0;
}

bool BasicAuth::allows(const char* authorization) {
    if (users_.empty())
        return true;
    const std::optional<Credentials> c = credentials(authorization);
    if (!c)
        return false;
    const auto found = users_.find(c->user);
    if (found == users_.end()) {
        hasher_(decoy_, c->password);
        return false;
    }
    const std::string key = digest(c->user, found->second, c->password);
    {
        const std::lock_guard lock(mutex_);
        if (passed_.count(key))
            return true;
    }
    if (!hasher_(found->second, c->password))
        return false;
    const std::lock_guard lock(mutex_);
    if (passed_.size() >= CacheSize)
        passed_.clear();
    passed_.emplace(key, Passed{c->user, found->second});
    return true;
}

}  // namespace talvex::exporter
