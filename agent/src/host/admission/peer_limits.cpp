#include "host/admission/peer_limits.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <utility>

#include "host/admission/source_admission.h"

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
    const std::size_t uid = address.local_uid ? (std::size_t{1} << 32) | *address.local_uid : 0;
    return std::hash<std::string_view>{}(bytes) ^ static_cast<std::size_t>(address.family) ^
           std::hash<std::size_t>{}(uid);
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

namespace {

// What the address's bucket holds at `now`, refilled since it was last used.
double tokens_at(const PeerEntry& entry, Bucket bucket, MonoTime now) {
    if (!entry.last_refill) return entry.tokens;
    const double elapsed = std::chrono::duration<double>(now - *entry.last_refill).count();
    return std::min(bucket.capacity, entry.tokens + bucket.refill_per_second * std::max(0.0, elapsed));
}

// Where a newcomer would go, decided before its address's own checks.
enum class Room { Counted, Probation, DeviceOver, InPlaceOfAnother, None };

// The checks and counts of an admission, under both locks, once the room is
// known: Blocked before Full, then the address's own count and its bucket.
std::optional<ConnectionRefusal> admit_locked(std::unordered_map<IpAddress, PeerEntry, IpAddressHash>& peers,
                                              const PeerLimitSettings& settings, Room room, const IpAddress& address,
                                              MonoTime now) {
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
    if (room == Room::None) return ConnectionRefusal::Full;
    // Loopback's own limit is the host's total, which a newcomer over it is already past.
    const bool per_address_applies = !(room != Room::Counted && loopback);
    const std::size_t per_address = loopback ? settings.max_total : settings.max_per_address;
    if (per_address_applies && entry.open >= per_address) return ConnectionRefusal::PerIp;

    entry.tokens = tokens_at(entry, bucket, now);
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

std::size_t PeerLimits::owner_over_count() const {
    std::lock_guard lock(open_mutex_);
    return owner_over_;
}

std::size_t PeerLimits::device_over_count() const {
    std::lock_guard lock(open_mutex_);
    return device_over_;
}

std::size_t PeerLimits::caller_places(const std::string& account) const {
    std::lock_guard lock(open_mutex_);
    const auto found = shares_.find(account);
    return found == shares_.end() ? 0 : found->second;
}

std::size_t PeerLimits::non_owner_places() const {
    std::lock_guard lock(open_mutex_);
    return non_owner_places_;
}

std::size_t PeerLimits::owner_device_gate_waits() const {
    std::lock_guard open_lock(open_mutex_);
    return owner_device_waits_;
}

std::size_t PeerLimits::gate_waits() const {
    std::lock_guard lock(open_mutex_);
    return gate_waits_;
}

std::size_t PeerLimits::head_less_count() const {
    std::lock_guard lock(open_mutex_);
    return head_less_total_;
}

PlaceStanding PeerLimits::standing(const ConnectionPlace& place) const {
    std::lock_guard lock(open_mutex_);
    return place.standing;
}

void PeerLimits::drop_address_count(const IpAddress& address) {
    const auto found = peers_.find(address);
    if (found != peers_.end() && found->second.open > 0) --found->second.open;
}

ConnectionPlace* PeerLimits::choose_to_give_way(MonoTime now, bool owner_devices) const {
    // The address holding most head-less connections. Of several, one that
    // opens faster than its bucket refills (it has spent more than the one
    // token of a newcomer); of equals, the oldest connection: a flood with
    // one connection per address, at its buckets' refill, must not make the
    // newcomer that has just spent its token the one to go. places_ runs from
    // the oldest, so the first place found at the highest rank is the one. A
    // connection whose head already waits in the kernel is about to be read,
    // not idle: it is passed over (asked only of a place that would be chosen).
    const auto& counts = owner_devices ? device_head_less_ : head_less_;
    std::size_t most = 0;
    for (const auto& [address, count] : counts) most = std::max(most, count);
    if (most == 0) return nullptr;
    ConnectionPlace* chosen = nullptr;
    double chosen_busy = 0;
    for (const auto& [order, place] : places_) {
        if (!place->head_less || place->owner_device != owner_devices) continue;
        const auto found = counts.find(place->address);
        if (found == counts.end() || found->second != most) continue;
        const auto peer = peers_.find(place->address);
        const Bucket bucket = bucket_for(is_loopback_address(place->address));
        const double spent = peer == peers_.end() ? 0 : bucket.capacity - tokens_at(peer->second, bucket, now);
        // Whole tokens spent beyond a newcomer's one.
        const double busy = std::floor(std::max(0.0, spent - 1.0));
        if ((!chosen || busy > chosen_busy) && !(place->bytes_waiting && place->bytes_waiting())) {
            chosen = place;
            chosen_busy = busy;
        }
    }
    return chosen;
}

std::optional<ConnectionRefusal> admit_connection(PeerLimits& limits, const IpAddress& address, MonoTime now) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    const Room room = limits.open_total_ < limits.settings_.max_total ? Room::Counted : Room::None;
    if (auto refusal = admit_locked(limits.peers_, limits.settings_, room, address, now)) return refusal;
    ++limits.open_total_;
    return std::nullopt;
}

void release_connection_slot(PeerLimits& limits, const IpAddress& address) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    limits.free_counted_slot();
    limits.drop_address_count(address);
}

