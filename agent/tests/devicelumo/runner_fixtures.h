/*
 * Lets a test drive tick_runner at chosen times and read back which targets it connected or
 * dropped. SetUp fills the state and gives it a factory; when the runner calls that, the fixture's
 * settings are copied into a new connector and a raw pointer to it stays behind. Settings for the
 * first connects therefore go into the fixture before the first tick, later ones straight into the
 * connector. The call list is cleared ahead of a tick, so its result covers that tick alone.
 */
#pragma once
// A scripted connector for the runner's tests: each target's connect outcomes
// come from a queue (an empty queue connects), tunnels end when the test says.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devicelumo/service_state.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro::devicelumo::testing {

struct ScriptedConnector final : TargetConnector {
    std::uint32_t single_capacity = 1;
    std::map<std::string, std::deque<TargetFailure>> failures;  // the next connects of a target fail so
    std::set<std::string> up;
    // No method here removes an entry, so a reason outlives a reconnect until end() is given a new
    // one.
    std::map<std::string, TargetFailure> ended;
    std::vector<std::string> calls;  // "connect t1", "drop t2"
    std::vector<InboundReport> reports;
    int route_refreshes = 0;

    // Without a reason nothing is noted in ended, so ended_status gives nullopt and the runner has
    // to word the end itself.
    void end(const std::string& id, std::optional<TargetFailure> why = std::nullopt) {
        up.erase(id);
        if (why) ended[id] = *why;
    }

    std::uint32_t max_targets(bool multi) override { return multi ? 8 : single_capacity; }
    std::function<void()> on_connect;  // e.g. lets time pass

    std::expected<TunnelInfo, TargetFailure> connect_target(const LumoTarget& target, const LumoConfig&) override {
        calls.push_back("connect " + target.device_id);
        // Runs before the outcome is picked, so time passes for failing connects as well as for
        // good ones.
        if (on_connect) on_connect();
        // operator[] creates an empty queue for a target without a script, which is the case that
        // connects.
        auto& queue = failures[target.device_id];
        if (!queue.empty()) {
            auto failure = queue.front();
            queue.pop_front();
            return std::unexpected(failure);
        }
        up.insert(target.device_id);
        return TunnelInfo{.local_varnet = "100.96.0.2", .target_address = "100.96.0.9"};
    }
    bool check_tunnel(const std::string& id) override { return up.contains(id); }
    std::optional<TargetFailure> ended_status(const std::string& id) override {
        auto it = ended.find(id);
        return it == ended.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<TunnelInfo> tunnel_info(const std::string&) override { return std::nullopt; }
    void drop_target(const std::string& id) override {
        calls.push_back("drop " + id);
        up.erase(id);
    }
    // The exchange leaves an empty list behind, so a report is handed over once and not again at
    // the next tick.
    std::vector<InboundReport> take_inbound_reports() override { return std::exchange(reports, {}); }
    void refresh_routes() override { ++route_refreshes; }
};

inline TargetFailure failure(std::string code, CloseClass c = CloseClass::Retry,
                             std::optional<std::uint32_t> retry_after = std::nullopt) {
    return {std::move(code), "it failed", retry_after, c};
}

inline LumoConfig make_config(int targets, bool multi) {
    LumoConfig config;
    config.status = ConfigStatus::active;
    config.multi_mode = multi;
    // make_config(3, false) gives "v-3-false". Equal arguments give equal versions, so a test that
    // needs a new config must set its own.
    config.config_version = fmt::format("v-{}-{}", targets, multi);
    for (int i = 1; i <= targets; ++i) {
        LumoTarget t;
        t.device_id = fmt::format("t{}", i);
        t.device_name = fmt::format("Target {}", i);
        t.role = "server";
        t.position = static_cast<std::uint32_t>(i);
        config.targets.push_back(t);
    }
    return config;
}

// A service state with an identity, a key and the scripted connector.
class RunnerTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kT0 = 1'700'000'000;

    void SetUp() override {
        state.state_dir = dir.path();
        state.identity = LumoIdentity{"dev-1", "Acme", "install-1", "", 1};
        state.device_key = DeviceKey::generate().value();
        state.connector_factory = [this](const LumoIdentity&, const DeviceKey&) {
            auto made = std::make_unique<ScriptedConnector>();
            made->single_capacity = single_capacity;
            made->failures = first_failures;
            made->on_connect = on_connect;
            // Ownership goes to the caller with the return; this pointer merely watches and
            // dangles once the state is replaced.
            connector = made.get();
            return made;
        };
        // Far past the ticks the tests play, so a poll that was brought forward shows as a smaller
        // value.
        state.next_poll_at = kT0 + 100'000;
    }
    void use(LumoConfig config) { state.config = std::move(config); }
    // The tick at kT0 + offset; what was connected or dropped in it.
    std::vector<std::string> tick(std::uint64_t offset) {
        if (connector) connector->calls.clear();
        tick_runner(state, kT0 + offset);
        // Asked again because the first connector may have been made during this very tick.
        return connector ? connector->calls : std::vector<std::string>{};
    }
    [[nodiscard]] std::vector<std::string> connected() const {
        return {state.connected_targets.begin(), state.connected_targets.end()};
    }
    [[nodiscard]] RetryBackoff backoff(const std::string& id) const {
        // at() throws for a target without a retry state; one that holds some other kind of state
        // gives a zeroed backoff.
        const auto* b = std::get_if<RetryBackoff>(&state.retry_states.at(id));
        return b ? *b : RetryBackoff{};
    }

    telvoro::testing::TempDir dir{"lumo-runner"};
    telvoro::testing::LogCapture log;
    LumoServiceState state;
    ScriptedConnector* connector = nullptr;
    std::uint32_t single_capacity = 1;
    std::map<std::string, std::deque<TargetFailure>> first_failures;  // for the connector once it is made
    std::function<void()> on_connect;                                  // likewise
};

}  // namespace telvoro::devicelumo::testing
