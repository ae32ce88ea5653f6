#pragma once
// The vocabulary of the deviceControl WebSocket: the pushes the bridge sends,
// how each text frame is read and checked, and the agent's own messages.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "service/bridge_types.h"

namespace telvoro {

// Frames longer than this are not read at all.
inline constexpr std::size_t kMaxControlFrameBytes = 458'752;
// Frames longer than this are read only for "automation.run".
inline constexpr std::size_t kMaxSmallFrameBytes = 8'192;

enum class WakeTargetKind : std::uint8_t { Screen, Port, Vip, Join, Other };

struct WakeTarget {
    WakeTargetKind kind = WakeTargetKind::Other;
    std::string other;  // the kind's text as it came, for Other

    bool operator==(const WakeTarget&) const = default;
};

enum class WakeRouting : std::uint8_t { None = 0, Choice = 1, Full = 2 };

struct Wake {
    std::optional<std::uint64_t> target_port;
    std::string request_id;
    std::optional<std::string> requester_device_id;
    std::optional<std::string> code;
    std::optional<std::string> access_code;
    WakeTarget target;
    WakeRouting routing = WakeRouting::None;

    bool operator==(const Wake&) const = default;
};

// "screen", "port", "vip", "join", or the kept text.
std::string wake_target_kind_name(const WakeTarget& target);

enum class LumoTargetKind : std::uint8_t { Device = 0, Unattended = 1, Code = 2 };

struct LumoOutStart {
    std::string request_id;
    std::string target;  // 1 to 200 bytes
    LumoTargetKind target_kind = LumoTargetKind::Device;
    std::vector<std::uint16_t> ports;  // ascending, no duplicates, at most 8
    std::string client_name;
    std::optional<std::string> lumo_id;
    std::chrono::seconds ttl{3600};
    std::chrono::seconds wait{60};

    bool operator==(const LumoOutStart&) const = default;
};

struct LumoOutStop {
    std::string request_id;
    std::optional<std::string> lumo_id;

    bool operator==(const LumoOutStop&) const = default;
};

// A lumoOut push that failed its checks; kept so its requester hears of it.
struct LumoOutInvalid {
    std::string request_id;

    bool operator==(const LumoOutInvalid&) const = default;
};

struct LumoOutRequest {
    std::variant<LumoOutStart, LumoOutStop, LumoOutInvalid> value;

    [[nodiscard]] const std::string& request_id() const;
    bool operator==(const LumoOutRequest&) const = default;
};

struct AutomationSync {
    bool operator==(const AutomationSync&) const = default;
};
struct AutomationRun {
    std::string id;
    std::string trigger;
    std::string by;  // lower case
    std::string request_id;
    std::string kind;  // "execute" or "train"
    std::string input;

    bool operator==(const AutomationRun&) const = default;
};
struct AutomationCancel {
    std::string id;
    std::string run_id;
    std::string by;  // lower case
    std::string request_id;

    bool operator==(const AutomationCancel&) const = default;
};
using AutomationControl = std::variant<AutomationSync, AutomationRun, AutomationCancel>;

// ---- what one text frame is ----

struct WelcomeMessage {
    bool operator==(const WelcomeMessage&) const = default;
};
struct LumoLinkChangedMessage {
    bool operator==(const LumoLinkChangedMessage&) const = default;
};
struct WakeCancelMessage {
    std::string request_id;
    bool operator==(const WakeCancelMessage&) const = default;
};
struct WakeResultAckMessage {
    std::string request_id;
    bool ok = false;
    std::optional<std::string> state;
    std::optional<std::string> error;
    bool operator==(const WakeResultAckMessage&) const = default;
};
struct HelloProbeMessage {
    std::string probe_id;
    std::optional<std::uint16_t> port;  // only a port of 1 to 65535
    bool operator==(const HelloProbeMessage&) const = default;
};
struct PongMessage {
    bool operator==(const PongMessage&) const = default;
};
struct UnknownMessage {
    std::string type;
    bool operator==(const UnknownMessage&) const = default;
};
// Too long, not JSON, not an object, or failed its checks.
struct IgnoredMessage {
    bool operator==(const IgnoredMessage&) const = default;
};

using IncomingMessage =
    std::variant<IgnoredMessage, WelcomeMessage, Wake, LumoOutRequest, LumoLinkChangedMessage, WakeCancelMessage,
                 WakeResultAckMessage, HelloProbeMessage, AutomationControl, PongMessage, UnknownMessage>;

IncomingMessage decode_control_frame(std::string_view text);

// None when the kind is neither "lumoOut" nor "lumoOutStop".
std::optional<LumoOutRequest> parse_lumo_out_request(std::string_view kind, const nlohmann::json& message);

// ---- what the agent sends ----

// Adds the capability members to a message object.
void capability_message_fields(nlohmann::json& object, const CapabilitySnapshot& snapshot);

std::string hello_text(const CapabilitySnapshot& snapshot);
std::string status_text(const CapabilitySnapshot& snapshot);

struct WakeStarting {};
struct WakeStarted {
    std::optional<std::string> code;
};
struct WakeFailed {
    std::string text;
};
using WakeOutcome = std::variant<WakeStarting, WakeStarted, WakeFailed>;

inline constexpr std::size_t kMaxWakeFailureChars = 300;

std::string build_wake_result(const std::string& request_id, const WakeOutcome& outcome);

std::string build_hello_ack(const std::string& probe_id, const CapabilitySnapshot& snapshot,
                            std::optional<std::uint16_t> probed_port, std::optional<bool> port_open);

enum class CliLogKind { Hello, Status, HelloAck };

// Logs the agent CLI part of a snapshot when it changed since the last message
// of that kind (process-wide).
void log_agent_cli_fields(CliLogKind kind, const CapabilitySnapshot& snapshot);
// Forgets what was logged (tests).
void reset_agent_cli_log();

}  // namespace telvoro
