#pragma once
// Which source addresses may talk to the local host at all, decided from the
// address alone before a byte is read: loopback, private networks and the
// virtual network; carrier-NAT sources outside the virtual network's pools are
// reported (and dropped in strict mode).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "host/admission/peer_address.h"

namespace telvoro {

// "1" or "true" in any letter case, not trimmed; unset or anything else is false.
bool env_flag_is_set(std::string_view name);
bool env_flag_value_is_set(std::optional<std::string_view> value);

// Fixed when an accept task starts.
struct AcceptSettings {
    bool varnet_only = false;
    bool cgnat_strict = false;
    std::optional<Ipv4Net> extra_pool{};
};

// TELVORO_AGENTIC_VARNET_ONLY (exactly "1" or "true"), TELVORO_AGENT_CGNAT_STRICT
// (env_flag_is_set) and TEL_VIP_POOL.
AcceptSettings accept_settings_from_env();

// "a.b.c.d/n" inside 100.64.0.0/10 with n below 33 (blanks around either part
// allowed); anything else gives none.
std::optional<Ipv4Net> parse_vip_pool(std::optional<std::string_view> value);

// Loopback, private and link-local ranges of both families (IPv4-mapped too),
// or the connection's own local address.
bool is_allowed_source(const IpAddress& peer, const IpAddress& local);

// 127.0.0.1 for 127/8, ::1 and the host's own local address; else the peer.
IpAddress canonical_peer_address(const IpAddress& peer, const IpAddress& local);

// 127.0.0.0/8 or ::1.
bool is_loopback_address(const IpAddress& address);

// IPv4 (or IPv4-mapped) in 100.64.0.0/10.
bool is_cgnat_address(const IpAddress& address);

// When carrier-NAT sources outside the pools were last reported, per address;
// one map per accept task, emptied when it reaches its bound.
class CgnatNotices {
public:
    static constexpr std::size_t kMaxEntries = 1024;
    // True when the address is due for a notice (none yet, or the last one is
    // at least `period` old); the notice is then noted at `now`.
    bool due(const IpAddress& address, MonoTime now, std::chrono::seconds period);

private:
    std::mutex mutex_;
    std::map<std::string, MonoTime> last_;
};

struct SourceDecision {
    bool keep = false;
    IpAddress canonical;
};

// The local account owning a connection's other end, when the kernel says.
using LocalOwnerLookup = std::function<std::optional<std::uint32_t>()>;

// The source steps of the accept task, with their log lines. A source on this
// host is told apart by `local_owner`'s account (asked only for such sources),
// so that one local account's connections never count as another's.
SourceDecision decide_source(const IpAddress& peer, const IpAddress& local,
                             const AcceptSettings& settings, CgnatNotices& notices, MonoTime now,
                             std::chrono::seconds notice_period = std::chrono::seconds(3600),
                             const LocalOwnerLookup& local_owner = {});

}  // namespace telvoro