std::expected<AdmittedPlace, ConnectionRefusal> admit_connection_place(PeerLimits& limits, const IpAddress& address,
                                                                       MonoTime now, bool owner_device) {
    std::lock_guard open_lock(limits.open_mutex_);
    std::lock_guard peers_lock(limits.peers_mutex_);
    const PeerLimitSettings& settings = limits.settings_;
    ConnectionPlace* giving_way = nullptr;
    Room room = Room::Counted;
    if (limits.open_total_ >= settings.max_total) {
        room = limits.probation_ < settings.max_probation ? Room::Probation : Room::None;
    }
    // Head-less connections from elsewhere give way to anyone; the owner's
    // devices' own only to another newcomer of theirs, once their places over
    // the total are taken too.
    if (room == Room::None && (giving_way = limits.choose_to_give_way(now, false))) room = Room::InPlaceOfAnother;
    if (room == Room::None && owner_device) {
        if (limits.device_over_ < settings.max_device_over) {
            room = Room::DeviceOver;
        } else if ((giving_way = limits.choose_to_give_way(now, true))) {
            room = Room::InPlaceOfAnother;
        }
    }
    if (auto refusal = admit_locked(limits.peers_, settings, room, address, now)) return std::unexpected(*refusal);

    AdmittedPlace admitted{std::make_shared<ConnectionPlace>(), {}};
    ConnectionPlace& place = *admitted.place;
    place.address = address;
    place.order = limits.next_order_++;
    place.opened = now;
    place.while_full = room != Room::Counted;
    switch (room) {
        case Room::Counted: ++limits.open_total_; break;
        case Room::Probation:
            place.standing = PlaceStanding::Probation;
            ++limits.probation_;
            break;
        case Room::DeviceOver:
            place.standing = PlaceStanding::DeviceOver;
            ++limits.device_over_;
            break;
        case Room::InPlaceOfAnother:
            place.standing = giving_way->standing;
            giving_way->standing = PlaceStanding::Displaced;
            limits.settle_head_less(*giving_way);
            limits.drop_address_count(giving_way->address);
            admitted.displaced = giving_way->give_way;
            break;
        case Room::None: break;  // refused above
    }
    // An owner's device keeps as many head-less connections as a LAN address
    // may hold at all; loopback's beyond those (a local process's flood, say)
    // give way as anyone's do.
    if (owner_device) {
        const auto kept = limits.device_head_less_.find(address);
        place.owner_device = kept == limits.device_head_less_.end() || kept->second < settings.max_per_address;
    }
    limits.places_.emplace(place.order, &place);
    limits.settle_head_less(place);
    return admitted;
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
