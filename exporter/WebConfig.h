#pragma once

// The exporter's --web.config.file, in the format of Prometheus's
// exporter-toolkit: TLS for the listener and the users of basic auth.

#include <cstddef>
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

struct WebConfig {
    std::optional<TlsServerConfig> tls;                       // nullopt: plain HTTP
    std::map<std::string, std::string, std::less<>> users;    // name -> bcrypt hash; empty: no auth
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
// basic_auth_users, is plain HTTP without auth. Throws WebConfigError.
WebConfig loadWebConfig(const std::string& path);

// The same from text: `origin` names it in the errors, `directory`
// resolves relative file names.
WebConfig parseWebConfig(const std::string& text, const std::string& origin, const std::string& directory);

// Whether `password` matches the bcrypt `hash` ($2a$, $2b$ or $2y$),
// by libcrypt's crypt_r and a comparison in constant time. False for a
// hash crypt_r does not take and for a password holding a NUL byte.
bool bcryptMatches(const std::string& hash, std::string_view password);

// The users' check of basic auth, safe from many threads. Knowing that
// bcrypt costs milliseconds by design, it remembers the last successful
// credentials (as digests, never the passwords), as the toolkit does, so
// that a scrape every few seconds does not pay the hash each time; an
// unknown user costs a hash too, so that timing does not tell users apart.
class BasicAuth {
public:
    explicit BasicAuth(std::map<std::string, std::string, std::less<>> users);
    // Whether a request's Authorization header ("Basic base64(user:password)",
    // nullptr when absent) names a user with its password. Without users
    // every request passes.
    bool allows(const char* authorization);
    // Whether the credentials passed lately, so that allows() would say
    // yes without a hash: cheap enough for an event loop.
    bool remembered(const char* authorization);
    bool enabled() const { return !users_.empty(); }

private:
    static constexpr std::size_t CacheSize = 64;
    const std::map<std::string, std::string, std::less<>> users_;
    std::mutex mutex_;
    std::set<std::string> passed_;  // SHA-256 of user, hash and password
};

// The WWW-Authenticate header a 401 carries.
inline constexpr const char* BasicAuthChallenge = "Basic realm=\"talvex28-exporter\", charset=\"UTF-8\"";

}  // namespace talvex::exporter
