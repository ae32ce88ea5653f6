#pragma once
// The state of one Device Lumo service run, shared by the enrolment, the
// config poll and application, the runner and the status document.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>

#include "base/clock.h"
#include "base/json.h"
#include "devicelumo/api.h"
#include "devicelumo/config.h"
#include "devicelumo/connector.h"
#include "devicelumo/device_key.h"
#include "devicelumo/state_files.h"

namespace telvoro::devicelumo {

struct RetryIdle {};
struct RetryUp {
    std::uint64_t since = 0;
};
struct RetryBackoff {
    std::uint32_t attempt = 0;
    std::uint64_t retry_at = 0;
};
using RetryState = std::variant<RetryIdle, RetryUp, RetryBackoff>;

struct TargetState {
    std::optional<TargetFailure> last_end;
    std::string mode = "standby";  // connected, reconnecting, failed, standby
    std::uint64_t since = 0;
};

// Inbound connections counted since the last answered poll. While polls fail
// it keeps at most kMaxInboundSummaryKeys keys; records of further new keys
// are only counted in `overflow`.
inline constexpr std::size_t kMaxInboundSummaryKeys = 4096;
struct InboundSummary {
    using Key = std::tuple<std::string, std::string, std::uint64_t, std::string>;  // src, proto, dst_port, action
    std::uint64_t since = 0;
    std::uint64_t until = 0;
    std::map<Key, std::uint64_t> entries;
    std::uint64_t suppressed = 0;
    std::uint64_t overflow = 0;

    [[nodiscard]] bool holds_anything() const { return !entries.empty() || suppressed != 0 || overflow != 0; }
};

struct LumoServiceState {
    std::optional<DeviceKey> device_key;
    fs::path state_dir;
    LumoApiClient api;
    std::optional<LumoIdentity> identity;
    std::optional<LumoConfig> config;
    std::optional<std::string> refused_lobby_code;
    std::optional<std::string> last_error;
    std::optional<std::string> operator_message;
    std::optional<OrderedJson> last_status;
    ConnectorFactory connector_factory;
    std::function<Json()> collect_facts;

    std::unique_ptr<TargetConnector> connector;
    std::set<std::string> connected_targets;
    std::map<std::string, RetryState> retry_states;
    std::map<std::string, TargetState> target_states;
    std::map<std::string, std::uint64_t> set_aside;
    std::uint64_t paused_until = 0;

    std::uint64_t next_poll_at = 0;
    std::uint64_t next_facts_at = 0;
    std::uint64_t last_poll_attempt_at = 0;
    std::uint64_t next_enrol_at = 0;
    std::optional<std::uint64_t> last_poll_ok_at;
    InboundSummary inbound_summary;
    std::uint32_t failed_attempts = 0;
    // Measures how long a tick's connects take.
    std::function<MonoTime()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::uint32_t pid = 0;  // shown in status.json
};

// Ends a target's tunnel and leaves it idle; callers log.
void stop_target(LumoServiceState& state, const std::string& device_id);
void stop_all_targets(LumoServiceState& state);
// One runner tick: keeps the tunnels in line with the held config, then
// refreshes the routes and writes the inbound reports to audit.log.
void tick_runner(LumoServiceState& state, std::uint64_t now);
// One pass over the targets; true when a connect failed in it.
bool step_targets(LumoServiceState& state, std::uint64_t now);
// What an ended or failed tunnel's class asks of the other records.
void apply_tunnel_end(LumoServiceState& state, const std::string& device_id, const TargetFailure& failure,
                      std::uint64_t now);
// Seconds to wait after the n-th consecutive failure: 30 doubled, at most 1800.
std::uint64_t target_retry_delay(std::uint32_t attempt);

}  // namespace telvoro::devicelumo
