// The desktop host's admission bound into the router of the main port, served
// by the host thread over loopback: the app pushes its identity, then its own
// account, a listed user, a stranger and a ticket holder call a session route.

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/host_binding.h"
#include "base/crypto.h"
#include "fakes/host_server_harness.h"
#include "fakes/wait_until.h"
#include "host/host_context.h"
#include "host/routes/router.h"
#include "machost/account_server_fixture.h"
#include "machost/admission.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;
using testing::agent_ticket;
using testing::sign_in_token;

class DesktopBinding : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server_.port(), 0);
        state_ = machost::new_account_checker(dir_ / "support", server_.settings());
        state_->clock = clock_;
        const std::int64_t now = clock_->now_unix();
        app_ = sign_in_token("user-a", now + 3600);
        listed_ = sign_in_token("user-c", now + 3600);
        other_ = sign_in_token("user-b", now + 3600);
        server_.scenario({{"users", {{app_, "user-a"}, {listed_, "user-c"}, {other_, "user-b"}}},
                          {"reach", {{listed_, {{"dev-1", true}}}}},
                          {"tickets",
                           {{sha256_hex(agent_ticket('t')),
                             {{"device", "dev-1"}, {"json", {{"ok", true}, {"access", "read"}}}}}}}});

        RouterSetup setup;
        setup.neighbours.route_session_request = [this](const SessionRouteCall& call, HostContext&) {
            std::lock_guard lock(mutex_);
            reached_ = call.account_id.value_or("-") + " " + std::to_string(static_cast<int>(call.access));
            return JsonAnswer{200, Json{{"route", "session"}}};
        };
        context_ = new_desktop_host_context(state_, dir_ / "home", std::move(setup));
        auto handle = start_host_thread(context_, testing::quick_host_settings("127.0.0.1", dir_ / "home"));
        ASSERT_TRUE(handle) << handle.error().message;
        handle->set_duty(HostDuty::On);
        ASSERT_TRUE(testing::wait_until([&] { return handle->status().listening; }));
        port_ = handle->status().port;
        context_->listener_port = port_;
        host_.emplace(std::move(*handle));
    }

    // The status line's code and the body.
    std::pair<int, std::string> ask(const std::string& method, const std::string& path, const std::string& credential,
                                    const std::string& body = {}) {
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nx-telvoro-account: " + credential + "\r\n";
        if (method == "POST") text += "Content-Type: application/json\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        testing::LoopbackClient client(port_);
        client.send(text);
        // Admitting one caller may take two account server calls of up to
        // 8 s each; a loaded machine can take that long with a right answer.
        const std::string raw = client.read_to_end(60s).value_or("");
        const auto split = raw.find("\r\n\r\n");
        const int status = raw.starts_with("HTTP/1.1 ") ? std::atoi(raw.c_str() + 9) : 0;
        return {status, split == std::string::npos ? "" : raw.substr(split + 4)};
    }

    std::string reached() {
        std::lock_guard lock(mutex_);
        return std::exchange(reached_, "<none>");
    }

    testing::TempDir dir_{"desktop-binding"};
    testing::FakeAccountServer server_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(real_clock().now_unix());
    std::shared_ptr<machost::DesktopHostState> state_;
    std::shared_ptr<HostContext> context_;
    std::optional<HostHandle> host_;
    std::uint16_t port_ = 0;
    std::string app_, listed_, other_;
    std::mutex mutex_;
    std::string reached_ = "<none>";
};

TEST_F(DesktopBinding, CallersAreAdmittedForTheAccountTheAppPushed) {
    // Before the app signed in, no caller gets through.
    EXPECT_EQ(ask("GET", "/agent/devices/local/sessions", app_).first, 403);
    EXPECT_EQ(reached(), "<none>");

    const auto pushed = ask("POST", "/agent/host/identity", app_, R"({"device_id":"dev-1"})");
    EXPECT_EQ(pushed, (std::pair<int, std::string>{200, R"({"ok":true})"}));

    // The gate cached the early refusal for a second.
    EXPECT_EQ(ask("GET", "/agent/devices/local/sessions", app_).first, 403);
    clock_->advance(1100ms);
    EXPECT_EQ(ask("GET", "/agent/devices/local/sessions", app_).first, 200);
    EXPECT_EQ(reached(), "user-a 2");  // owner

    EXPECT_EQ(ask("GET", "/agent/devices/local/sessions", agent_ticket('t')).first, 200);
    EXPECT_EQ(reached(), "user-a 0");  // read only, as the served account

    EXPECT_EQ(ask("POST", "/agent/devices/local/sessions", agent_ticket('t'), "{}"),
              (std::pair<int, std::string>{403, R"({"error":"AGENT-READ-ONLY"})"}));
    EXPECT_EQ(ask("GET", "/agent/devices/local/sessions", other_).first, 403);
    EXPECT_EQ(reached(), "<none>");
    EXPECT_FALSE(state_->another_account);

    // Another account pushing its identity ends the host.
    EXPECT_EQ(ask("POST", "/agent/host/identity", other_, R"({"device_id":"dev-2"})"),
              (std::pair<int, std::string>{403, R"({"error":"AGENT-ACCOUNT-MISMATCH"})"}));
    EXPECT_TRUE(testing::wait_until([this] { return state_->another_account.load(); }));
}

}  // namespace
}  // namespace telvoro
