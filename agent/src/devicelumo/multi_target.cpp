/*
 * Decides which tunnel carries each prefix the targets offer and turns that into add and del
 * commands for the helpers. sync_multi_routes gathers the usable offers, lets tunnels claim them
 * in position order, then sends each tunnel that has an address the difference between its claims
 * and its installed set. Prefixes are compared as text, so the claims rely on normalise_prefix
 * writing equal networks identically. RouteSyncMemory carries earlier warnings from run to run,
 * and results go back through the pointers held in RouteTunnel.
 */
#include "devicelumo/multi_target.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "core/log.h"

namespace telvoro::devicelumo {

namespace {

// The copy gives inet_pton the terminated string it needs. The result is in host order, so masks
// and shifts can treat the first octet as the top byte.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    const std::string address(trim(text));
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    return ntohl(parsed.s_addr);
}

std::string format_ipv4(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Callers must keep
// length at 32 or below; 24 gives 0xFFFFFF00.
std::uint32_t mask_of(std::uint64_t length) {
    return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}

// A routes element "address/len", len a whole number from 0 to 255.
std::optional<std::string> parse_offered_route(const Json& element) {
    if (!element.is_string()) return std::nullopt;
    const std::string_view text = trim(element.get_ref<const std::string&>());
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = trim(text.substr(slash + 1));
    unsigned length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || length > 255) return std::nullopt;
    return normalise_prefix(text.substr(0, slash), length);
}

// Signed and unsigned integers are separate kinds in the JSON type, so both are accepted; a
// negative number, a fraction such as 24.0 or a text gives none.
std::optional<std::uint64_t> small_length(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
    return std::nullopt;
}

// Every prefix the assignment offers, valid or not yet filtered.
std::set<std::string> offered_prefixes(const Json& assignment) {
    std::set<std::string> offered;
    if (!assignment.is_object()) return offered;
    if (auto routes = assignment.find("routes"); routes != assignment.end() && routes->is_array()) {
        for (const auto& element : *routes) {
            if (auto prefix = parse_offered_route(element)) offered.insert(std::move(*prefix));
        }
    }
    auto address = assignment.find("address");
    auto length = assignment.find("prefixLen");
    if (address != assignment.end() && address->is_string() && length != assignment.end()) {
        if (auto n = small_length(*length); n && *n < 256) {
            if (auto prefix = normalise_prefix(address->get_ref<const std::string&>(), *n)) offered.insert(*prefix);
        }
    }
    return offered;
}

// The offers minus the prefixes no tunnel may carry, each refusal logged once,
// and at most kMaxRoutesPerTunnel of them.
std::set<std::string> usable_offers(const RouteTunnel& tunnel, RouteSyncMemory& memory) {
    std::set<std::string> offered = tunnel.assignment ? offered_prefixes(*tunnel.assignment) : std::set<std::string>{};
    std::erase_if(offered, [&](const std::string& prefix) {
        auto reason = refused_prefix_reason(prefix, tunnel.full_routing);
        if (!reason) return false;
        // Forgetting what was warned about keeps the memory bounded; it only warns again.
        if (memory.refused_logged.size() >= kMaxRememberedRefusals) memory.refused_logged.clear();
        // emplace reports true only for a pair not yet remembered, which is what limits the
        // warning to once per target and prefix.
        if (memory.refused_logged.emplace(tunnel.target_id, prefix).second) {
            log_warn("devicelumo: {}: route {} offered by the target is not used ({})", tunnel.target_id, prefix,
                     *reason);
        }
        return true;
    });
    // Falling back within the limit forgets the earlier warning, so going over it again is logged
    // again.
    if (offered.size() <= kMaxRoutesPerTunnel) {
        memory.over_offered.erase(tunnel.target_id);
        return offered;
    }
    if (memory.over_offered.insert(tunnel.target_id).second) {
        log_warn("devicelumo: {}: the target offers {} routes - only the first {} are used", tunnel.target_id,
                 offered.size(), kMaxRoutesPerTunnel);
    }
    offered.erase(std::next(offered.begin(), static_cast<std::ptrdiff_t>(kMaxRoutesPerTunnel)), offered.end());
    return offered;
}

// The remembered set is replaced, not extended: a lasting conflict stays quiet, while one that
// went away and came back is logged again.
void warn_new_conflicts(std::set<RouteConflict> conflicts, RouteSyncMemory& memory) {
    for (const auto& c : conflicts) {
        if (memory.conflicts.contains(c)) continue;
        log_warn("devicelumo: {} is offered by {} ({}) and {} ({}) - {} wins (earlier in the order); {} reaches it only "
                 "through {}",
                 c.prefix, c.winner, c.winner_interface, c.loser, c.loser_interface, c.winner, c.loser_interface,
                 c.winner_interface);
    }
    memory.conflicts = std::move(conflicts);
}

// Brings the helper from installed to wanted. With A and B installed and B and C wanted, it sends
// add C and then del A. The commands are collected first because the sending loop changes
// installed, which must not happen while it is being iterated.
void send_route_commands(RouteTunnel& tunnel, const std::set<std::string>& wanted) {
    std::vector<std::pair<std::string, std::string>> commands;  // op, prefix
    for (const auto& prefix : wanted) {
        if (!tunnel.installed->contains(prefix)) commands.emplace_back("add", prefix);
    }
    for (const auto& prefix : *tunnel.installed) {
        if (!wanted.contains(prefix)) commands.emplace_back("del", prefix);
    }
    for (const auto& [op, prefix] : commands) {
        OrderedJson line{{"cmd", "route"}, {"op", op}, {"prefix", prefix}};
        // installed changes only after a successful write, so a command that failed is worked out
        // and sent again at the next sync.
        auto written = tunnel.write(to_compact_json(line) + "\n");
        if (!written) {
            log_warn("devicelumo: {}: route command to {} not sent: {}", tunnel.target_id, tunnel.interface,
                     written.error().message);
        } else if (op == "add") {
            log_info("devicelumo: {}: route {} via {}", tunnel.target_id, prefix, tunnel.interface);
            tunnel.installed->insert(prefix);
        } else {
            log_info("devicelumo: {}: route {} removed from {}", tunnel.target_id, prefix, tunnel.interface);
            tunnel.installed->erase(prefix);
        }
    }
    tunnel.info->routes.assign(tunnel.installed->begin(), tunnel.installed->end());
}

}  // namespace

