/*
 * Moves a connection's place from one standing to the next after admission and keeps the shared
 * counters in step. A place goes through its request head, a possible wait on the gate and its
 * caller being shown, and ends in a release that passes a counted slot on. The free functions hold
 * open_mutex_ for their whole run, so checks and counts change together; the PeerLimits members
 * here take no lock and rely on that. A change that alters the answer of gives_way must be
 * followed by settle_head_less.
 */
#include "host/admission/peer_limits.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace telvoro {

namespace {

// Displaced and Released places answer false, so settling after either change takes the place out
// of the head-less counts.
bool gives_way(const ConnectionPlace& place) {
    return !place.head_complete && !place.caller_shown &&
           (place.standing == PlaceStanding::Counted || place.standing == PlaceStanding::Probation ||
            place.standing == PlaceStanding::DeviceOver);
}

// Whether the place holds one of the places over the total, and which count to lower when it leaves it.
std::size_t* over_count(ConnectionPlace& place, std::size_t& probation, std::size_t& device_over) {
    if (place.standing == PlaceStanding::Probation) return &probation;
    if (place.standing == PlaceStanding::DeviceOver) return &device_over;
    return nullptr;
}

}  // namespace

// The place's head_less flag records whether it is counted, so repeated calls change nothing.
// owner_device picks the map, so it must not change while the place is counted.
void PeerLimits::settle_head_less(ConnectionPlace& place) {
    const bool now = gives_way(place);
    if (now == place.head_less) return;
    place.head_less = now;
    auto& counts = place.owner_device ? device_head_less_ : head_less_;
    if (now) {
        ++counts[place.address];
        ++head_less_total_;
        return;
    }
    --head_less_total_;
    const auto found = counts.find(place.address);
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}

// places_ runs from the oldest, so the first OwnerOver found ends the search; the other two kinds
// are only remembered in case there is none. When a place takes the slot, open_total_ stays as it
// is: with 64 counted and one OwnerOver, a release leaves 64 counted and owner_over_ at 0.
void PeerLimits::free_counted_slot() {
    ConnectionPlace* oldest_device = nullptr;
    ConnectionPlace* oldest_probationer = nullptr;
    for (auto& [order, place] : places_) {
        if (place->standing == PlaceStanding::OwnerOver) {
            place->standing = PlaceStanding::Counted;
            --owner_over_;
            return;
        }
        if (place->standing == PlaceStanding::DeviceOver && !oldest_device) oldest_device = place;
        if (place->standing == PlaceStanding::Probation && !oldest_probationer) oldest_probationer = place;
    }
    // The owner's devices' places over the total come free first.
    if (ConnectionPlace* next = oldest_device ? oldest_device : oldest_probationer) {
        // over_count reads the standing, so the count is lowered before the standing changes.
        --*over_count(*next, probation_, device_over_);
        next->standing = PlaceStanding::Counted;
        return;
    }
    if (open_total_ > 0) --open_total_;
}

void PeerLimits::drop_share(ConnectionPlace& place) {
    if (!place.share) return;
    const auto found = shares_.find(*place.share);
    if (found != shares_.end() && --found->second == 0) shares_.erase(found);
    place.share.reset();
    if (non_owner_places_ > 0) --non_owner_places_;
}

// choose_to_give_way calls bytes_waiting with both locks held, so it must not call back into
// anything that takes them: the mutexes are not recursive.
void set_give_way(PeerLimits& limits, ConnectionPlace& place, std::function<void()> give_way,
                  std::function<bool()> bytes_waiting) {
    std::lock_guard open_lock(limits.open_mutex_);
    place.give_way = std::move(give_way);
    place.bytes_waiting = std::move(bytes_waiting);
}

void place_head_complete(PeerLimits& limits, ConnectionPlace& place) {
    std::lock_guard open_lock(limits.open_mutex_);
    place.head_complete = true;
    limits.settle_head_less(place);
}

