/*
 * Turns the JSON config answer into a LumoConfig, and a LumoConfig back into JSON and display
 * text. parse_lumo_config needs a known status, then builds the targets one by one, each checked
 * against those already kept, and reads the other fields leniently, with defaults in place of bad
 * values. A broken target costs only itself, and its reason goes to the dropped list. Targets and
 * the target address survive only under the active status. The serializers write the keys and
 * words the parser reads, so both sides must change together.
 */
#include "devicelumo/config.h"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"

namespace telvoro::devicelumo {

namespace {

// A member of the wrong type counts as missing, so callers get nullopt instead of an exception
// from get.
std::optional<std::string> text_member(const Json& object, const char* name) {
    const Json* value = json_member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Empty text stands for absent, not a string and blank alike; callers cannot tell these apart.
std::string trimmed(const Json& object, const char* name) {
    const std::string text = text_member(object, name).value_or("");
    return std::string(trim(text));
}

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// An integer JSON value within [low, high].
std::optional<std::int64_t> integer_in(const Json* value, std::int64_t low, std::int64_t high) {
    if (value == nullptr) return std::nullopt;
    std::int64_t n = 0;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // Compared before the cast, because 18446744073709551615 would become -1 as a signed
        // value. high is cast to unsigned here, so it must not be negative.
        if (u > static_cast<std::uint64_t>(high)) return std::nullopt;
        n = static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
        n = value->get<std::int64_t>();
    } else {
        // A number written as 5.0 is held as a float and is refused, not rounded.
        return std::nullopt;
    }
    if (n < low || n > high) return std::nullopt;
    return n;
}

std::optional<ConfigStatus> status_of(const Json& answer) {
    const std::string word = to_lower_ascii(trimmed(answer, "status"));
    if (word == "lobby") return ConfigStatus::lobby;
    if (word == "active") return ConfigStatus::active;
    if (word == "paused") return ConfigStatus::paused;
    if (word == "removed") return ConfigStatus::removed;
    return std::nullopt;
}

// Keeps the interval between a minute and an hour: 10 becomes 60 and 86400 becomes 3600. An
// absent, negative, floating-point or non-numeric value gives 300, the default of LumoConfig.
std::uint64_t poll_seconds_of(const Json& answer) {
    const Json* value = json_member(answer, "poll_seconds");
    if (value == nullptr) return 300;
    if (value->is_number_unsigned()) return std::clamp<std::uint64_t>(value->get<std::uint64_t>(), 60, 3600);
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()), 60, 3600);
    }
    return 300;
}

