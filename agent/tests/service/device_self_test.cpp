// device_self requests through the real curl, against the stand-in service over
// HTTPS on loopback with a throw-away CA.

#include "service/device_self.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "service/signing.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kUserId = "a1b2c3d4-e5f6-4789-8abc-def012345678";
constexpr const char* kApiKey = "test-api-key";

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run_or_fail(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Reads the stand-in's "PORT <n>" line.
int read_port(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 64) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line.starts_with("PORT ") ? std::atoi(line.c_str() + 5) : 0;
}

class DeviceSelf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "device-self-test-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        const std::string d = dir_.string();
        run_or_fail("cd " + d +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout ca.key -out ca.pem -days 1 -subj '/CN=throw-away test CA'"
                    " -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
                    " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n'"
                    " > server.ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                    " -CAcreateserial -out server.pem -days 1 -extfile server.ext");
        key_.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
        ASSERT_TRUE(key_);
        FILE* f = std::fopen((dir_ / "device_pub.pem").c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_PUBKEY(f, key_.get());
        std::fclose(f);
        write_file(dir_ / "scenario.json", "{}");

        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {std::string(TELVORO_TEST_FAKES_DIR) + "/fake_service.py",
                        "--cert", d + "/server.pem", "--key", d + "/server.key",
                        "--public-key", d + "/device_pub.pem", "--api-key", kApiKey,
                        "--device-id", kDeviceId, "--user-id", kUserId,
                        "--scenario", d + "/scenario.json", "--log", d + "/requests.jsonl"};
        options.out = StreamPipe{};
        auto child = spawn_process(options);
        ASSERT_TRUE(child) << child.error().message;
        fake_.emplace(std::move(*child));
        port_ = read_port(fake_->stdout_fd());
        ASSERT_GT(port_, 0) << "the stand-in service did not start";

        // curl trusts the test CA through its own variable; no proxy for loopback.
        ::setenv("CURL_CA_BUNDLE", (dir_ / "ca.pem").c_str(), 1);
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
    }

    static void TearDownTestSuite() {
        if (fake_) {
            (void)fake_->stop(SIGTERM, std::chrono::seconds(5));
            fake_.reset();
        }
        fs::remove_all(dir_);
    }

    void SetUp() override {
        if (port_ <= 0) GTEST_SKIP() << "no stand-in service";
        write_file(dir_ / "requests.jsonl", "");
    }

    static DeviceContext context() {
        DeviceContext ctx;
        ctx.signer = {.private_key = key_, .device_id = kDeviceId, .agent_version = "1.2.54"};
        ctx.device_self_url = "https://127.0.0.1:" + std::to_string(port_) + "/api/device_self";
        ctx.api_key = kApiKey;
        ctx.device_id = kDeviceId;
        ctx.user_id = kUserId;
        return ctx;
    }

    static void answer_with(int status, const std::string& body) {
        Json scenario = {{"*", {{"status", status}, {"body", body}}}};
        write_file(dir_ / "scenario.json", scenario.dump());
    }

    // The requests the stand-in received, one JSON object each.
    static std::vector<Json> received() {
        std::vector<Json> out;
        std::istringstream lines(read_file(dir_ / "requests.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            if (auto parsed = parse_json(line)) out.push_back(std::move(*parsed));
        }
        return out;
    }

    static inline fs::path dir_;
    static inline RsaPrivateKey key_;
    static inline std::optional<Child> fake_;
    static inline int port_ = 0;
};

TEST_F(DeviceSelf, SignedBodyArrivesIntactAndTheJsonAnswerComesBack) {
    answer_with(200, R"({"agent":{"channel":"owner"},"note":"a\nb"})");
    const Json body = {{"action", "status"},
                       {"text", "quote \" backslash \\ tab \t lf \n cr \r é"},
                       {"deviceid", kDeviceId}};
    auto answer = post_device_self(context(), body);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json::parse(R"({"agent":{"channel":"owner"},"note":"a\nb"})"));

    const auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["problems"], Json::array()) << requests[0].dump();
    EXPECT_EQ(requests[0]["body"], to_wire_json(body));
    EXPECT_EQ(requests[0]["headers"]["Authorization"], std::string("Bearer ") + kApiKey);
}

TEST_F(DeviceSelf, StatusOutside2xxAndBodiesThatAreNotJsonFail) {
    struct Case {
        int status;
        std::string body, error;
    };
    const Case cases[] = {
        {403, R"({"error":"forbidden"})", "device_self 403"},
        {500, "", "device_self 500"},
        {300, "{}", "device_self 300"},
        {204, "", "device_self: not JSON"},
        {200, "<html>oops</html>", "device_self: not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        answer_with(c.status, c.body);
        auto answer = post_device_self(context(), Json{{"action", "gate"}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.error);
    }
}

TEST_F(DeviceSelf, AnswerBodyKeepsItsOwnFinalLineFeedAndHeadersArriveIntact) {
    answer_with(200, "{}\n");
    const std::string body_text = R"({"action":"x"})";
    HeaderList headers = device_self_headers(context(), body_text, unix_seconds_now());
    headers.emplace_back("X-Note", "quote \" backslash \\ tab\tend");
    auto answer = curl_post_json(context().device_self_url, headers, body_text);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}\n");
    const auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["X-Note"], "quote \" backslash \\ tab\tend");
    EXPECT_EQ(requests[0]["problems"], Json::array());
}

TEST_F(DeviceSelf, CurlThatCannotRunOrFails) {
    auto missing = post_device_self(context(), Json{{"action", "gate"}},
                                    curl_runner_at("/nonexistent/curl"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "curl: entity not found");

    const fs::path fake = dir_ / "failing-curl";
    write_file(fake, "#!/bin/sh\ncat >/dev/null\necho 'curl: (7) Failed to connect' >&2\nexit 7\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto failed = post_device_self(context(), Json{{"action", "gate"}}, curl_runner_at(fake.string()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "curl exit 7: curl: (7) Failed to connect");

    // An https answer from a server curl does not trust is a failed run, not an answer.
    DeviceContext elsewhere = context();
    ::unsetenv("CURL_CA_BUNDLE");
    auto untrusted = post_device_self(elsewhere, Json{{"action", "gate"}});
    ::setenv("CURL_CA_BUNDLE", (dir_ / "ca.pem").c_str(), 1);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message.starts_with("curl exit 60: ")) << untrusted.error().message;
    EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace telvoro
