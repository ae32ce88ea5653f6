#include "host/admission/source_admission.h"

#include <array>
#include <cstdlib>

#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace {

struct V4Range {
    IpAddress network;
    unsigned prefix;
};

const std::array<V4Range, 6>& private_v4_ranges() {
    static const std::array<V4Range, 6> ranges{{
        {IpAddress::v4(127, 0, 0, 0), 8},
        {IpAddress::v4(10, 0, 0, 0), 8},
        {IpAddress::v4(100, 64, 0, 0), 10},
        {IpAddress::v4(169, 254, 0, 0), 16},
        {IpAddress::v4(172, 16, 0, 0), 12},
        {IpAddress::v4(192, 168, 0, 0), 16},
    }};
    return ranges;
}

bool in_private_v4(const IpAddress& address) {
    for (const auto& range : private_v4_ranges()) {
        if (ipv4_in(address, range.network, range.prefix)) return true;
    }
    return false;
}

const IpAddress& v6_loopback() {
    static const IpAddress address = *IpAddress::parse("::1");
    return address;
}

// The IPv4 form of an address: itself, or the one inside an IPv4-mapped address.
std::optional<IpAddress> as_v4(const IpAddress& address) {
    if (address.is_v4()) return address;
    return address.mapped_v4();
}

std::optional<std::string_view> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // The view points into the process environment, so it holds only until that variable is
    // changed.
    return std::string_view(value);
}

bool in_varnet_pools(const IpAddress& v4, const std::optional<Ipv4Net>& extra) {
    return ipv4_in(v4, IpAddress::v4(100, 80, 0, 0), 16) || ipv4_in(v4, IpAddress::v4(100, 79, 0, 0), 16) ||
           (extra && extra->contains(v4));
}

}  // namespace

bool env_flag_value_is_set(std::optional<std::string_view> value) {
    return value && (*value == "1" || to_lower_ascii(*value) == "true");
}

bool env_flag_is_set(std::string_view name) {
    // getenv needs a terminated string, which a view does not promise, hence the copy; the value
    // found does not point into it.
    return env_flag_value_is_set(env_value(std::string(name).c_str()));
}

AcceptSettings accept_settings_from_env() {
    AcceptSettings settings;
    const auto varnet = env_value("TELVORO_AGENTIC_VARNET_ONLY");
    settings.varnet_only = varnet && (*varnet == "1" || *varnet == "true");
    settings.cgnat_strict = env_flag_is_set("TELVORO_AGENT_CGNAT_STRICT");
    settings.extra_pool = parse_vip_pool(env_value("TEL_VIP_POOL"));
    return settings;
}

std::optional<Ipv4Net> parse_vip_pool(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    const std::string_view text = trim(*value);
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = IpAddress::parse(trim(text.substr(0, slash)));
    const auto prefix = parse_u64_saturating(trim(text.substr(slash + 1)));
    if (!address || !address->is_v4() || !prefix || *prefix > 32) return std::nullopt;
    if (!ipv4_in(*address, IpAddress::v4(100, 64, 0, 0), 10)) return std::nullopt;
    return Ipv4Net{*address, static_cast<std::uint8_t>(*prefix)};
}

bool is_allowed_source(const IpAddress& peer, const IpAddress& local) {
    // A host reaching itself through its own public address is in none of the ranges, so it is let
    // in here.
    if (peer == local) return true;
    if (peer.is_v4()) return in_private_v4(peer);
    if (peer == v6_loopback()) return true;
    if (ipv6_in(peer, *IpAddress::parse("fc00::"), 7) || ipv6_in(peer, *IpAddress::parse("fe80::"), 10)) {
        return true;
    }
    const auto mapped = peer.mapped_v4();
    return mapped && in_private_v4(*mapped);
}

IpAddress canonical_peer_address(const IpAddress& peer, const IpAddress& local) {
    if (is_loopback_address(peer) || peer == local) return IpAddress::v4(127, 0, 0, 1);
    return peer;
}

bool is_loopback_address(const IpAddress& address) {
    return ipv4_in(address, IpAddress::v4(127, 0, 0, 0), 8) || address == v6_loopback();
}

bool is_cgnat_address(const IpAddress& address) {
    const auto v4 = as_v4(address);
    return v4 && ipv4_in(*v4, IpAddress::v4(100, 64, 0, 0), 10);
}

bool CgnatNotices::due(const IpAddress& address, MonoTime now, std::chrono::seconds period) {
    std::lock_guard lock(mutex_);
    const std::string key = address.to_string();
    const auto found = last_.find(key);
    // A false answer leaves the stored time alone, so steady traffic cannot put off the next
    // notice: with 3600 s, noted at 0, a call at 3599 gives false and one at 3600 true.
    if (found != last_.end() && now - found->second < period) return false;
    if (found == last_.end() && last_.size() >= kMaxEntries) last_.clear();
    last_[key] = now;
    return true;
}

SourceDecision decide_source(const IpAddress& peer, const IpAddress& local,
                             const AcceptSettings& settings, CgnatNotices& notices, MonoTime now,
                             std::chrono::seconds notice_period, const LocalOwnerLookup& local_owner) {
    if (!is_allowed_source(peer, local)) return {false, peer};
    IpAddress canonical = canonical_peer_address(peer, local);
    const bool loopback = is_loopback_address(canonical);
    // Tested after the folding, so this host's own LAN address still passes.
    if (settings.varnet_only && !loopback) return {false, canonical};
    if (loopback && local_owner) canonical.local_uid = local_owner();
    if (!loopback && is_cgnat_address(canonical)) {
        if (in_varnet_pools(*as_v4(canonical), settings.extra_pool)) return {true, canonical};
        if (notices.due(canonical, now, notice_period)) {
            log_warn("{}: a carrier-NAT source outside Varnet's ranges ({}) - {} (N-9)",
                     "agentic lumo host", canonical.to_string(),
                     settings.cgnat_strict
                         ? "dropped"
                         : "admitted (report mode; TELVORO_AGENT_CGNAT_STRICT=1 drops it)");
        }
        // The notice limits the log alone; in strict mode a source is dropped on the calls that
        // log nothing too.
        if (settings.cgnat_strict) return {false, canonical};
    }
    return {true, canonical};
}

}  // namespace telvoro
