#pragma once
// The addresses from which an Owner caller was admitted lately: the owner's
// own devices, until proven otherwise. Such an address is favoured before its
// caller's credential is checked (its connections keep their places, its
// look-ups go first), so only an admitted Owner writes here: nothing an
// unknown party sends, and nothing a member presents, adds an address or
// pushes one out. The memory is bounded and forgets an address after a while.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "host/admission/peer_address.h"
#include "host/admission/peer_limits.h"

namespace telvoro {

struct OwnerDeviceSettings {
    std::size_t max_addresses = 32;
    std::chrono::hours forget_after{24};
};

class OwnerDevices {
public:
    explicit OwnerDevices(OwnerDeviceSettings settings = {}) : settings_(settings) {}
    OwnerDevices(const OwnerDevices&) = delete;
    OwnerDevices& operator=(const OwnerDevices&) = delete;

    // An Owner caller was admitted from the canonical address. When the
    // memory is full, the address the owner was seen at longest ago goes.
    void note(const IpAddress& address, MonoTime now);
    // True while the address is remembered and was seen within forget_after.
    [[nodiscard]] bool known(const IpAddress& address, MonoTime now) const;
    [[nodiscard]] std::size_t size() const;

private:
    OwnerDeviceSettings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<IpAddress, MonoTime, IpAddressHash> seen_;
};

}  // namespace telvoro
