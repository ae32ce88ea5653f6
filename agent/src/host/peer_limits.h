#pragma once
// How many connections the host holds, in all and per address, how fast one
// address may open new ones, and the block after repeated refused sign-ins.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "host/peer_address.h"

namespace telvoro {

struct PeerLimitSettings {
    std::size_t max_total = 64;
    std::size_t max_per_address = 16;
    std::chrono::seconds refusal_window{60};
    std::chrono::seconds block_for{300};
    std::uint32_t refusals_to_block = 10;
    std::size_t prune_at = 4096;  // peers kept before idle entries are dropped
};

struct PeerEntry {
    std::size_t open = 0;
    double tokens = 0;
    std::optional<MonoTime> last_refill;
    std::optional<MonoTime> refusal_window_start;
    std::uint32_t refusals = 0;
    std::optional<MonoTime> blocked_until;
};

enum class ConnectionRefusal { Full, PerIp, Rate, Blocked };

// "Full", "PerIp", "Rate", "Blocked".
std::string_view connection_refusal_name(ConnectionRefusal refusal);

struct IpAddressHash {
    std::size_t operator()(const IpAddress& address) const noexcept;
};

class PeerLimits {
public:
    explicit PeerLimits(PeerLimitSettings settings = {}) : settings_(settings) {}
    PeerLimits(const PeerLimits&) = delete;
    PeerLimits& operator=(const PeerLimits&) = delete;

    [[nodiscard]] const PeerLimitSettings& settings() const { return settings_; }
    [[nodiscard]] std::size_t open_total() const;
    // A copy of an address's entry (tests and diagnostics).
    [[nodiscard]] std::optional<PeerEntry> entry(const IpAddress& address) const;
    [[nodiscard]] std::size_t peer_count() const;

private:
    friend std::optional<ConnectionRefusal> admit_connection(PeerLimits&, const IpAddress&, MonoTime);
    friend void release_connection_slot(PeerLimits&, const IpAddress&);
    friend bool check_refusal_limit(PeerLimits&, const IpAddress&, MonoTime);

    PeerLimitSettings settings_;
    mutable std::mutex open_mutex_;  // always taken before peers_mutex_
    std::size_t open_total_ = 0;
    mutable std::mutex peers_mutex_;
    std::unordered_map<IpAddress, PeerEntry, IpAddressHash> peers_;
};

// Admits and counts a connection of the canonical address, or says why not.
std::optional<ConnectionRefusal> admit_connection(PeerLimits& limits, const IpAddress& address, MonoTime now);

// Gives back one admitted connection's counts (never below zero).
void release_connection_slot(PeerLimits& limits, const IpAddress& address);

// Records one refused sign-in; true when the address has just been blocked.
// Loopback callers are never counted.
bool check_refusal_limit(PeerLimits& limits, const IpAddress& address, MonoTime now);

}  // namespace telvoro
