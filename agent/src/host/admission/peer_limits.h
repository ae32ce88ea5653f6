#pragma once
// How many connections the host holds, in all and per address, how fast one
// address may open new ones, and the block after repeated refused sign-ins.
//
// One party must not be able to shut the owner out, so beyond the counts
// above each connection's place says how far it has shown itself:
// - A full host takes a few newcomers "on probation", over the total.
// - When those places are full too, a newcomer takes the place of a
//   head-less connection (its head is not complete yet) of the address that
//   holds most such connections; of addresses that hold equally many, one
//   opening faster than its bucket refills, and of equals the oldest
//   connection, never the newcomer's that has just spent its token. A caller
//   that sends its head at once, or soon, is past that before a flood can
//   open as many connections as there are head-less places; the buckets
//   bound how fast a flood opens them.
// - An address from which the owner was admitted lately is the owner's
//   device: its head-less connections, up to as many as a LAN address may
//   hold, never give way to a newcomer from elsewhere, however slow their
//   heads. Its own newcomer takes the place of a head-less connection from
//   elsewhere, else one of a few places of the owner's devices over the
//   total, else that of the owner's devices' head-less connections the
//   order above picks.
// - A complete head never gives way, whether it waits for its gate answer or
//   its body (the gate bounds its own look-ups).
// - A refused caller gives its place back as soon as it is judged.
// - An admitted caller without Owner access holds a share of the places, not
//   all of them, and such callers together leave a reserve of places free for
//   connections not yet judged; the owner is served over the total within a
//   bound of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "host/admission/peer_address.h"

