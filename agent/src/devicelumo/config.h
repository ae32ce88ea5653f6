#pragma once
// The config answer of the Device Lumo API: where this machine stands in its
// company, how often to poll, and which targets it connects to.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace telvoro::devicelumo {

// How many texts of targets left out a config keeps.
inline constexpr std::size_t kMaxDroppedTexts = 100;

enum class ConfigStatus { lobby, active, paused, removed };
std::string_view config_status_word(ConfigStatus status);

enum class ReachKind { network, device, ports };
struct TargetReach {
    ReachKind kind = ReachKind::network;
    std::vector<std::uint16_t> ports;  // only for ports: 1 to 16, ascending, distinct
    bool operator==(const TargetReach&) const = default;
};

enum class TargetRouting { lan, choice, full };
std::string_view routing_word(TargetRouting routing);

struct LumoTarget {
    std::string device_id;
    std::string role;
    std::string device_name;
    std::optional<std::string> inbound_id;
    TargetReach reach;
    std::uint32_t position = 0;
    TargetRouting routing = TargetRouting::lan;
};

struct LumoConfig {
    std::string device_id;
    std::string company;
    ConfigStatus status = ConfigStatus::lobby;
    std::optional<std::string> waiting_reason;
    std::string name;
    bool multi_mode = false;
    std::uint64_t poll_seconds = 300;
    std::string server_time;
    std::string config_version;
    std::vector<LumoTarget> targets;  // by position
    std::vector<std::string> dropped;  // why targets were left out (the first kMaxDroppedTexts); not written
    std::optional<std::string> target_address;
};

Result<LumoConfig> parse_lumo_config(const Json& answer);
// An absent value (nullptr) is refused.
std::optional<TargetReach> parse_target_reach(const Json* value);
OrderedJson serialize_lumo_config(const LumoConfig& config);
OrderedJson serialize_lumo_target(const LumoTarget& target);
std::string describe_reach(const TargetReach& reach);
std::string target_display_name(const LumoTarget& target);

}  // namespace telvoro::devicelumo
