// Delivery through the real curl against stand-in peers over HTTPS on loopback
// with a throw-away CA: the service's result e-mail function (signed device
// request) and Slack and webhook endpoints.

#include "automation/delivery/delivery.h"

#include <openssl/evp.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/process_context.h"
#include "automation/context.h"
#include "automation/model/secrets.h"
#include "base/json.h"
#include "fakes/fake_service_process.h"
#include "fakes/temp_dir.h"
#include "fakes/test_keys.h"
#include "fakes/wait_until.h"
#include "host/admission/device_gate.h"
#include "platform/process.h"

namespace telvoro {
namespace delivery_peers_test {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kUserId = "a1b2c3d4-e5f6-4789-8abc-def012345678";
constexpr const char* kApiKey = "test-api-key";
constexpr const char* kId = "a-0c0ffe";
constexpr const char* kRun = "r-20240501-0730-1";

class DeliveryPeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_.emplace("delivery-peers");
        dir_ = temp_->path();
        ASSERT_NO_FATAL_FAILURE(testing::make_test_certificates(dir_));
        std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
        ASSERT_TRUE(key);
        fs::create_directories(dir_ / "identity/cloudcerts");
        ASSERT_NO_FATAL_FAILURE(testing::write_key_pem(key.get(), dir_ / "identity/cloudcerts/UserCert.key", false));
        ASSERT_NO_FATAL_FAILURE(testing::write_key_pem(key.get(), dir_ / "device_pub.pem", true));
        put(dir_ / "identity/deviceuuid.txt", std::string(kDeviceId) + "\n");
        put(dir_ / "identity/useruuid.txt", std::string(kUserId) + "\n");
        put(dir_ / "scenario.json", "{}");

        const std::string d = dir_.string();
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {std::string(TELVORO_TEST_FAKES_DIR) + "/delivery_peers.py",
                        "--cert", d + "/server.pem", "--key", d + "/server.key", "--public-key", d + "/device_pub.pem",
                        "--api-key", kApiKey, "--device-id", kDeviceId, "--user-id", kUserId,
                        "--scenario", d + "/scenario.json", "--log", d + "/requests.jsonl"};
        options.out = StreamPipe{};
        auto child = spawn_process(options);
        ASSERT_TRUE(child) << child.error().message;
        child_.emplace(std::move(*child));
        port_ = testing::read_port_line(child_->stdout_fd());
        ASSERT_GT(port_, 0) << "the stand-in did not start";
        ::setenv("CURL_CA_BUNDLE", (dir_ / "ca.pem").c_str(), 1);
        // A proxy from the environment would catch the loopback requests. The CA bundle set just
        // above lets curl accept the throw-away certificate. Both changes last for the rest of the
        // test process.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
    }

    static void TearDownTestSuite() {
        // The process is stopped before its folder goes, since its certificates, scenario and log
        // live there. child_ is empty if the setup ended early.
        if (child_) (void)child_->stop(SIGTERM, std::chrono::seconds(5));
        child_.reset();
        temp_.reset();
    }

    void SetUp() override {
        // port_ stays 0 when the suite setup ends before the port is read, and the tests are then
        // skipped.
        if (port_ <= 0) GTEST_SKIP() << "no stand-in";
        // The log is emptied so that received() counts this test's requests. The scenario is not
        // reset, so a test that depends on a certain answer writes its own.
        put(dir_ / "requests.jsonl", "");
        InstallLayout layout;
        layout.base_dir = home_.path();
        layout.identity_dir = dir_ / "identity";
        layout.properties_file = home_ / "telvoro.properties";
        layout.state_dir = home_ / "state";
        ProcessContextOptions options;
        options.home = home_.path();
        options.layout = layout;
        GateSetup gate;
        gate.checker = [](std::string_view) -> Result<GateAnswer> { return fail("no checker in this test"); };
        context_ = new_process_context(options, std::make_shared<DeviceGate>(std::move(gate))).automation;
        // The file is written after the context is built, so the address and key have to be read
        // at delivery time. That also lets a test change a property later.
        write_properties("");
    }

