#include "exporter/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace talvex::exporter {

namespace {

int protocol(TlsVersion v) {
    switch (v) {
    case TlsVersion::Tls10: return TLS1_VERSION;
    case TlsVersion::Tls11: return TLS1_1_VERSION;
    case TlsVersion::Tls12: return TLS1_2_VERSION;
    case TlsVersion::Tls13: return TLS1_3_VERSION;
    }
    return TLS1_2_VERSION;
}

// OpenSSL's reason, without its codes ("key values mismatch").
std::string reason(const ErrorCode& ec) {
    std::string text = ec.message();
    return text.empty() ? "refused by OpenSSL" : text;
}

}  // namespace

std::shared_ptr<ssl::context> makeTlsContext(const TlsServerConfig& tls, const std::string& origin) {
    auto fail = [&](const std::string& field, const std::string& what) {
        ERR_clear_error();
        throw WebConfigError("web config " + origin + ": tls_server_config." + field + ": " + what);
    };
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                     ssl::context::single_dh_use);
    if (SSL_CTX_set_min_proto_version(native, protocol(tls.minVersion)) != 1 ||
        SSL_CTX_set_max_proto_version(native, protocol(tls.maxVersion)) != 1)
        fail("min_version", "OpenSSL does not offer these TLS versions");
    ErrorCode ec;
    ctx->use_certificate_chain(asio::buffer(tls.certPem), ec);
    if (ec)
        fail("cert_file", tls.certFile + ": " + reason(ec));
    ctx->use_private_key(asio::buffer(tls.keyPem), ssl::context::pem, ec);
    if (ec)
        fail("key_file", tls.keyFile + ": " + reason(ec));
    if (SSL_CTX_check_private_key(native) != 1)
        fail("key_file", tls.keyFile + ": key values mismatch with " + tls.certFile);

    if (!tls.clientCaPem.empty()) {
        ctx->add_certificate_authority(asio::buffer(tls.clientCaPem), ec);
        if (ec)
            fail("client_ca_file", tls.clientCaFile + ": " + reason(ec));
    }
    switch (tls.clientAuth) {
    case ClientAuth::NoClientCert:
        ctx->set_verify_mode(ssl::verify_none);
        break;
    case ClientAuth::RequestClientCert:
    case ClientAuth::RequireAnyClientCert:
        // Asked for and kept, whoever signed it: the verdict is always yes.
        ctx->set_verify_mode(tls.clientAuth == ClientAuth::RequireAnyClientCert
                                 ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                                 : ssl::verify_peer);
        ctx->set_verify_callback([](bool, ssl::verify_context&) { return true; });
        break;
    case ClientAuth::VerifyClientCertIfGiven:
        ctx->set_verify_mode(ssl::verify_peer);
        break;
    case ClientAuth::RequireAndVerifyClientCert:
        ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        break;
    }
    return ctx;
}

}  // namespace talvex::exporter
