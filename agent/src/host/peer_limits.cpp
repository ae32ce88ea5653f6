/*
 * Decides whether a connection may come in and keeps the counts that decision rests on. Both
 * admission functions go through admit_locked, which checks the block, the total, the address's
 * count and its token bucket, and changes the open counts only on success. Each admission needs
 * its matching release, or its slot stays taken. Host-wide counts and places are guarded by
 * open_mutex_, address entries by peers_mutex_; code that needs both takes them in that order,
 * since the reverse could deadlock.
 */
#include "host/peer_limits.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "host/source_admission.h"

namespace telvoro {

namespace {

// A token bucket: each admitted connection takes one token, and time puts tokens back up to the
// capacity.
struct Bucket {
    double capacity;
    double refill_per_second;
};

Bucket bucket_for(bool loopback) {
    // Loopback may open 200 at once and 60 a second after that, other addresses 100 and 20. An
    // emptied bucket of the second kind is full again after 5 seconds.
    return loopback ? Bucket{200, 60} : Bucket{100, 20};
}

// A new address starts with a full bucket. Its last_refill stays empty, so the first admission
// adds nothing for time passed.
PeerEntry new_entry(double capacity) {
    PeerEntry entry;
    entry.tokens = capacity;
    return entry;
}

bool blocked_at(const PeerEntry& entry, MonoTime now) {
    // The block ends exactly at blocked_until. The old stamp is left in place and simply stops
    // counting.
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
    // Reached only by a value outside the enumerators.
    return "Full";
}

std::size_t IpAddressHash::operator()(const IpAddress& address) const noexcept {
    const std::string_view bytes(reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size());
    // Mixing in the family separates addresses of different families that have the same bytes.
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
    // Returns a copy, because a reference into the map would be used after the lock is released.
    return found->second;
}

std::size_t PeerLimits::peer_count() const {
    std::lock_guard lock(peers_mutex_);
    return peers_.size();
}

namespace {

// The checks and counts of an admission, under both locks. `probation`: the
// host is full and the newcomer would go on probation.
std::optional<ConnectionRefusal> admit_locked(std::unordered_map<IpAddress, PeerEntry, IpAddressHash>& peers,
                                              const PeerLimitSettings& settings, std::size_t open_total,
                                              std::size_t probation, const IpAddress& address, MonoTime now,
                                              bool& on_probation) {
    // The map is scanned only when an unknown address meets a full map. Entries with open
    // connections must stay so that their release finds the count, and blocked ones so that the
    // block holds; the map can therefore grow past prune_at.
    if (peers.size() >= settings.prune_at && !peers.contains(address)) {
        std::erase_if(peers, [now](const auto& item) {
            return item.second.open == 0 && !blocked_at(item.second, now);
        });
    }
    const bool loopback = is_loopback_address(address);
    const Bucket bucket = bucket_for(loopback);
    // An existing entry keeps its tokens and counts. A newcomer's entry stays in the map even if
    // it is refused below.
    auto [it, inserted] = peers.try_emplace(address, new_entry(bucket.capacity));
    PeerEntry& entry = it->second;

    // The block, total and per-address refusals return before the bucket is touched, so they cost
    // no token.
    if (blocked_at(entry, now)) return ConnectionRefusal::Blocked;
    on_probation = open_total >= settings.max_total;
    if (on_probation && probation >= settings.max_probation) return ConnectionRefusal::Full;
    // Loopback's own limit is the host's total, which probation is already past.
    const bool per_address_applies = !(on_probation && loopback);
    const std::size_t per_address = loopback ? settings.max_total : settings.max_per_address;
    if (per_address_applies && entry.open >= per_address) return ConnectionRefusal::PerIp;

    if (entry.last_refill) {
        const double elapsed = std::chrono::duration<double>(now - *entry.last_refill).count();
        // With 0.5 tokens left, an address that is not loopback has 40.5 after 2 seconds. A time
        // earlier than the last refill adds nothing instead of taking tokens away.
        entry.tokens = std::min(bucket.capacity, entry.tokens + bucket.refill_per_second * std::max(0.0, elapsed));
    }
    // Moved on even when the rate check then refuses, since the time up to now has been credited
    // and must not be credited again.
    entry.last_refill = now;
    if (entry.tokens < 1.0) return ConnectionRefusal::Rate;

    entry.tokens -= 1.0;
    ++entry.open;
    return std::nullopt;
}

}  // namespace

std::size_t PeerLimits::probation_count() const {
    std::lock_guard lock(open_mutex_);
    return probation_;
}

PlaceStanding PeerLimits::standing(const ConnectionPlace& place) const {
    std::lock_guard lock(open_mutex_);
    return place.standing;
}

void PeerLimits::free_counted_slot() {
    // The map is ordered by admission, so the first probationer found is the oldest. The slot
    // passes straight to it and the total stays: 64 open with 3 on probation becomes 64 with 2.
    // The caller holds open_mutex_.
    for (auto& [order, place] : places_) {
        if (place->standing != PlaceStanding::Probation) continue;
        place->standing = PlaceStanding::Counted;
        --probation_;
        return;
    }
    if (open_total_ > 0) --open_total_;
}

// The caller holds peers_mutex_. The entry remains at zero open connections, keeping its bucket
// and refusals until pruning drops it.
void PeerLimits::drop_address_count(const IpAddress& address) {
    const auto found = peers_.find(address);
    if (found != peers_.end() && found->second.open > 0) --found->second.open;
}

std::optional<ConnectionRefusal> admit_connection(PeerLimits& limits, const IpAddress& address, MonoTime now) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    auto settings = limits.settings_;
    // With the limit at zero and zero passed as the probation count, a full host gives Full. The
    // change is made on a copy, so the shared settings stay as they are.
    settings.max_probation = 0;  // no place to hold a probationer by
    bool on_probation = false;
    if (auto refusal = admit_locked(limits.peers_, settings, limits.open_total_, 0, address, now, on_probation)) {
        return refusal;
    }
    ++limits.open_total_;
    return std::nullopt;
}

void release_connection_slot(PeerLimits& limits, const IpAddress& address) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    // The freed slot may go to a connection admitted with a place, since both kinds share one
    // total.
    limits.free_counted_slot();
    limits.drop_address_count(address);
}