namespace telvoro {

struct PeerLimitSettings {
    std::size_t max_total = 64;
    std::size_t max_per_address = 16;
    std::chrono::seconds refusal_window{60};
    std::chrono::seconds block_for{300};
    std::uint32_t refusals_to_block = 10;
    std::size_t prune_at = 4096;  // peers kept before idle entries are dropped
    std::size_t max_probation = 16;  // newcomers taken on probation while the host is full
    std::size_t max_per_caller = 16;  // places of one admitted caller without Owner access
    std::size_t max_owner_over = 64;  // the owner's places over the total
    std::size_t max_device_over = 16;  // places over the total for newcomers from the owner's devices
    // Places of the total that callers without Owner access together never take.
    std::size_t non_owner_reserve = 16;
    // Gate waits one address holds of the others' for credentials never
    // allowed (callers joining another's look-up included), so that no one
    // source holds them all.
    std::size_t gate_waits_per_address = 16;
    // Gate waits of the owner's devices over the bound of the others' waits,
    // in all and per address (a local process shares the loopback address).
    std::size_t owner_device_gate_waits = 8;
    std::size_t owner_device_gate_waits_per_address = 4;
};

struct PeerEntry {
    std::size_t open = 0;  // counted and on probation
    double tokens = 0;
    std::optional<MonoTime> last_refill;
    std::optional<MonoTime> refusal_window_start;
    std::uint32_t refusals = 0;
    std::optional<MonoTime> blocked_until;
};

enum class ConnectionRefusal { Full, PerIp, Rate, Blocked };

// "Full", "PerIp", "Rate", "Blocked".
std::string_view connection_refusal_name(ConnectionRefusal refusal);

// Where an admitted connection stands in the limits.
enum class PlaceStanding {
    Counted,    // holds a slot of the host's total
    Probation,  // admitted while the host was full; holds no slot
    OwnerOver,  // an owner's connection served over the total
    DeviceOver,  // admitted from an owner's device while every other place was held; holds no slot
    Displaced,  // gave its place to a newcomer and is being closed
    Released    // gave its place back (judged, or ended)
};

// One admitted connection's place, held by the connection from its admission
// to its end (release_connection_place). Read and written under the limits'
// lock only.
struct ConnectionPlace {
    IpAddress address;
    std::uint64_t order = 0;  // admission order: lower is older
    MonoTime opened{};
    bool while_full = false;  // admitted while every counted slot was taken
    bool owner_device = false;  // from an owner's device, and kept from newcomers from elsewhere
    PlaceStanding standing = PlaceStanding::Counted;
    bool head_complete = false;  // its request head was read whole
    bool caller_shown = false;  // an admitted caller has been shown
    bool head_less = false;  // counted among its address's connections that may give way
    bool waits_on_gate = false;  // its caller waits for the gate to look its credential up
    bool owner_device_wait = false;  // that wait is one of the owner's devices' own
    std::optional<std::string> share;  // the account whose share it holds
    // Closes the connection without an answer, when it gives way.
    std::function<void()> give_way;
    // True while bytes it was sent wait unread in the kernel: its head is on
    // its way to being read, so it is not idle and is passed over when a
    // connection must give way. Empty: never.
    std::function<bool()> bytes_waiting;
};

// What showing an admitted caller gives the connection.
enum class CallerPlace {
    Admitted,
    OverShare,  // the caller already holds its share of the places
    PortBusy,   // callers without Owner access hold every place they may
    Gone        // the connection gave its place away meanwhile
};

// An admission: the place, and the give-way of the connection whose place it
// took (to be run outside the lock), when it took one.
struct AdmittedPlace {
    std::shared_ptr<ConnectionPlace> place;
    std::function<void()> displaced;
};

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
    [[nodiscard]] std::size_t probation_count() const;
    [[nodiscard]] std::size_t owner_over_count() const;
    [[nodiscard]] std::size_t device_over_count() const;
    // Places held by an account's admitted connections.
    [[nodiscard]] std::size_t caller_places(const std::string& account) const;
    // Places held by every admitted caller without Owner access.
    [[nodiscard]] std::size_t non_owner_places() const;
    // Connections that would give way to a newcomer.
    [[nodiscard]] std::size_t head_less_count() const;
    // Connections whose callers wait for a gate look-up, beside the waits of
    // the owner's devices' own.
    [[nodiscard]] std::size_t gate_waits() const;
    [[nodiscard]] std::size_t owner_device_gate_waits() const;
    [[nodiscard]] PlaceStanding standing(const ConnectionPlace& place) const;

private:
    friend std::optional<ConnectionRefusal> admit_connection(PeerLimits&, const IpAddress&, MonoTime);
    friend void release_connection_slot(PeerLimits&, const IpAddress&);
    friend bool check_refusal_limit(PeerLimits&, const IpAddress&, MonoTime);
    friend std::expected<AdmittedPlace, ConnectionRefusal> admit_connection_place(PeerLimits&, const IpAddress&,
                                                                                  MonoTime, bool);
    friend void set_give_way(PeerLimits&, ConnectionPlace&, std::function<void()>, std::function<bool()>);
    friend void place_head_complete(PeerLimits&, ConnectionPlace&);
    friend CallerPlace place_caller_shown(PeerLimits&, ConnectionPlace&, const std::optional<std::string>&, bool);
    friend bool place_waits_on_gate(PeerLimits&, ConnectionPlace&, bool, bool);
    friend void place_gate_wait_over(PeerLimits&, ConnectionPlace&);
    friend void release_connection_place(PeerLimits&, ConnectionPlace&);

    // A counted slot came free: an owner's connection over the total, else
    // the oldest connection of an owner's device over it, else the oldest
    // probationer takes it, else the total goes down.
    void free_counted_slot();
    void drop_address_count(const IpAddress& address);
    void drop_share(ConnectionPlace& place);
    // The place's gate wait, if any, ends. Under open_mutex_.
    void end_gate_wait(ConnectionPlace& place);
    // Brings the place's head-less count in line with what it now is.
    void settle_head_less(ConnectionPlace& place);
    // The connection that gives way to a newcomer, if any may, among the
    // owner's devices' connections or among the others. Under both locks.
    [[nodiscard]] ConnectionPlace* choose_to_give_way(MonoTime now, bool owner_devices) const;

