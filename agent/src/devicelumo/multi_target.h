#pragma once
// Routes between the tunnels of multi-target mode: which tunnel carries which
// offered prefix (the earlier target in the config's order wins), and the
// route commands that tell each helper what to install on its interface.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "devicelumo/connector.h"

namespace telvoro::devicelumo {

// "a.b.c.d/n" with the host bits cleared; none when the length is above 32 or
// the trimmed address is no IPv4 address.
std::optional<std::string> normalise_prefix(std::string_view address, std::uint64_t length);

// Why an offered prefix is never routed into a tunnel; none when it may be.
// The default route only for a target whose routing is full.
std::optional<std::string_view> refused_prefix_reason(std::string_view prefix, bool full_routing);

struct RouteConflict {
    std::string prefix;
    std::string winner;
    std::string winner_interface;
    std::string loser;
    std::string loser_interface;
    auto operator<=>(const RouteConflict&) const = default;
};

// The most prefixes one tunnel carries (the first in ascending order); a
// target offering more is told about once while it does.
inline constexpr std::size_t kMaxRoutesPerTunnel = 256;
// The most refused offers remembered as already warned about.
inline constexpr std::size_t kMaxRememberedRefusals = 4096;

// What a sync remembers between runs, for as long as the connector lives.
struct RouteSyncMemory {
    std::set<RouteConflict> conflicts;
    std::set<std::pair<std::string, std::string>> refused_logged;  // (target id, prefix)
    std::set<std::string> over_offered;                            // target ids
};

// One tunnel with an interface of its own, as the sync sees and updates it.
struct RouteTunnel {
    std::string target_id;
    std::string interface;
    std::uint32_t position = 0;
    bool full_routing = false;
    std::optional<Json> assignment;  // the helper's last raw assignment
    std::string* assigned_address;
    std::set<std::string>* installed;
    TunnelInfo* info;
    std::function<Status(std::string_view line)> write;  // one route command line
};

// Claims, warnings and commands for the tunnels, given in target id order.
void sync_multi_routes(std::vector<RouteTunnel>& tunnels, RouteSyncMemory& memory);

}  // namespace telvoro::devicelumo
