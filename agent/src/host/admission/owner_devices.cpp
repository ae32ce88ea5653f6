/*
 * Keeps a bounded map of addresses and the time each was last noted, under one mutex. Age is
 * judged against the caller's `now`, and an expired entry stays until a new address is noted.
 */
#include "host/admission/owner_devices.h"

#include <algorithm>

namespace telvoro {

void OwnerDevices::note(const IpAddress& address, MonoTime now) {
    std::lock_guard lock(mutex_);
    if (auto found = seen_.find(address); found != seen_.end()) {
        // Callers may read the clock before getting the lock, so a late, older time must not move
        // the entry back.
        found->second = std::max(found->second, now);
        return;
    }
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= settings_.forget_after; });
    if (settings_.max_addresses == 0) return;
    if (seen_.size() >= settings_.max_addresses) {
        const auto oldest = std::ranges::min_element(seen_, {}, [](const auto& entry) { return entry.second; });
        seen_.erase(oldest);
    }
    seen_.emplace(address, now);
}

bool OwnerDevices::known(const IpAddress& address, MonoTime now) const {
    std::lock_guard lock(mutex_);
    const auto found = seen_.find(address);
    return found != seen_.end() && now - found->second < settings_.forget_after;
}

std::size_t OwnerDevices::size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
}

}  // namespace telvoro
