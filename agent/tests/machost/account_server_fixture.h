#pragma once
// The account server stand-in (fake_account_server.py) on a loopback port,
// reached by the real curl: its scenario is written by the test, and what it
// received is read back from its log.

#include <csignal>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "fakes/fake_service_process.h"
#include "fakes/temp_dir.h"
#include "machost/account_server.h"
#include "platform/process.h"

namespace telvoro::testing {

inline constexpr const char* kAnonKey = "anon-key-for-tests";

class FakeAccountServer {
public:
    FakeAccountServer() {
        put(dir_ / "scenario.json", "{}");
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {std::string(TELVORO_TEST_FAKES_DIR) + "/fake_account_server.py", "--anon-key", kAnonKey,
                        "--scenario", (dir_ / "scenario.json").string(), "--log", (dir_ / "requests.jsonl").string()};
        options.in = StreamPipe{};  // the stand-in ends with its standard input, should the test die
        options.out = StreamPipe{};
        auto child = spawn_process(options);
        if (!child) throw std::runtime_error(child.error().message);
        child_.emplace(std::move(*child));
        port_ = read_port_line(child_->stdout_fd());
        // curl must reach the loopback port itself, never a proxy.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
    }
    ~FakeAccountServer() {
        if (child_) (void)child_->stop(SIGTERM, std::chrono::seconds(5));
    }
    FakeAccountServer(const FakeAccountServer&) = delete;
    FakeAccountServer& operator=(const FakeAccountServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] machost::AccountSettings settings() const { return {url(), kAnonKey}; }

    // Replaced whole through a rename, so the stand-in never reads half of it.
    void scenario(const Json& value) {
        put(dir_ / "scenario.tmp", value.dump());
        std::filesystem::rename(dir_ / "scenario.tmp", dir_ / "scenario.json");
    }

    [[nodiscard]] std::vector<Json> requests() const {
        std::vector<Json> out;
        const std::string text = slurp(dir_ / "requests.jsonl");
        for (std::string_view line : split(text, '\n')) {
            if (auto parsed = parse_json(line)) out.push_back(std::move(*parsed));
        }
        return out;
    }

private:
    TempDir dir_{"account-server"};
    std::optional<Child> child_;
    int port_ = 0;
};

// A sign-in token of three parts whose payload carries `exp`.
inline std::string sign_in_token(const std::string& subject, const Json& exp) {
    const Json payload{{"sub", subject}, {"exp", exp}};
    return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(payload.dump()) + ".c2lnbmF0dXJl";
}

// An agent ticket of the service's form: the prefix and 43 characters.
inline std::string agent_ticket(char fill) { return "tvat_" + std::string(43, fill); }

}  // namespace telvoro::testing
