/*
 * Builds the JSON bodies of the agent's requests to its service and turns the answers into typed
 * values. Each request is a body with the shared device fields, posted through post_device_self,
 * whose errors are passed on unchanged. The two answers are read differently: a malformed agent
 * status is an error, while the gate answer is read member by member and always gives a value. The
 * rollout status finally yields a reason to hold back, or none.
 */
#include "service/actions.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "core/fingerprint.h"
#include "service/device_self.h"

namespace telvoro {

namespace {

// Reads an optional member of one JSON type; absent keeps `target` as it is,
// any other type is an error.
template <class T>
bool read_member(const Json& object, const char* key, T& target, bool (Json::*is_type)() const) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    // A null counts as a wrong type here, unlike an absent member.
    if (!((*it).*is_type)()) return false;
    target = it->template get<T>();
    return true;
}

std::optional<AgenticAccess> agentic_member(const Json& object) {
    const auto it = object.find("agentic");
    if (it == object.end()) return std::nullopt;
    // The member may be a boolean or a word: true means full access and false none. An unknown
    // word or another type gives an empty optional, which is distinct from AgenticAccess::None.
    if (it->is_boolean()) return it->get<bool>() ? AgenticAccess::Full : AgenticAccess::None;
    if (it->is_string()) return parse_agentic_access(it->get<std::string>());
    return std::nullopt;
}

std::optional<std::string> ticket_purpose(const Json& object) {
    const auto ticket = object.find("ticket");
    if (ticket == object.end() || !ticket->is_object()) return std::nullopt;
    // An explicit purpose wins. A ticket that has an access member but no purpose counts as
    // "agentic".
    if (auto purpose = json_string_member(*ticket, "purpose")) return purpose;
    if (ticket->contains("access")) return "agentic";
    return std::nullopt;
}

Json device_body(const DeviceContext& context, std::string_view action) {
    Json body = Json::object();
    body["action"] = action;
    body["deviceid"] = context.device_id;
    body["useruuid"] = context.user_id;
    return body;
}

}  // namespace

Result<AgentStatus> AgentStatus::from_json(const Json& value) {
    AgentStatus status;
    // The chain stops at the first member of a wrong type. What was read up to then is dropped,
    // because the error is returned in place of the status.
    bool ok = value.is_object() &&
              read_member(value, "channel", status.channel, &Json::is_string) &&
              read_member(value, "channel_paused", status.channel_paused, &Json::is_boolean) &&
              read_member(value, "rollout_paused", status.rollout_paused, &Json::is_boolean);
    if (ok) {
        // The version is read by hand because null is allowed for it and means the same as absent;
        // a number or another type is still an error.
        const auto version = value.find("version");
        if (version != value.end() && version->is_string()) {
            status.version = version->get<std::string>();
        } else if (version != value.end() && !version->is_null()) {
            ok = false;
        }
    }
    if (!ok) return fail("device_self: agent malformed");
    return status;
}

GateAnswer GateAnswer::from_json(const Json& value) {
    GateAnswer answer;
    // An answer that is no object leaves every member at its default.
    if (!value.is_object()) return answer;
    answer.allowed = json_true_member(value, "allowed");
    answer.user_id = json_string_member(value, "user_id");
    if (auto files_right = json_string_member(value, "files_right")) answer.files_right = *files_right;
    answer.shell_allowed = json_true_member(value, "shell_allowed");
    answer.agentic = agentic_member(value);
    answer.role = json_string_member(value, "role");
    answer.is_admin = json_true_member(value, "is_admin");
    answer.reason = json_string_member(value, "reason");
    const auto ttl = value.find("ttl");
    // A ttl such as -5 or "60" is no unsigned number, so the default stays.
    if (ttl != value.end() && ttl->is_number_unsigned()) answer.ttl = ttl->get<std::uint64_t>();
    answer.purpose = ticket_purpose(value);
    return answer;
}

