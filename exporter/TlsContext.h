#pragma once

// The OpenSSL side of a web config's tls_server_config.

#include "exporter/Asio.h"
#include "exporter/WebConfig.h"

#include <memory>
#include <string>

namespace talvex::exporter {

// A server context for `tls`: its certificate chain and key (which must
// match), its TLS versions, and the client certificates client_auth_type
// asks for, verified against client_ca_file where it says so. Throws
// WebConfigError naming `origin` (the web config's file) and the field
// whose file OpenSSL refused ("tls_server_config.key_file: KEY: key values
// mismatch").
std::shared_ptr<ssl::context> makeTlsContext(const TlsServerConfig& tls, const std::string& origin);

}  // namespace talvex::exporter