    PeerLimitSettings settings_;
    mutable std::mutex open_mutex_;  // always taken before peers_mutex_
    std::size_t open_total_ = 0;
    // Under open_mutex_: the places of the connections admitted with one, by age.
    std::map<std::uint64_t, ConnectionPlace*> places_;
    std::uint64_t next_order_ = 0;
    std::size_t probation_ = 0;
    std::size_t owner_over_ = 0;
    std::size_t device_over_ = 0;
    std::unordered_map<std::string, std::size_t> shares_;
    std::size_t non_owner_places_ = 0;  // the sum of shares_
    std::size_t gate_waits_ = 0;  // places whose callers wait for a gate look-up
    std::unordered_map<IpAddress, std::size_t, IpAddressHash> gate_waits_by_;
    std::size_t owner_device_waits_ = 0;  // of the owner's devices, over gate_waits_
    std::unordered_map<IpAddress, std::size_t, IpAddressHash> owner_device_waits_by_;
    // Per address, its connections that may give way; addresses with none are dropped.
    std::unordered_map<IpAddress, std::size_t, IpAddressHash> head_less_;
    // The same for connections admitted from the owner's devices, counted apart.
    std::unordered_map<IpAddress, std::size_t, IpAddressHash> device_head_less_;
    std::size_t head_less_total_ = 0;
    mutable std::mutex peers_mutex_;
    std::unordered_map<IpAddress, PeerEntry, IpAddressHash> peers_;
};

// Admits and counts a connection of the canonical address, or says why not.
std::optional<ConnectionRefusal> admit_connection(PeerLimits& limits, const IpAddress& address, MonoTime now);

// Gives back one admitted connection's counts (never below zero).
void release_connection_slot(PeerLimits& limits, const IpAddress& address);

// As admit_connection, but a newcomer that finds the host full is taken on
// probation while fewer than max_probation are, and when those are full too
// it takes the place of a head-less connection or, from an owner's device,
// one of their places over the total (see the top of this file), after the
// same Blocked, PerIp and bucket checks (a loopback address has no
// per-address limit of its own over the total). The place is registered
// until release_connection_place.
std::expected<AdmittedPlace, ConnectionRefusal> admit_connection_place(PeerLimits& limits, const IpAddress& address,
                                                                       MonoTime now, bool owner_device = false);

// How the place's connection is closed when it gives way, and how to tell
// that bytes it was sent wait unread (see ConnectionPlace::bytes_waiting).
void set_give_way(PeerLimits& limits, ConnectionPlace& place, std::function<void()> give_way,
                  std::function<bool()> bytes_waiting = {});

// The place's connection has read its request head whole: it no longer gives
// way, while it waits for its gate answer or its body.
void place_head_complete(PeerLimits& limits, ConnectionPlace& place);

// The place's connection has shown an admitted caller: it no longer gives
// way. A caller without Owner access takes one of its account's share (none
// left: OverShare) and one of the places such callers may hold together
// (none left, counting the places waiting for the gate: PortBusy); refused,
// nothing changes. A probationer takes a free
// slot, or, for the owner, one of the owner's places over the total; so does
// a connection on an owner's device's place over the total, which keeps
// that place for the owner alone (another caller there: PortBusy).
CallerPlace place_caller_shown(PeerLimits& limits, ConnectionPlace& place, const std::optional<std::string>& account,
                               bool owner);

// The place's caller is to wait for a gate look-up, and so, its head being
// complete, to hold its place until judged. Callers without Owner access and
// those waiting together hold at most the total, so that the places over it
// stay for connections that may give way: false, and nothing changes, when
// they hold it all already (or the place has gone); one address holds a share
// of them, unless its credential was allowed before (`known`: no made-up
// one). A caller from one of the owner's devices then takes one of the waits
// kept for those devices.
bool place_waits_on_gate(PeerLimits& limits, ConnectionPlace& place, bool owner_device = false, bool known = false);
// The place's look-up has answered (or was dropped).
void place_gate_wait_over(PeerLimits& limits, ConnectionPlace& place);

// Gives back what the place holds (once; later calls do nothing); a counted
// slot goes on as free_counted_slot says.
void release_connection_place(PeerLimits& limits, ConnectionPlace& place);

// Records one refused sign-in; true when the address has just been blocked.
// Loopback callers are never counted.
bool check_refusal_limit(PeerLimits& limits, const IpAddress& address, MonoTime now);

}  // namespace telvoro
