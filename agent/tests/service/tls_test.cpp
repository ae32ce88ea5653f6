#include "service/tls.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "fakes/http_test_server.h"
#include "fakes/tls_test_certs.h"
#include "service/http_client.h"

namespace telvoro {
namespace tls_test {

using namespace std::chrono_literals;
using testing::server_tls;
using testing::test_pki;
using testing::TestServer;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Sets (or, with null, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string get(const std::string& url, TlsConfig tls) {
    auto answer = http_get_blocking(5s, url, {}, std::move(tls));
    return answer ? fmt::format("{} {}", answer->status, answer->body) : answer.error().message;
}

TlsConfig config_trusting_test_ca() {
    auto config = build_tls_config({.extra_ca_file = test_pki().ca_file.string()});
    EXPECT_TRUE(config) << config.error().message;
    return config.value_or(nullptr);
}

TEST(TlsConfig, TrustsExactlyTheCompiledInAnchors) {
    std::string_view pem = compiled_in_trust_anchors();
    std::size_t in_bundle = 0;
    for (auto at = pem.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1)) {
        ++in_bundle;
    }
    ASSERT_GT(in_bundle, 0u);
    auto config = build_tls_config({});
    ASSERT_TRUE(config) << config.error().message;
    SSL_CTX* ctx = (*config)->native_handle();
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)))),
              in_bundle);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
}

TEST(TlsConfig, ProcessWideConfigurationIsBuiltOnce) {
    auto first = bridge_tls_config();
    auto second = bridge_tls_config();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
}

TEST(TlsConfig, TestCaFileCountsOnlyWithInsecureUrlsAllowed) {
    const std::string file = test_pki().ca_file.string();
    struct Case {
        const char* insecure;
        const char* ca_file;
        bool honoured;
    };
    const Case cases[] = {
        {"1", file.c_str(), true},  {" 1\n", file.c_str(), true}, {"true", file.c_str(), false},
        {"0", file.c_str(), false}, {nullptr, file.c_str(), false}, {"1", "", false},
        {"1", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("insecure={} file={}", c.insecure ? c.insecure : "(unset)",
                                 c.ca_file ? c.ca_file : "(unset)"));
        ScopedEnv insecure("TELVORO_AGENT_ALLOW_INSECURE_URLS", c.insecure);
        ScopedEnv ca("TELVORO_AGENT_TEST_CA_FILE", c.ca_file);
        EXPECT_EQ(tls_options_from_environment().extra_ca_file.has_value(), c.honoured);
    }
}

TEST(TlsConfig, UnreadableTestCaFileFailsTheBuild) {
    auto missing = build_tls_config({.extra_ca_file = (test_pki().dir / "missing.pem").string()});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("entity not found"), std::string::npos) << missing.error().message;

    auto empty_file = test_pki().dir / "empty.pem";
    std::ofstream(empty_file) << "no certificate here\n";
    auto empty = build_tls_config({.extra_ca_file = empty_file.string()});
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message.find("no certificate"), std::string::npos) << empty.error().message;
}

TEST(TlsHandshake, VerifiesTheChainAndTheServerName) {
    const auto& pki = test_pki();
    TlsConfig trusting = config_trusting_test_ca();
    auto compiled_in_only = build_tls_config({});
    ASSERT_TRUE(compiled_in_only && trusting);
    struct Case {
        const char* name;
        std::shared_ptr<boost::asio::ssl::context> server;
        const char* host;
        TlsConfig client;
        std::string expected;
    };
    const Case cases[] = {
        {"trusted by name", server_tls(pki.localhost), "localhost", trusting, "200 ok"},
        {"trusted by address", server_tls(pki.localhost), "127.0.0.1", trusting, "200 ok"},
        {"TLS 1.2 is enough", server_tls(pki.localhost, TLS1_2_VERSION, TLS1_2_VERSION), "localhost", trusting,
         "200 ok"},
        {"test CA not trusted", server_tls(pki.localhost), "localhost", *compiled_in_only,
         "tls: unable to get local issuer certificate"},
        {"name mismatch", server_tls(pki.elsewhere), "localhost", trusting, "tls: hostname mismatch"},
        {"address mismatch", server_tls(pki.elsewhere), "127.0.0.1", trusting, "tls: IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server({.reply = kOk, .tls = c.server});
        EXPECT_EQ(get(server.url(c.host), c.client), c.expected);
    }
}

TEST(TlsHandshake, RefusesTls11) {
    TestServer server({.reply = kOk, .tls = server_tls(test_pki().localhost, TLS1_VERSION, TLS1_1_VERSION)});
    std::string result = get(server.url("localhost"), config_trusting_test_ca());
    EXPECT_TRUE(result.starts_with("tls: ")) << result;
}

TEST(TlsHandshake, EnvironmentTestCaIsTrustedOnlyWithInsecureUrlsAllowed) {
    ScopedEnv ca("TELVORO_AGENT_TEST_CA_FILE", test_pki().ca_file.string().c_str());
    for (const char* insecure : {"1", "yes"}) {
        SCOPED_TRACE(insecure);
        ScopedEnv allow("TELVORO_AGENT_ALLOW_INSECURE_URLS", insecure);
        auto config = build_tls_config(tls_options_from_environment());
        ASSERT_TRUE(config) << config.error().message;
        TestServer server({.reply = kOk, .tls = server_tls(test_pki().localhost)});
        EXPECT_EQ(get(server.url("localhost"), *config) == "200 ok", std::string(insecure) == "1");
    }
}

TEST(PrepareTlsClient, SendsTheNameOnlyForDnsNames) {
    auto config = build_tls_config({});
    ASSERT_TRUE(config);
    const std::pair<const char*, const char*> cases[] = {
        {"api.example.com", "api.example.com"},
        {"api.example.com.", "api.example.com"},
        {"127.0.0.1", nullptr},
        {"::1", nullptr},
    };
    for (const auto& [host, sni] : cases) {
        SCOPED_TRACE(host);
        SSL* ssl = SSL_new((*config)->native_handle());
        ASSERT_TRUE(prepare_tls_client(ssl, host));
        const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        EXPECT_EQ(sent ? std::string(sent) : "(none)", sni ? sni : "(none)");
        SSL_free(ssl);
    }
    SSL* ssl = SSL_new((*config)->native_handle());
    auto refused = prepare_tls_client(ssl, "bad name");
    SSL_free(ssl);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid server name");
}

TEST(IsValidDnsName, AcceptsNamesAndNothingElse) {
    const std::pair<std::string, bool> cases[] = {
        {"localhost", true},        {"a.b-c.example", true},       {"xn--bcher-kva.example", true},
        {"under_score.test", true}, {"trailing.dot.", true},       {"", false},
        {".", false},               {"a..b", false},               {"-lead.test", false},
        {"trail-.test", false},     {"sp ace.test", false},        {"1.2.3.4", false},
        {"a.123", false},           {std::string(64, 'a'), false}, {std::string(63, 'a') + ".test", true},
        {"two.dots..", false},      {"*.wild.test", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_dns_name(name), valid) << name;
}

}  // namespace tls_test
}  // namespace telvoro
