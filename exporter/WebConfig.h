#pragma once

// The exporter's --web.config.file, in the format of Prometheus's
// exporter-toolkit: TLS for the listener and the users of basic auth.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvex::exporter {

// client_auth_type, as the toolkit names it.
enum class ClientAuth {
    NoClientCert,                // no certificate asked for
    RequestClientCert,           // asked for, not needed, not verified
    RequireAnyClientCert,        // needed, not verified ("RequireClientCert" too)
    VerifyClientCertIfGiven,     // not needed, verified against client_ca_file when given
    RequireAndVerifyClientCert,  // needed and verified against client_ca_file
};

enum class TlsVersion { Tls10, Tls11, Tls12, Tls13 };

struct TlsServerConfig {
    // The files as named, resolved against the web config's folder, and
    // their contents as read at load, so that a reload swaps them whole.
    std::string certFile, keyFile, clientCaFile;  // clientCaFile empty: none
    std::string certPem, keyPem, clientCaPem;
    ClientAuth clientAuth = ClientAuth::NoClientCert;
    TlsVersion minVersion = TlsVersion::Tls12;
    TlsVersion maxVersion = TlsVersion::Tls13;
};

using Users = std::map<std::string, std::string, std::less<>>;  // name -> bcrypt hash

struct WebConfig {
    std::optional<TlsServerConfig> tls;  // nullopt: plain HTTP
    Users users;                         // empty: no auth
};

// What stops the start (or a reload): names the file, the field and, where
// the YAML has one, the line ("web config web.yml: tls_server_config.min_version
// (line 4): 'TLS14' is not TLS10, TLS11, TLS12 or TLS13").
class WebConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the web config at `path` and the files it names (relative names
// from the config's own folder, as the toolkit takes them), and checks it
// as the toolkit does: unknown or repeated fields, wrong types, missing
// cert_file or key_file, an unknown client_auth_type or TLS version, a
// client_ca_file without a client_auth_type that asks for certificates, a
// verifying client_auth_type without client_ca_file, and users whose hash
// is no bcrypt hash are errors; so are the toolkit's fields this exporter
// does not serve (cipher_suites, client_allowed_sans, ...), rather than
// being ignored. An empty file, or one without tls_server_config and
// basic_auth_users, is plain HTTP without auth. The config and each file it
// names must be a regular file of at most MaxWebConfigFileSize bytes, opened
// without blocking: a FIFO, a device (/dev/zero) or a folder is an error,
// never a read that waits or grows without end. Throws WebConfigError.
WebConfig loadWebConfig(const std::string& path);

inline constexpr std::size_t MaxWebConfigFileSize = 1024 * 1024;

// The same from text: `origin` names it in the errors, `directory`
// resolves relative file names.
WebConfig parseWebConfig(const std::string& text, const std::string& origin, const std::string& directory);

// Whether `password` matches the bcrypt `hash` ($2a$, $2b$ or $2y$),
// by libcrypt's crypt_r and a comparison in constant time. False for a
// hash crypt_r does not take and for a password holding a NUL byte.
bool bcryptMatches(const std::string& hash, std::string_view password);

// The cost of a bcrypt hash as the web config takes it ("$2y$12$..." 12),
// 0 for anything else.
int bcryptCost(std::string_view hash);

// The cost at which an unknown user's password is hashed: the users' most
// common one, the higher on a tie, so that a 401 for a name nobody has
// takes as long as one for most users. 0 without users.
int decoyCost(const Users& users);

// When the users' costs differ, the warning that says which users an
// unknown name can be told from by how long its 401 takes; empty when
// they agree.
std::string bcryptCostWarning(const Users& users);

// The users' check of basic auth, safe from many threads. Knowing that
// bcrypt costs milliseconds by design, it remembers the last successful
// credentials (as digests, never the passwords), as the toolkit does, so
// that a scrape every few seconds does not pay the hash each time; an
// unknown user costs a hash too, at decoyCost(), so that timing does not
// tell users apart.
class BasicAuth {
public:
    // Whether the password matches the hash; bcryptMatches unless a test
    // watches which hashes are evaluated.
    using Hasher = std::function<bool(const std::string& hash, std::string_view password)>;
    explicit BasicAuth(Users users, Hasher hasher = {});
    // Takes over `previous`'s remembered logins of the users whose hash is
    // the same here, so that a reload does not send every scrape back to
    // the hash; those of a changed or removed user are dropped.
    void keepRememberedFrom(const BasicAuth& previous);
    // Whether a request's Authorization header ("Basic base64(user:password)",
    // nullptr when absent) names a user with its password. Without users
    // every request passes.
    bool allows(const char* authorization);
    // Whether the credentials passed lately, so that allows() would say
    // yes without a hash: cheap enough for an event loop.
    bool remembered(const char* authorization);
    bool enabled() const { return !users_.empty(); }
    // What an unknown user's password is checked against: a hash of
    // decoyCost(users) that no password matches.
    const std::string& decoyHash() const { return decoy_; }

private:
    static constexpr std::size_t CacheSize = 64;
    struct Passed {
        std::string user, hash;
    };
    const Users users_;
    const Hasher hasher_;
    const std::string decoy_;
    mutable std::mutex mutex_;
    std::map<std::string, Passed> passed_;  // by SHA-256 of user, hash and password
};

// The WWW-Authenticate header a 401 carries.
inline constexpr const char* BasicAuthChallenge = "Basic realm=\"talvex28-exporter\", charset=\"UTF-8\"";

}  // namespace talvex::exporter