// A malformed id gives nullopt, and build_target then keeps the target without an inbound id.
std::optional<std::string> inbound_id_of(const Json& target) {
    const std::string id = trimmed(target, "inbound_id");
    constexpr std::string_view prefix = "devicelumo:";
    // 11 characters of prefix plus 32 make exactly 43. The length test also rules out an empty
    // tail, which all_of would accept.
    if (!id.starts_with(prefix) || id.size() != prefix.size() + 32) return std::nullopt;
    const bool ok = std::ranges::all_of(std::string_view(id).substr(prefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return ok ? std::optional(id) : std::nullopt;
}

TargetRouting routing_of(const Json& target) {
    const Json* value = json_member(target, "routing");
    // The second name is read only when json_member finds no routing. A routing of the wrong type
    // or with an unknown word is not looked up again there and ends as lan.
    if (value == nullptr) value = json_member(target, "internet_effective");
    const std::string word = value && value->is_string() ? to_lower_ascii(trim(value->get_ref<const std::string&>())) : "";
    if (word == "full") return TargetRouting::full;
    if (word == "choice") return TargetRouting::choice;
    return TargetRouting::lan;
}

// 100.81.c.d with c not 255 and d neither 0 nor 255.
std::optional<std::string> target_address_of(const Json& answer) {
    const std::string text = trimmed(answer, "target_address");
    const auto parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::array<std::uint64_t, 4> n{};
    for (std::size_t i = 0; i < 4; ++i) {
        // Three characters at most keep the number small before parsing; 256 to 999 fall to the
        // range check below.
        if (parts[i].size() > 3) return std::nullopt;
        auto v = parse_u64_saturating(parts[i]);
        if (!v || *v > 255) return std::nullopt;
        n[i] = *v;
    }
    if (n[0] != 100 || n[1] != 81 || n[2] == 255 || n[3] == 0 || n[3] == 255) return std::nullopt;
    // Printed anew from the numbers, so the stored address has one plain form.
    return fmt::format("{}.{}.{}.{}", n[0], n[1], n[2], n[3]);
}

std::string_view reach_word(ReachKind kind) {
    switch (kind) {
        case ReachKind::network: return "network";
        case ReachKind::device: return "device";
        case ReachKind::ports: return "ports";
    }
    return "network";
}

// The target, or the text saying why it is left out.
std::variant<LumoTarget, std::string> build_target(const Json& element, const std::vector<LumoTarget>& kept) {
    LumoTarget t;
    t.device_id = trimmed(element, "device_id");
    // The later messages contain the id, so its length and characters are settled first, and these
    // two texts leave it out.
    if (t.device_id.empty() || t.device_id.size() > 200) return std::string("a target without a device_id");
    if (!std::ranges::all_of(t.device_id, is_id_char)) return std::string("a target with a malformed device_id");
    auto position = integer_in(json_member(element, "position"), 1, 1000);
    if (!position) return fmt::format("target {}: no position", t.device_id);
    t.position = static_cast<std::uint32_t>(*position);
    auto reach = parse_target_reach(json_member(element, "reach"));
    if (!reach) return fmt::format("target {}: reach not understood", t.device_id);
    t.reach = std::move(*reach);
    // kept holds accepted targets only, so a broken one does not claim its position or id. The
    // first of two good ones wins: a second target at position 2 is dropped with "position 2
    // twice".
    if (std::ranges::any_of(kept, [&](const LumoTarget& k) { return k.position == t.position; }))
        return fmt::format("target {}: position {} twice", t.device_id, t.position);
    if (std::ranges::any_of(kept, [&](const LumoTarget& k) { return k.device_id == t.device_id; }))
        return fmt::format("target {}: listed twice", t.device_id);
    // Nothing from here on refuses the target: bad values become empty text, no inbound id or lan.
    t.role = text_member(element, "role").value_or("");
    t.device_name = text_member(element, "device_name").value_or("");
    t.inbound_id = inbound_id_of(element);
    t.routing = routing_of(element);
    return t;
}

}  // namespace

// The return after the switch serves only a value outside the enum. Without a default case the
// compiler can warn when a new status has no word here.
std::string_view config_status_word(ConfigStatus status) {
    switch (status) {
        case ConfigStatus::lobby: return "lobby";
        case ConfigStatus::active: return "active";
        case ConfigStatus::paused: return "paused";
        case ConfigStatus::removed: return "removed";
    }
    return "lobby";
}

std::string_view routing_word(TargetRouting routing) {
    switch (routing) {
        case TargetRouting::lan: return "lan";
        case TargetRouting::choice: return "choice";
        case TargetRouting::full: return "full";
    }
    return "lan";
}

// Takes a bare word such as "network" or an object with kind and ports. A bare "ports" is refused,
// since it brings no list.
std::optional<TargetReach> parse_target_reach(const Json* value) {
    if (value == nullptr) return std::nullopt;
    std::string kind;
    const Json* ports = nullptr;
    if (value->is_string()) {
        kind = value->get<std::string>();
    } else if (value->is_object()) {
        kind = text_member(*value, "kind").value_or("");
        ports = json_member(*value, "ports");
    } else {
        return std::nullopt;
    }
    kind = to_lower_ascii(trim(kind));
    if (kind == "network" || kind == "net") return TargetReach{ReachKind::network, {}};
    if (kind == "device" || kind == "host") return TargetReach{ReachKind::device, {}};
    if (kind != "ports" || ports == nullptr || !ports->is_array()) return std::nullopt;
    TargetReach reach{ReachKind::ports, {}};
    for (const Json& p : *ports) {
        // Entries that are not integers from 1 to 65535 are skipped without refusing the whole
        // reach: [443, 22, 443, 0, 70000] ends as 22, 443.
        if (auto n = integer_in(&p, 1, 65535)) reach.ports.push_back(static_cast<std::uint16_t>(*n));
    }
    std::ranges::sort(reach.ports);
    // unique removes only neighbouring repeats, hence the sort before it. The limit of 16 counts
    // distinct ports, so 20 entries with 5 repeats pass as 15.
    reach.ports.erase(std::unique(reach.ports.begin(), reach.ports.end()), reach.ports.end());
    if (reach.ports.empty() || reach.ports.size() > 16) return std::nullopt;
    return reach;
}

Result<LumoConfig> parse_lumo_config(const Json& answer) {
    auto status = status_of(answer);
    // An unknown status is the only thing that fails the whole config.
    if (!status) return fail("the config has no known status");
    LumoConfig config;
    config.status = *status;
    if (const Json* targets = json_member(answer, "targets"); targets && targets->is_array()) {
        for (const Json& element : *targets) {
            // Passing the targets kept so far is what lets build_target find repeated positions
            // and ids.
            auto built = build_target(element, config.targets);
            if (auto* text = std::get_if<std::string>(&built)) {
                // A megabyte of broken targets must not become as many log lines and status entries.
                if (config.dropped.size() < kMaxDroppedTexts) config.dropped.push_back(std::move(*text));
            } else {
                config.targets.push_back(std::get<LumoTarget>(std::move(built)));
            }
        }
    }
    std::ranges::stable_sort(config.targets, {}, &LumoTarget::position);
    // Targets are parsed under every status, so the dropped texts are gathered even for a paused
    // config, but its list then names nothing to connect to.
    if (config.status != ConfigStatus::active) config.targets.clear();

    // This id is lowercased, while the device_id of a target keeps its case.
    config.device_id = to_lower_ascii(trimmed(answer, "device_id"));
    config.company = trimmed(answer, "company");
    if (auto reason = text_member(answer, "waiting_reason"); reason && !reason->empty()) config.waiting_reason = reason;
    config.name = trimmed(answer, "name");
    // Only "multi" turns this on. Absence or another word means false, which the serializer writes
    // as "fallback".
    config.multi_mode = to_lower_ascii(trimmed(answer, "multi_mode")) == "multi";
    config.poll_seconds = poll_seconds_of(answer);
    config.server_time = trimmed(answer, "server_time");
    config.config_version = trimmed(answer, "config_version");
    if (config.status == ConfigStatus::active) config.target_address = target_address_of(answer);
    return config;
}

OrderedJson serialize_lumo_target(const LumoTarget& target) {
    OrderedJson out;
    out["position"] = target.position;
    out["role"] = target.role;
    out["device_id"] = target.device_id;
    out["device_name"] = target.device_name;
    // For network and device the ports are written as an empty list.
    out["reach"] = OrderedJson{{"kind", reach_word(target.reach.kind)}, {"ports", target.reach.ports}};
    out["routing"] = routing_word(target.routing);
    out["inbound_id"] = target.inbound_id ? OrderedJson(*target.inbound_id) : OrderedJson(nullptr);
    return out;
}

OrderedJson serialize_lumo_config(const LumoConfig& config) {
    OrderedJson out;
    out["device_id"] = config.device_id;
    out["company"] = config.company;
    out["name"] = config.name;
    out["server_time"] = config.server_time;
    out["config_version"] = config.config_version;
    out["status"] = config_status_word(config.status);
    out["waiting_reason"] = config.waiting_reason ? OrderedJson(*config.waiting_reason) : OrderedJson(nullptr);
    out["multi_mode"] = config.multi_mode ? "multi" : "fallback";
    out["poll_seconds"] = config.poll_seconds;
    // Set up as an array first, so that a config without targets writes [] and not null.
    out["targets"] = OrderedJson::array();
    for (const auto& t : config.targets) out["targets"].push_back(serialize_lumo_target(t));
    out["target_address"] = config.target_address ? OrderedJson(*config.target_address) : OrderedJson(nullptr);
    return out;
}

// Ports 22 and 443 give "ports 22, 443"; a single one gives "port 22".
std::string describe_reach(const TargetReach& reach) {
    switch (reach.kind) {
        case ReachKind::network: return "whole network";
        case ReachKind::device: return "device only";
        case ReachKind::ports:
            if (reach.ports.size() == 1) return fmt::format("port {}", reach.ports.front());
            return fmt::format("ports {}", fmt::join(reach.ports, ", "));
    }
    return {};
}

// A name of nothing but whitespace counts as missing; otherwise it is returned untrimmed.
std::string target_display_name(const LumoTarget& target) {
    return trim(target.device_name).empty() ? target.device_id : target.device_name;
}

}  // namespace telvoro::devicelumo
