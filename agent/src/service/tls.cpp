/*
 * Builds the process's TLS client context and prepares single connections made with it.
 * bridge_tls_config reads the options from the environment once, and build_tls_config fills a
 * certificate store from the compiled-in anchors and an optional extra file, then hands it to the
 * context. Checking a peer takes two halves: the context verifies the certificate chain, while
 * prepare_tls_client sets the expected name or address on each SSL object. It therefore has to run
 * before the handshake.
 */
#include "service/tls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "core/config.h"
#include "service/url.h"

namespace telvoro {

namespace {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Certificates = std::vector<X509Ptr>;

// Every certificate in a PEM stream; other blocks are skipped.
Certificates read_certificates(BIO* bio) {
    // A null result ends the loop, at the end of the stream or at a certificate that does not
    // parse; those read before it are kept.
    Certificates out;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(cert);
    ERR_clear_error();  // the end of the stream leaves a "no start line" error behind
    return out;
}

// The compiled-in anchors, parsed once for the whole process.
const Certificates& compiled_in_certificates() {
    // A function-local static is initialised once even when several threads arrive together, and
    // later calls reuse the parsed list.
    static const Certificates certs = [] {
        std::string_view pem = compiled_in_trust_anchors();
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return bio ? read_certificates(bio.get()) : Certificates{};
    }();
    return certs;
}

Result<Certificates> read_certificate_file(const std::string& path) {
    auto pem = read_file(path);
    if (!pem) {
        return fail(fmt::format("TELVORO_AGENT_TEST_CA_FILE {}: {}", path, io_error_words(pem.error().sys_errno)));
    }
    // The memory BIO reads the text in place without copying it, so pem has to outlive bio.
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    Certificates certs = bio ? read_certificates(bio.get()) : Certificates{};
    if (certs.empty()) {
        return fail(fmt::format("TELVORO_AGENT_TEST_CA_FILE {}: no certificate", path));
    }
    return certs;
}

// The returned store belongs to the caller, which must hand it to a context or free it. It is
// created after the other checks, so their early returns have nothing to release.
Result<X509_STORE*> build_store(const TlsOptions& options) {
    const Certificates& anchors = compiled_in_certificates();
    if (anchors.empty()) return fail("no compiled-in trust anchors");
    Certificates extra;
    if (options.extra_ca_file) {
        auto read = read_certificate_file(*options.extra_ca_file);
        if (!read) return std::unexpected(read.error());
        extra = std::move(*read);
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return fail("out of memory");
    // The store takes its own reference to each certificate, so the shared anchors stay usable and
    // extra may be destroyed on return.
    for (const X509Ptr& cert : anchors) X509_STORE_add_cert(store, cert.get());
    for (const X509Ptr& cert : extra) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // a certificate already present is not a failure
    return store;
}

}  // namespace

TlsOptions tls_options_from_environment() {
    TlsOptions options;
    const char* file = std::getenv("TELVORO_AGENT_TEST_CA_FILE");
    const char* insecure = std::getenv(std::string(kAllowInsecureUrlsEnv).c_str());
    bool allowed = insecure_urls_allowed(insecure ? std::optional<std::string_view>(insecure) : std::nullopt);
    // An empty variable counts as unset.
    if (file != nullptr && *file != '\0' && allowed) options.extra_ca_file = file;
    return options;
}

Result<TlsConfig> build_tls_config(const TlsOptions& options) {
    auto store = build_store(options);
    if (!store) return std::unexpected(store.error());
    try {
        auto config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        SSL_CTX* ctx = config->native_handle();
        SSL_CTX_set_cert_store(ctx, *store);  // the context owns the store from here
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
            // Returning here destroys config, and the store goes with it.
            return fail("cannot limit the protocol versions");
        }
        // An OpenSSL client does not verify its peer by default; with this flag a chain that fails
        // verification ends the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        return config;
    } catch (const std::exception& e) {
        // When creating the context throws, the store has no owner yet and is freed here. Code
        // that can throw must not be added after SSL_CTX_set_cert_store, or the store would be
        // freed twice.
        X509_STORE_free(*store);
        return fail(e.what());
    }
}

Result<TlsConfig> bridge_tls_config() {
    static std::once_flag once;
    // The placeholder error is overwritten inside call_once, and concurrent first callers wait for
    // that. Later changes to the environment have no effect, and callers share one context through
    // the copied pointer.
    static Result<TlsConfig> config = fail("not built");
    std::call_once(once, [] { config = build_tls_config(tls_options_from_environment()); });
    return config;
}

bool is_valid_dns_name(std::string_view name) {
    // One trailing dot is dropped before the length check: "a." passes as "a", while "a.." leaves
    // "a." and fails on its empty last label.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last_label;
    while (!name.empty()) {
        auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
            if (!ok) return false;
        }
        last_label = label;
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
        if (name.empty()) return false;  // an empty label inside the name
    }
    // An all-numeric last label would make "1.2.3" look like a name.
    return !std::ranges::all_of(last_label, [](char c) { return c >= '0' && c <= '9'; });
}

Status prepare_tls_client(SSL* ssl, std::string_view host) {
    // The OpenSSL setters need a terminated string, which a string_view does not promise.
    std::string name(host);
    if (is_ip_literal(name)) {
        // Addresses are checked against the certificate's IP entries and never sent as SNI.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
            // The error queue belongs to the thread; an entry left behind could be taken for the
            // cause of a later TLS failure.
            ERR_clear_error();
            return fail("invalid server name");
        }
        return {};
    }
    if (!is_valid_dns_name(name)) return fail("invalid server name");
    if (name.ends_with('.')) name.pop_back();
    // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Both calls are needed: the first sends the name as SNI, the second sets the name the
    // certificate is checked against.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
        ERR_clear_error();
        return fail("invalid server name");
    }
    return {};
}

}  // namespace telvoro