    // Replaces the whole file, so the address and key are written again each time, with the extra
    // lines after them.
    void write_properties(const std::string& more) {
        put(home_ / "telvoro.properties",
            fmt::format("ostrelinApiUrl=https://127.0.0.1:{}/api\nostrelinPublicAuthKey={}\n{}", port_, kApiKey, more));
    }
    static std::string url(const std::string& path) { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

    // Puts down what a delivery reads: the definition, a finished run without a delivery field,
    // its result page and the secrets. The notifications hold the names of secrets; the addresses
    // themselves are in the secrets.
    void prepare_run(const Json& notifications, const std::map<std::string, std::string>& secrets) {
        put(context_->automations_dir / kId / "automation.json",
            Json{{"id", kId}, {"name", "Oil price"}, {"notifications", notifications}}.dump());
        put(context_->runs_dir / kId / kRun / "run.json",
            Json{{"runId", kRun}, {"status", "done"}, {"endedAt", "2024-05-01T07:31:00Z"}}.dump());
        put(context_->runs_dir / kId / kRun / "result.html", "<p>Preis: 1,55 €</p>");
        ASSERT_TRUE(write_automation_secrets(context_->state_dir, SecretsMap{{kId, secrets}}));
    }

    // Delivery runs on another thread, so this polls run.json until a delivery field appears. A
    // file that does not parse counts as not ready yet. After 20 seconds the check fails and a
    // null value is returned.
    Json delivery_written() {
        const fs::path run_file = context_->runs_dir / kId / kRun / "run.json";
        Json delivery;
        EXPECT_TRUE(testing::wait_until(
            [&] {
                auto record = parse_json(slurp(run_file));
                if (!record || !record->contains("delivery")) return false;
                delivery = (*record)["delivery"];
                return true;
            },
            std::chrono::seconds(20)))
            << slurp(run_file);
        return delivery;
    }

    static std::vector<Json> received() {
        std::vector<Json> out;
        std::istringstream lines(slurp(dir_ / "requests.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            // A line that does not parse, such as one still being written, is left out.
            if (auto parsed = parse_json(line)) out.push_back(std::move(*parsed));
        }
        return out;
    }

    static inline std::optional<TempDir> temp_;
    static inline fs::path dir_;
    static inline std::optional<Child> child_;
    static inline int port_ = 0;
    // Declared before context_, so the fixture lets go of the context first and the folder is
    // removed afterwards.
    TempDir home_{"delivery-peers-home"};
    std::shared_ptr<AutomationContext> context_;
};

TEST_F(DeliveryPeersTest, MailSlackAndWebhookThroughTheirPeers) {
    // The 204 counts as sent. The 302 is recorded as an error and not followed, which the total of
    // three requests confirms.
    put(dir_ / "scenario.json", R"({"/slack": {"status": 204}, "/moved": {"status": 302}})");
    prepare_run(Json{{"email", true}, {"slack", {{"secret", "SLACK_URL"}}}, {"webhook", {{"secret", "HOOK"}}}},
                {{"SLACK_URL", url("/slack")}, {"HOOK", url("/moved")}});
    deliver_run_result(*context_, kId, kRun);
    EXPECT_EQ(delivery_written(), Json({{"email", "sent"}, {"slack", "sent"}, {"webhook", "error: HTTP 302"}}));

    const auto requests = received();
    ASSERT_EQ(requests.size(), 3u);
    // The indexes rely on the channels being served in a fixed order: e-mail, Slack, webhook.
    EXPECT_EQ(requests[0]["path"], "/api/user_send_html_email_from_device");
    EXPECT_EQ(requests[0]["problems"], Json::array());
    // Compared as text, so key order, escaping and the euro sign must match to_wire_json exactly.
    // The Slack and webhook bodies are parsed first, so their layout does not matter.
    EXPECT_EQ(requests[0]["body"],
              to_wire_json(Json{{"deviceid", kDeviceId},
                                {"message", "<p>Preis: 1,55 €</p>"},
                                {"subject", "Automation \"Oil price\" - done"},
                                {"userid", kUserId}}));
    EXPECT_EQ(requests[1]["path"], "/slack");
    EXPECT_EQ(requests[1]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(parse_json(requests[1]["body"].get<std::string>()).value(),
              Json({{"text", "*Oil price* - done\n_Run r-20240501-0730-1 ended 2024-05-01T07:31:00Z_"}}));
    EXPECT_EQ(requests[2]["path"], "/moved");
    EXPECT_EQ(parse_json(requests[2]["body"].get<std::string>()).value()["automationName"], "Oil price");
}

TEST_F(DeliveryPeersTest, MailSwitchedOffOnTheDeviceCallsNoService) {
    // Capital letter and surrounding blanks are deliberate: the value still has to be read as off.
    write_properties("automation.mail.enabled = Off \n");
    prepare_run(Json{{"email", true}}, {});
    deliver_run_result(*context_, kId, kRun);
    EXPECT_EQ(delivery_written(), Json({{"email", "off"}}));
    // Checked after the outcome is on record, so a request made before that would already show.
    EXPECT_TRUE(received().empty());
}

TEST_F(DeliveryPeersTest, ServiceRefusalAndMissingIdentityAreRecorded) {
    put(dir_ / "scenario.json", R"({"/api/user_send_html_email_from_device": {"status": 503}})");
    prepare_run(Json{{"email", true}}, {});
    deliver_run_result(*context_, kId, kRun);
    EXPECT_EQ(delivery_written(), Json({{"email", "error: user_send_html_email_from_device 503"}}));

    // Works on a copy of the layout, so the context keeps its identity, and calls the sending
    // function directly to see its error without a run record.
    InstallLayout no_identity = *context_->layout;
    no_identity.identity_dir = home_ / "nowhere";
    const auto sent = send_result_email(no_identity, "s", "h");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message.starts_with("identity: ")) << sent.error().message;
}

// The context's stop ends notices on their way to peers that never answer:
// the delivery thread is joined within the set's bound, and each channel
// records that it was cut short.
TEST_F(DeliveryPeersTest, AStopEndsNoticesAPeerNeverAnswers) {
    put(dir_ / "scenario.json",
        R"({"/api/user_send_html_email_from_device": {"silent": true}, "/slack": {"silent": true}})");
    prepare_run(Json{{"email", true}, {"slack", {{"secret", "SLACK_URL"}}}}, {{"SLACK_URL", url("/slack")}});
    deliver_run_result(*context_, kId, kRun);
    ASSERT_TRUE(testing::wait_until([] { return !received().empty(); })) << "the e-mail is on its way";

    EXPECT_EQ(context_->threads->stop_and_join(), std::vector<std::string>{});
    // Slack gets the same error although its request was not sent: the e-mail was still waiting
    // when the stop came, and the log ends with that one request.
    EXPECT_EQ(delivery_written(),
              Json({{"email", "error: curl: operation canceled"}, {"slack", "error: curl: operation canceled"}}));
    EXPECT_EQ(received().size(), 1u) << "nothing further was sent after the stop";
}

}  // namespace delivery_peers_test
}  // namespace telvoro
