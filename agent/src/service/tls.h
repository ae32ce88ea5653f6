#pragma once
// The process-wide TLS client configuration shared by the agent's HTTP client
// and every WebSocket connection over wss.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace telvoro {

// The PEM text of the web-PKI root certificates compiled into the binary.
std::string_view compiled_in_trust_anchors();

// A client context: TLS 1.2 and 1.3 only, the peer verified against the
// compiled-in anchors, never the system's trust store, no client certificate.
// Read-only once built; the non-const pointer is what TLS streams take.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

struct TlsOptions {
    // A PEM file whose certificates are trusted besides the compiled-in ones
    // (local test backends only).
    std::optional<std::string> extra_ca_file;
};

// TELVORO_AGENT_TEST_CA_FILE, honoured only when TELVORO_AGENT_ALLOW_INSECURE_URLS,
// trimmed, is "1"; otherwise ignored.
TlsOptions tls_options_from_environment();

// Builds a fresh configuration. Fails when an anchor file cannot be read or
// holds no certificate.
Result<TlsConfig> build_tls_config(const TlsOptions& options);

// The process's configuration, built on first use from the environment and
// kept (with its error, if building failed) until the process ends.
Result<TlsConfig> bridge_tls_config();

// Prepares one connection for `host`: SNI and the certificate's host check for a
// DNS name, the address check (no SNI) for an IP literal. Fails with
// "invalid server name" for anything else.
Status prepare_tls_client(SSL* ssl, std::string_view host);

// A DNS name a certificate can be checked against (one trailing dot allowed).
bool is_valid_dns_name(std::string_view name);

}  // namespace telvoro
