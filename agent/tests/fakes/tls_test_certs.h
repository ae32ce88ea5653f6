/*
 * The first call of test_pki builds everything, and later calls share it: make_pki signs two
 * server certificates with a self-signed authority, and the static PkiHolder removes the folder
 * when the process ends normally. Only the authority's certificate goes to disk; the keys and the
 * server certificates stay in memory as OpenSSL objects. When check throws, the exception leaves
 * that first call and the next call starts over.
 */
#pragma once
// A throw-away certificate authority and server certificates, made once per
// test process and written as PEM files into a temporary folder.

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace telvoro::testing {

struct TestCredential {
    // Both pointers carry OpenSSL's own free function as deleter, so copies of a credential share
    // one object and the last copy frees it.
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
};

struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path ca_file;  // the authority's certificate, PEM
    TestCredential ca;
    TestCredential localhost;  // DNS:localhost, IP:127.0.0.1
    TestCredential elsewhere;  // DNS:elsewhere.test only
};

namespace detail {

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No configuration database stands behind the context, so `value` has to be written out in
    // full and cannot name a section.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate for `common_name`; self-signed when `issuer` is null.
inline TestCredential make_credential(const char* common_name, const TestCredential* issuer,
                                      const char* alt_names, long serial) {
    TestCredential out;
    out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(out.key != nullptr, "key");
    out.cert.reset(X509_new(), X509_free);
    X509* cert = out.cert.get();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, out.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer->cert.get() : cert;
    // The subject has to be filled in before this, since a self-signed certificate copies its own
    // name here.
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // The hash is taken from the public key, so the key must already be set. The authority needs
    // this identifier too: "keyid" below copies it from the signer into each server certificate.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_authority_key_identifier, "keyid");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, signer, NID_subject_alt_name, alt_names);
    }
    EVP_PKEY* signing_key = issuer ? issuer->key.get() : out.key.get();
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign gives the signature's length, or 0 on failure.
    check(X509_sign(cert, signing_key, EVP_sha256()) > 0, "sign");
    return out;
}

inline std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

inline TestPki make_pki() {
    TestPki pki;
    pki.ca = make_credential("Throw-away Test CA", nullptr, nullptr, 1);
    pki.localhost = make_credential("localhost", &pki.ca, "DNS:localhost,IP:127.0.0.1", 2);
    pki.elsewhere = make_credential("elsewhere.test", &pki.ca, "DNS:elsewhere.test", 3);
    // The process id keeps test programs running side by side out of each other's folder.
    pki.dir = std::filesystem::temp_directory_path() /
              ("tls-test-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(pki.dir);
    pki.ca_file = pki.dir / "ca.pem";
    std::ofstream(pki.ca_file) << pem_of(pki.ca.cert.get());
    return pki;
}

struct PkiHolder {
    TestPki pki = make_pki();
    ~PkiHolder() {
        std::error_code ignored;
        std::filesystem::remove_all(pki.dir, ignored);
    }
};

}  // namespace detail

inline const TestPki& test_pki() {
    static detail::PkiHolder holder;
    return holder.pki;
}

}  // namespace telvoro::testing
