#include "host/peer_limits.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "host/source_admission.h"

namespace telvoro {

namespace {

struct Bucket {
    double capacity;
    double refill_per_second;
};

Bucket bucket_for(bool loopback) {
    return loopback ? Bucket{200, 60} : Bucket{100, 20};
}

PeerEntry new_entry(double capacity) {
    PeerEntry entry;
    entry.tokens = capacity;
    return entry;
}

bool blocked_at(const PeerEntry& entry, MonoTime now) {
    return entry.blocked_until && *entry.blocked_until > now;
}

}  // namespace

std::string_view connection_refusal_name(ConnectionRefusal refusal) {
    switch (refusal) {
        case ConnectionRefusal::Full: return "Full";
        case ConnectionRefusal::PerIp: return "PerIp";
        case ConnectionRefusal::Rate: return "Rate";
        case ConnectionRefusal::Blocked: return "Blocked";
    }
    return "Full";
}

std::size_t IpAddressHash::operator()(const IpAddress& address) const noexcept {
    const std::string_view bytes(reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size());
    return std::hash<std::string_view>{}(bytes) ^ static_cast<std::size_t>(address.family);
}

std::size_t PeerLimits::open_total() const {
    std::lock_guard lock(open_mutex_);
    return open_total_;
}

std::optional<PeerEntry> PeerLimits::entry(const IpAddress& address) const {
    std::lock_guard lock(peers_mutex_);
    const auto found = peers_.find(address);
    if (found == peers_.end()) return std::nullopt;
    return found->second;
}

std::size_t PeerLimits::peer_count() const {
    std::lock_guard lock(peers_mutex_);
    return peers_.size();
}

std::optional<ConnectionRefusal> admit_connection(PeerLimits& limits, const IpAddress& address, MonoTime now) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    auto& peers = limits.peers_;
    const auto& settings = limits.settings_;

    if (peers.size() >= settings.prune_at && !peers.contains(address)) {
        std::erase_if(peers, [now](const auto& item) {
            return item.second.open == 0 && !blocked_at(item.second, now);
        });
    }
    const bool loopback = is_loopback_address(address);
    const Bucket bucket = bucket_for(loopback);
    auto [it, inserted] = peers.try_emplace(address, new_entry(bucket.capacity));
    PeerEntry& entry = it->second;

    if (blocked_at(entry, now)) return ConnectionRefusal::Blocked;
    if (limits.open_total_ >= settings.max_total) return ConnectionRefusal::Full;
    const std::size_t per_address = loopback ? settings.max_total : settings.max_per_address;
    if (entry.open >= per_address) return ConnectionRefusal::PerIp;

    if (entry.last_refill) {
        const double elapsed = std::chrono::duration<double>(now - *entry.last_refill).count();
        entry.tokens = std::min(bucket.capacity, entry.tokens + bucket.refill_per_second * std::max(0.0, elapsed));
    }
    entry.last_refill = now;
    if (entry.tokens < 1.0) return ConnectionRefusal::Rate;

    entry.tokens -= 1.0;
    ++entry.open;
    ++limits.open_total_;
    return std::nullopt;
}

void release_connection_slot(PeerLimits& limits, const IpAddress& address) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    if (limits.open_total_ > 0) --limits.open_total_;
    const auto found = limits.peers_.find(address);
    if (found != limits.peers_.end() && found->second.open > 0) --found->second.open;
}

bool check_refusal_limit(PeerLimits& limits, const IpAddress& address, MonoTime now) {
    if (is_loopback_address(address)) return false;
    std::lock_guard peers_lock(limits.peers_mutex_);
    const auto& settings = limits.settings_;
    auto [it, inserted] = limits.peers_.try_emplace(address, new_entry(bucket_for(false).capacity));
    PeerEntry& entry = it->second;
    if (entry.refusal_window_start && now - *entry.refusal_window_start <= settings.refusal_window) {
        if (entry.refusals < UINT32_MAX) ++entry.refusals;
        if (entry.refusals >= settings.refusals_to_block) {
            entry.blocked_until = now + settings.block_for;
            entry.refusals = 0;
            entry.refusal_window_start.reset();
            return true;
        }
        return false;
    }
    entry.refusal_window_start = now;
    entry.refusals = 1;
    return false;
}

}  // namespace telvoro