std::expected<std::shared_ptr<ConnectionPlace>, ConnectionRefusal> admit_connection_place(PeerLimits& limits,
                                                                                          const IpAddress& address,
                                                                                          MonoTime now) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    bool on_probation = false;
    if (auto refusal = admit_locked(limits.peers_, limits.settings_, limits.open_total_, limits.probation_, address,
                                    now, on_probation)) {
        return std::unexpected(*refusal);
    }
    auto place = std::make_shared<ConnectionPlace>();
    place->address = address;
    place->order = limits.next_order_++;
    if (on_probation) {
        place->standing = PlaceStanding::Probation;
        ++limits.probation_;
    } else {
        ++limits.open_total_;
    }
    // The map holds a plain pointer and does not keep the place alive. The holder must call
    // release_connection_place before letting go of its last reference.
    limits.places_.emplace(place->order, place.get());
    return place;
}

void set_give_way(PeerLimits& limits, ConnectionPlace& place, std::function<void()> give_way) {
    std::lock_guard open_lock(limits.open_mutex_);
    place.give_way = std::move(give_way);
}

std::function<void()> place_head_read(PeerLimits& limits, ConnectionPlace& place) {
    std::lock_guard open_lock(limits.open_mutex_);
    if (place.head_read) return {};
    // Recorded for counted connections too, which is what keeps them from being chosen to give
    // way.
    place.head_read = true;
    if (place.standing != PlaceStanding::Probation) return {};
    if (limits.open_total_ < limits.settings_.max_total) {
        ++limits.open_total_;
    } else {
        // Searching in admission order finds the oldest counted connection that has not delivered
        // a head.
        const auto victim = std::find_if(limits.places_.begin(), limits.places_.end(), [](const auto& item) {
            return item.second->standing == PlaceStanding::Counted && !item.second->head_read;
        });
        // Every counted connection is past its head: served over the total.
        if (victim == limits.places_.end()) return {};
        ConnectionPlace& gone = *victim->second;
        // Marks that the slot and the address count are already given up, so the later release of
        // this place returns neither a second time. The total does not change, as one connection
        // replaces another.
        gone.standing = PlaceStanding::Displaced;
        {
            std::lock_guard peers_lock(limits.peers_mutex_);
            limits.drop_address_count(gone.address);
        }
        place.standing = PlaceStanding::Counted;
        --limits.probation_;
        // Returned, not called, because closing may lead to release_connection_place, which takes
        // the lock still held here. It is empty if set_give_way has not been called for that
        // place.
        return gone.give_way;
    }
    place.standing = PlaceStanding::Counted;
    --limits.probation_;
    return {};
}

void release_connection_place(PeerLimits& limits, ConnectionPlace& place) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    // The erase makes a second release harmless and removes the pointer before the place can be
    // destroyed.
    if (limits.places_.erase(place.order) == 0) return;  // released already
    switch (place.standing) {
        case PlaceStanding::Counted: limits.free_counted_slot(); break;
        case PlaceStanding::Probation: --limits.probation_; break;
        case PlaceStanding::Displaced: return;  // gave its slot and its count away
    }
    limits.drop_address_count(place.address);
}

bool check_refusal_limit(PeerLimits& limits, const IpAddress& address, MonoTime now) {
    if (is_loopback_address(address)) return false;
    std::lock_guard peers_lock(limits.peers_mutex_);
    const auto& settings = limits.settings_;
    auto [it, inserted] = limits.peers_.try_emplace(address, new_entry(bucket_for(false).capacity));
    PeerEntry& entry = it->second;
    // The window is fixed from its first refusal and does not slide with later ones; its last
    // instant still counts.
    if (entry.refusal_window_start && now - *entry.refusal_window_start <= settings.refusal_window) {
        if (entry.refusals < UINT32_MAX) ++entry.refusals;
        if (entry.refusals >= settings.refusals_to_block) {
            // With the default settings, the tenth refusal within 60 seconds blocks the address
            // for 300. This refuses new admissions only; connections already open are not closed
            // here.
            entry.blocked_until = now + settings.block_for;
            entry.refusals = 0;
            entry.refusal_window_start.reset();
            return true;
        }
        return false;
    }
    // Either there was no window or the last one has run out, so this refusal is the first of a
    // new one.
    entry.refusal_window_start = now;
    entry.refusals = 1;
    return false;
}

}  // namespace telvoro
