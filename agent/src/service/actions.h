#pragma once
// The device_self actions of the agent core and the local host: the roll-out
// state, the agent report and the gate check of a caller's credential.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/identity.h"
#include "core/layout.h"
#include "service/curl.h"

namespace telvoro {

// The service's view of this agent's roll-out.
struct AgentStatus {
    std::string channel = "stable";
    bool channel_paused = false;
    bool rollout_paused = false;
    std::optional<std::string> version;

    // Absent members take their defaults; a member of the wrong type fails.
    static Result<AgentStatus> from_json(const Json& value);
};

enum class AgenticAccess { Full, ReadOnly, None };

// The service's answer on a caller's credential.
struct GateAnswer {
    bool allowed = false;
    std::optional<std::string> user_id;
    std::string files_right = "off";
    bool shell_allowed = false;
    std::optional<AgenticAccess> agentic;  // none: not given
    std::optional<std::string> role;
    bool is_admin = false;
    std::optional<std::string> reason;
    std::uint64_t ttl = 60;  // seconds
    std::optional<std::string> purpose;

    // Never fails: missing or mistyped members take their defaults.
    static GateAnswer from_json(const Json& value);
};

// "full", "read-only", "read_only", "none", "off", ...: letter case, "-" and
// "_" do not matter; anything unknown is not given.
std::optional<AgenticAccess> parse_agentic_access(std::string_view text);

// Request bodies.
Json rollout_status_body(const DeviceContext& context, bool in_container);
Json agent_report_body(const DeviceContext& context, std::string_view kind,
                       std::string_view version, std::string_view channel,
                       std::string_view detail);
Json gate_body(const DeviceContext& context, std::string_view token);

// The roll-out state of a status answer: none when "agent" is absent or null.
Result<std::optional<AgentStatus>> read_rollout_answer(const Json& answer);

Result<std::optional<AgentStatus>> fetch_rollout_state(
    const DeviceContext& context, const CurlRunner& run = system_curl_runner());

Status send_agent_report(const DeviceContext& context, std::string_view kind,
                         std::string_view version, std::string_view channel,
                         std::string_view detail, const CurlRunner& run = system_curl_runner());

// Loads the device context afresh from the layout on every call.
Result<GateAnswer> ask_service_gate(const InstallLayout& layout, std::string_view credential,
                                    const CurlRunner& run = system_curl_runner());

// Why the roll-out does not admit this agent now ("status_unavailable",
// "rollout_paused", "channel_paused", "unknown_channel"), or none when it does.
std::optional<std::string_view> rollout_gate_reason(const std::optional<AgentStatus>& status);

}  // namespace telvoro
