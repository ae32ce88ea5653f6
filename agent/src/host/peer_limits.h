#pragma once
// How many connections the host holds, in all and per address, how fast one
// address may open new ones, and the block after repeated refused sign-ins.
//
// A full host still takes a few newcomers "on probation": they hold no slot of
// the total, and one that delivers a complete head takes the place of the
// oldest connection that has not, so one party filling the port with
// connections that never ask anything cannot shut everyone else out. A
// connection gives way only to a newcomer that has shown itself with a head,
// never to a mere arrival: a peer that reopens what was closed would
// otherwise drain the address's bucket, which loopback callers share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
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
    std::size_t max_probation = 16;  // newcomers taken on probation while the host is full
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
    Displaced   // gave its slot to a newcomer and is being closed
};

// One admitted connection's place, held by the connection from its admission
// to its end (release_connection_place). Read and written under the limits'
// lock only.
struct ConnectionPlace {
    IpAddress address;
    std::uint64_t order = 0;  // admission order: lower is older
    PlaceStanding standing = PlaceStanding::Counted;
    bool head_read = false;  // a complete head has arrived
    // Closes the connection without an answer, when it gives way.
    std::function<void()> give_way;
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
    [[nodiscard]] PlaceStanding standing(const ConnectionPlace& place) const;

private:
    friend std::optional<ConnectionRefusal> admit_connection(PeerLimits&, const IpAddress&, MonoTime);
    friend void release_connection_slot(PeerLimits&, const IpAddress&);
    friend bool check_refusal_limit(PeerLimits&, const IpAddress&, MonoTime);
    friend std::expected<std::shared_ptr<ConnectionPlace>, ConnectionRefusal> admit_connection_place(
        PeerLimits&, const IpAddress&, MonoTime);
    friend void set_give_way(PeerLimits&, ConnectionPlace&, std::function<void()>);
    friend std::function<void()> place_head_read(PeerLimits&, ConnectionPlace&);
    friend void release_connection_place(PeerLimits&, ConnectionPlace&);

    // A counted slot came free: the oldest probationer takes it, else the total goes down.
    void free_counted_slot();
    void drop_address_count(const IpAddress& address);

    PeerLimitSettings settings_;
    mutable std::mutex open_mutex_;  // always taken before peers_mutex_
    std::size_t open_total_ = 0;
    // Under open_mutex_: the places of the connections admitted with one, by age.
    std::map<std::uint64_t, ConnectionPlace*> places_;
    std::uint64_t next_order_ = 0;
    std::size_t probation_ = 0;
    mutable std::mutex peers_mutex_;
    std::unordered_map<IpAddress, PeerEntry, IpAddressHash> peers_;
};

// Admits and counts a connection of the canonical address, or says why not.
std::optional<ConnectionRefusal> admit_connection(PeerLimits& limits, const IpAddress& address, MonoTime now);

// Gives back one admitted connection's counts (never below zero).
void release_connection_slot(PeerLimits& limits, const IpAddress& address);

// As admit_connection, but a newcomer that finds the host full is taken on
// probation while fewer than max_probation are (after the same Blocked,
// PerIp and bucket checks; a loopback address has no per-address limit of its
// own there). The place is registered until release_connection_place.
std::expected<std::shared_ptr<ConnectionPlace>, ConnectionRefusal> admit_connection_place(PeerLimits& limits,
                                                                                          const IpAddress& address,
                                                                                          MonoTime now);

// How the place's connection is closed when it gives way.
void set_give_way(PeerLimits& limits, ConnectionPlace& place, std::function<void()> give_way);

// The place's connection has delivered a complete head. A probationer then
// takes a free slot, else the slot of the oldest counted connection still
// without a head (whose give-way is returned, for the caller to run outside
// the lock), else it is served over the total and stays on probation.
std::function<void()> place_head_read(PeerLimits& limits, ConnectionPlace& place);

// Gives back what the place holds; a counted slot goes to the oldest
// probationer when there is one.
void release_connection_place(PeerLimits& limits, ConnectionPlace& place);

// Records one refused sign-in; true when the address has just been blocked.
// Loopback callers are never counted.
bool check_refusal_limit(PeerLimits& limits, const IpAddress& address, MonoTime now);

}  // namespace telvoro