std::optional<std::string> normalise_prefix(std::string_view address, std::uint64_t length) {
    if (length > 32) return std::nullopt;
    auto parsed = parse_ipv4(address);
    if (!parsed) return std::nullopt;
    return fmt::format("{}/{}", format_ipv4(*parsed & mask_of(length)), length);
}

std::optional<std::string_view> refused_prefix_reason(std::string_view prefix, bool full_routing) {
    const auto slash = prefix.find('/');
    if (slash == std::string_view::npos) return "not a prefix";
    auto network = parse_ipv4(prefix.substr(0, slash));
    unsigned length = 0;
    const std::string_view digits = prefix.substr(slash + 1);
    if (!network || std::from_chars(digits.data(), digits.data() + digits.size(), length).ec != std::errc()) {
        return "not a prefix";
    }
    // A length of 0 is settled by full_routing alone and does not reach the range table.
    if (length == 0) {
        if (full_routing) return std::nullopt;
        return "the default route is only for a target with full routing";
    }
    struct Range {
        std::uint32_t network;
        unsigned length;
        std::string_view name;
    };
    // Networks are in host order, as parse_ipv4 returns them: 0xA9FE0000 is 169.254.0.0.
    static constexpr Range kNeverRouted[] = {
        {0x00000000, 8, "this network"},
        {0x7F000000, 8, "loopback"},
        {0xA9FE0000, 16, "link-local"},
        {0xE0000000, 4, "multicast"},
    };
    for (const auto& range : kNeverRouted) {
        if (length >= range.length && (*network & mask_of(range.length)) == range.network) return range.name;
    }
    return std::nullopt;
}

void sync_multi_routes(std::vector<RouteTunnel>& tunnels, RouteSyncMemory& memory) {
    struct Noted {
        RouteTunnel* tunnel;
        std::set<std::string> offered;
    };
    // Holds pointers into tunnels, as the claim maps do, so the vector must not grow or be
    // reordered during the sync.
    std::vector<Noted> noted;
    for (auto& tunnel : tunnels) {
        std::string address;
        if (tunnel.assignment && tunnel.assignment->is_object()) {
            auto it = tunnel.assignment->find("address");
            if (it != tunnel.assignment->end() && it->is_string()) address = it->get<std::string>();
        }
        // A missing or non-text address reads as empty, so losing the assignment is a change too.
        // Clearing installed makes the wanted routes count as new, and they are sent again once
        // there is an address.
        if (address != *tunnel.assigned_address) {
            // The helper's routes went with its old assignment.
            tunnel.installed->clear();
            *tunnel.assigned_address = address;
            if (!address.empty()) tunnel.info->local_varnet = address;
        }
        noted.push_back({&tunnel, usable_offers(tunnel, memory)});
    }
    // Stable, so tunnels with equal positions keep their given order and the lower target id wins.
    std::ranges::stable_sort(noted, {}, [](const Noted& n) { return n.tunnel->position; });

    std::map<std::string, const RouteTunnel*> claimed_by;
    std::map<const RouteTunnel*, std::set<std::string>> claims;
    std::set<RouteConflict> conflicts;
    for (const auto& n : noted) {
        for (const auto& prefix : n.offered) {
            auto [it, fresh] = claimed_by.emplace(prefix, n.tunnel);
            if (fresh) {
                claims[n.tunnel].insert(prefix);
            } else {
                conflicts.insert({prefix, it->second->target_id, it->second->interface, n.tunnel->target_id,
                                  n.tunnel->interface});
            }
        }
    }
    warn_new_conflicts(std::move(conflicts), memory);

    for (auto& tunnel : tunnels) {
        if (tunnel.assigned_address->empty()) continue;
        // A tunnel that won nothing gets an empty set here, which removes whatever it still has
        // installed.
        send_route_commands(tunnel, claims[&tunnel]);
    }
}

}  // namespace telvoro::devicelumo