CallerPlace place_caller_shown(PeerLimits& limits, ConnectionPlace& place, const std::optional<std::string>& account,
                               bool owner) {
    std::lock_guard open_lock(limits.open_mutex_);
    const PeerLimitSettings& settings = limits.settings_;
    if (place.standing == PlaceStanding::Displaced || place.standing == PlaceStanding::Released) {
        return CallerPlace::Gone;
    }
    if (place.caller_shown) return CallerPlace::Admitted;
    if (!owner) {
        const std::string key = account.value_or("");
        const auto found = limits.shares_.find(key);
        const std::size_t held = found == limits.shares_.end() ? 0 : found->second;
        if (held >= settings.max_per_caller) return CallerPlace::OverShare;
        const bool device_place_only =
            place.standing == PlaceStanding::DeviceOver && limits.open_total_ >= settings.max_total;
        if (device_place_only) return CallerPlace::PortBusy;  // kept for the owner
        // Capping the reserve at the total keeps the unsigned subtraction below from wrapping.
        // With a total of 64 and a reserve of 16, a caller that finds 48 places held is refused;
        // with 40 held, 24 gate waits are enough. The caller's own wait counts too while it is in
        // gate_waits_, so place_gate_wait_over belongs before this call.
        const std::size_t reserve = std::min(settings.non_owner_reserve, settings.max_total);
        if (limits.non_owner_places_ >= settings.max_total - reserve ||
            limits.non_owner_places_ + limits.gate_waits_ >= settings.max_total) {
            return CallerPlace::PortBusy;
        }
        ++limits.shares_[key];
        ++limits.non_owner_places_;
        place.share = key;
    }
    place.caller_shown = true;
    limits.settle_head_less(place);
    // When neither a free slot nor an owner's place over the total is to be had, the place keeps
    // its standing and the caller is still Admitted; free_counted_slot may move it later.
    std::size_t* over = over_count(place, limits.probation_, limits.device_over_);
    if (!over) return CallerPlace::Admitted;
    if (limits.open_total_ < settings.max_total) {
        ++limits.open_total_;
        place.standing = PlaceStanding::Counted;
        --*over;
    } else if (owner && limits.owner_over_ < settings.max_owner_over) {
        ++limits.owner_over_;
        place.standing = PlaceStanding::OwnerOver;
        --*over;
    }
    return CallerPlace::Admitted;
}

bool place_waits_on_gate(PeerLimits& limits, ConnectionPlace& place, bool owner_device, bool known) {
    std::lock_guard open_lock(limits.open_mutex_);
    const PeerLimitSettings& settings = limits.settings_;
    if (place.standing == PlaceStanding::Displaced || place.standing == PlaceStanding::Released) return false;
    if (place.waits_on_gate) return true;
    const auto mine = limits.gate_waits_by_.find(place.address);
    const bool within_share =
        known || mine == limits.gate_waits_by_.end() || mine->second < settings.gate_waits_per_address;
    // Shown callers and waits share one bound: with a total of 64, 48 shown callers leave room for
    // 16 waits.
    if (within_share && limits.non_owner_places_ + limits.gate_waits_ < settings.max_total) {
        place.waits_on_gate = true;
        ++limits.gate_waits_;
        ++limits.gate_waits_by_[place.address];
        return true;
    }
    // Reached when the address's share or the common bound is used up. These waits stay out of
    // gate_waits_, so they take nothing from the other callers' bound.
    if (!owner_device || limits.owner_device_waits_ >= settings.owner_device_gate_waits) return false;
    const auto found = limits.owner_device_waits_by_.find(place.address);
    if (found != limits.owner_device_waits_by_.end() && found->second >= settings.owner_device_gate_waits_per_address) {
        return false;
    }
    ++limits.owner_device_waits_by_[place.address];
    ++limits.owner_device_waits_;
    place.waits_on_gate = true;
    place.owner_device_wait = true;
    return true;
}

// Clearing each flag as it is read makes a second call harmless; owner_device_wait tells which
// pair of counts the wait was entered in.
void PeerLimits::end_gate_wait(ConnectionPlace& place) {
    if (!std::exchange(place.waits_on_gate, false)) return;
    if (!std::exchange(place.owner_device_wait, false)) {
        --gate_waits_;
        if (const auto found = gate_waits_by_.find(place.address); found != gate_waits_by_.end() && --found->second == 0) {
            gate_waits_by_.erase(found);
        }
        return;
    }
    --owner_device_waits_;
    if (const auto found = owner_device_waits_by_.find(place.address);
        found != owner_device_waits_by_.end() && --found->second == 0) {
        owner_device_waits_by_.erase(found);
    }
}

void place_gate_wait_over(PeerLimits& limits, ConnectionPlace& place) {
    std::lock_guard open_lock(limits.open_mutex_);
    limits.end_gate_wait(place);
}

void release_connection_place(PeerLimits& limits, ConnectionPlace& place) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    // Erasing first also keeps free_counted_slot from handing the slot back to this place.
    if (limits.places_.erase(place.order) == 0) return;  // released already
    limits.end_gate_wait(place);
    limits.drop_share(place);
    const PlaceStanding was = place.standing;
    place.standing = PlaceStanding::Released;
    limits.settle_head_less(place);
    switch (was) {
        case PlaceStanding::Counted: limits.free_counted_slot(); break;
        case PlaceStanding::Probation: --limits.probation_; break;
        case PlaceStanding::OwnerOver: --limits.owner_over_; break;
        case PlaceStanding::DeviceOver: --limits.device_over_; break;
        // The newcomer took over this place's standing, and the address's count was lowered then,
        // so lowering either here would count it twice.
        case PlaceStanding::Displaced:
            place.standing = PlaceStanding::Displaced;
            return;  // gave its slot and its count away
        case PlaceStanding::Released: return;
    }
    limits.drop_address_count(place.address);
}

}  // namespace telvoro
