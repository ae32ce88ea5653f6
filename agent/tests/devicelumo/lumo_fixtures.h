#pragma once
// Shared pieces of the Device Lumo tests: a scripted API transport that
// records what was sent, and a service state over a temporary folder.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devicelumo/service_state.h"
#include "fakes/temp_dir.h"

namespace telvoro::devicelumo::testing {

// Answers each request with the next scripted answer (or a "not reached"
// error when the script is empty) and keeps every request.
struct ScriptedApi {
    std::deque<Result<HttpAnswer>> answers;
    std::vector<HttpRequest> sent;

    void answer(std::uint16_t status, std::string body, std::optional<std::uint32_t> retry_after = std::nullopt) {
        answers.push_back(HttpAnswer{status, std::move(body), retry_after});
    }
    void unreachable(std::string text = "connect: connection refused") {
        answers.push_back(std::unexpected(Error{std::move(text)}));
    }
    [[nodiscard]] Json body(std::size_t i) const { return parse_json(*sent.at(i).body).value(); }
    [[nodiscard]] std::string header(std::size_t i, const std::string& name) const {
        for (const auto& [n, v] : sent.at(i).headers) {
            if (n == name) return v;
        }
        return {};
    }
};

inline LumoApiClient scripted_client(const std::shared_ptr<ScriptedApi>& api, std::uint64_t now = 1'700'000'000) {
    return LumoApiClient{
        .base_url = "https://api.test",
        .clock = [now] { return now; },
        .transport =
            [api](const HttpRequest& request) -> Result<HttpAnswer> {
                api->sent.push_back(request);
                if (api->answers.empty()) return std::unexpected(Error{"connect: connection refused"});
                auto next = std::move(api->answers.front());
                api->answers.pop_front();
                return next;
            },
    };
}

// A connector that records the tunnels dropped; `tunnels` are reported as up.
struct RecordingConnector final : TargetConnector {
    std::vector<std::string>* dropped;
    std::map<std::string, TunnelInfo> tunnels;
    explicit RecordingConnector(std::vector<std::string>* sink) : dropped(sink) {}
    std::uint32_t max_targets(bool multi) override { return multi ? 8 : 1; }
    std::expected<TunnelInfo, TargetFailure> connect_target(const LumoTarget&, const LumoConfig&) override {
        return std::unexpected(TargetFailure{"not_here", "no", std::nullopt, CloseClass::Retry});
    }
    bool check_tunnel(const std::string& id) override { return tunnels.contains(id); }
    std::optional<TargetFailure> ended_status(const std::string&) override { return std::nullopt; }
    std::optional<TunnelInfo> tunnel_info(const std::string& id) override {
        auto it = tunnels.find(id);
        return it == tunnels.end() ? std::nullopt : std::optional(it->second);
    }
    void drop_target(const std::string& id) override {
        dropped->push_back(id);
        tunnels.erase(id);
    }
    std::vector<InboundReport> take_inbound_reports() override { return {}; }
    void refresh_routes() override {}
};

inline const std::string kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";

inline std::string lobby_code(char fill = 'A') { return std::string(64, fill); }

}  // namespace telvoro::devicelumo::testing