std::optional<AgenticAccess> parse_agentic_access(std::string_view text) {
    std::string word = to_lower_ascii(trim(text));
    // Dropping hyphens and underscores after lowering the case makes "Read-Only", "read_only" and
    // "readonly" the same word.
    std::erase_if(word, [](char c) { return c == '-' || c == '_'; });
    if (word == "full") return AgenticAccess::Full;
    if (word == "readonly" || word == "read") return AgenticAccess::ReadOnly;
    if (word == "none" || word == "off") return AgenticAccess::None;
    return std::nullopt;
}

Json rollout_status_body(const DeviceContext& context, bool in_container) {
    Json body = device_body(context, "status");
    // The container flag is sent as the text "1" or "0", not as a JSON boolean.
    body["device_info"] = Json{{"container", in_container ? "1" : "0"}};
    return body;
}

Json agent_report_body(const DeviceContext& context, std::string_view kind,
                       std::string_view version, std::string_view channel,
                       std::string_view detail) {
    Json body = device_body(context, "agent_report");
    body["kind"] = kind;
    body["version"] = version;
    body["channel"] = channel;
    body["detail"] = detail;
    return body;
}

Json gate_body(const DeviceContext& context, std::string_view token) {
    Json body = device_body(context, "gate");
    body["token"] = token;
    return body;
}

Result<std::optional<AgentStatus>> read_rollout_answer(const Json& answer) {
    // An answer without an agent member, or with a null one, is a success with no status. Callers
    // must check both levels: the result for an error, then the optional for a status.
    if (!answer.is_object()) return std::optional<AgentStatus>{};
    const auto agent = answer.find("agent");
    if (agent == answer.end() || agent->is_null()) return std::optional<AgentStatus>{};
    auto status = AgentStatus::from_json(*agent);
    if (!status) return std::unexpected(status.error());
    return std::optional<AgentStatus>(std::move(*status));
}

Result<std::optional<AgentStatus>> fetch_rollout_state(const DeviceContext& context,
                                                       const CurlRunner& run) {
    auto answer = post_device_self(context, rollout_status_body(context, is_in_container()), run);
    if (!answer) return std::unexpected(answer.error());
    return read_rollout_answer(*answer);
}

Status send_agent_report(const DeviceContext& context, std::string_view kind,
                         std::string_view version, std::string_view channel,
                         std::string_view detail, const CurlRunner& run) {
    auto answer =
        post_device_self(context, agent_report_body(context, kind, version, channel, detail), run);
    // Only the success of the post matters; the content of the answer is not looked at.
    if (!answer) return std::unexpected(answer.error());
    return {};
}

Result<GateAnswer> ask_service_gate(const InstallLayout& layout, std::string_view credential,
                                    const CurlRunner& run) {
    // The configuration and identity are loaded on each call, so a change to them applies to the
    // next question.
    auto context = load_config_and_identity(layout);
    if (!context) return std::unexpected(context.error());
    auto answer = post_device_self(*context, gate_body(*context, credential), run);
    if (!answer) return std::unexpected(answer.error());
    // A refusal is a successful result whose allowed member is false; an error means the service
    // could not be asked.
    return GateAnswer::from_json(*answer);
}

// Gives the first reason that holds, so a pause of the whole rollout hides a paused or unknown
// channel. None means nothing holds the rollout back. The returned views point to string literals
// and stay valid.
std::optional<std::string_view> rollout_gate_reason(const std::optional<AgentStatus>& status) {
    static constexpr std::array<std::string_view, 3> known{"canary", "owner", "stable"};
    if (!status) return "status_unavailable";
    if (status->rollout_paused) return "rollout_paused";
    if (status->channel_paused) return "channel_paused";
    // The comparison is exact: "Stable" or an empty channel counts as unknown.
    if (std::ranges::find(known, status->channel) == known.end()) return "unknown_channel";
    return std::nullopt;
}

}  // namespace telvoro
