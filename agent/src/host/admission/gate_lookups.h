#pragma once
// Look-ups at the gate's checker for credentials whose answer is not cached.
// Anyone who reaches the port can make a credential up, and each one costs a
// call to the service, so the look-ups are bounded: in total and per source
// address, on a few workers of their own (never the host's blocking pool, so
// file work is not starved by them). Callers asking about the same credential
// share one look-up. A caller that goes is let go at once, but its look-up
// keeps its place for a while: an app that gives up before its turn and asks
// again finds it there (or its answer cached), not the back of the queue. One
// nobody asks for again within that while is dropped before it runs. Every
// worker, and the sweeper, is created at the first look-up.
//
// Three lanes, each with its own bound and workers, so that nobody else can
// take what the owner needs:
// - Known: credentials the gate has allowed before (a caller whose answer
//   expired); those an Owner was admitted with go ahead of every other;
// - OwnerDevice: credentials never allowed, from the owner's devices
//   (addresses an Owner was admitted from lately), a few per device;
// - Unknown: everything else, made-up credentials included.
// Within a lane, sources with look-ups waiting are asked in turn, not in
// arrival order, so a flood arriving hundreds of times a second never wins
// every freed worker. When the unknown lane is full, a newcomer takes the
// place of a queued look-up of a source that would still hold more than the
// newcomer, or as many with a newer asking: of those, the source holding
// most, then the newest asking. A source's asking dates from its first ask
// for a credential, kept while it asks for that one again now and then, even
// when turned away each time. So among sources holding one look-up each, the
// one that waited longest keeps its place however many newer ones arrive,
// and a flood that makes a credential up for every ask is always the newest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "host/admission/device_gate.h"
#include "host/admission/peer_address.h"

namespace telvoro {

enum class LookupLane : std::uint8_t { OwnerDevice, Known, Unknown };

// The error a caller gets when its look-up finds no room or loses its place.
inline constexpr std::string_view kLookupsFull = "too many sign-in checks are waiting";

struct GateLookupSettings {
    std::size_t owner_device_workers = 2;
    std::size_t known_workers = 2;
    std::size_t unknown_workers = 4;
    // Look-ups queued or running, by distinct credential.
    std::size_t max_owner_device = 8;
    // Of one device (a local process shares the loopback address with the owner).
    std::size_t max_owner_device_per_address = 4;
    std::size_t max_known = 16;
    // Of the credentials an Owner was admitted with, beside max_known.
    std::size_t max_owners_own = 4;
    std::size_t max_unknown = 32;
    std::size_t max_unknown_per_address = 8;
    // Callers joining a look-up of the unknown lane that another source
    // asked for first, in all: joins from many sources never hold every gate
    // wait. A source's own joins are bounded by its share of the waits.
    std::size_t max_unknown_joined = 16;
    // How long a source's asking keeps its age without a new ask.
    std::chrono::seconds turn_kept{30};
    // How long a look-up whose callers all went keeps its place for one of
    // them to ask again: beyond a queue's worth of look-ups at a slow service.
    std::chrono::seconds kept_without_caller{20};
    // Sources whose asking is remembered.
    std::size_t max_sources = 4096;
    // How often queued look-ups are looked over for callers that have gone,
    // so their connections are let go before a worker reaches them.
    std::chrono::milliseconds sweep_every{250};
    // How long a stop waits for a worker whose checker ignores it.
    std::chrono::milliseconds join_limit{1500};
};

struct LookupWaiter {
    IpAddress address;  // canonical source address
    // True once the caller's connection has gone; asked on a worker (or the
    // submitting) thread. Empty: never.
    std::function<bool()> gone;
    // Called once: with the gate's outcome (GateUnavailable{kLookupsFull}
    // when its queued look-up gave its place to another source's), or with
    // none once this caller has gone. Called on a worker thread or the
    // thread that submits; a stop destroys it uncalled instead.
    std::move_only_function<void(std::optional<GateOutcome>)> done;
    // The address is one an Owner caller was admitted from lately.
    bool owner_device = false;
};

enum class LookupAdmission : std::uint8_t {
    Queued,  // a new look-up
    Joined,  // one for the same credential was already queued or running
    Full     // over a bound: the caller is not kept, `done` is never called
};

class GateLookups {
public:
    explicit GateLookups(std::shared_ptr<DeviceGate> gate, GateLookupSettings settings = {});
    GateLookups(const GateLookups&) = delete;
    GateLookups& operator=(const GateLookups&) = delete;
    ~GateLookups();

    // Looks the trimmed, non-empty credential up for `waiter`. A bound that is
    // full is first cleared of look-ups nobody asked for again in time. Asking
    // again for a look-up kept without its callers makes the waiter its caller.
    LookupAdmission submit(std::string credential, LookupWaiter waiter);

    // Drops every waiter unanswered, ends running checks through their stop
    // and joins the workers within the join limit. Later submits start anew.
    void stop();

    // Look-ups queued or running in a lane, and of an address in a lane.
    [[nodiscard]] std::size_t in_flight(LookupLane lane) const;
    [[nodiscard]] std::size_t in_flight_from(const IpAddress& address, LookupLane lane = LookupLane::Unknown) const;
    // The most look-ups in flight at once since the start.
    [[nodiscard]] std::size_t most_in_flight() const;
    // A caller turned away before it could be submitted (its place may not
    // wait), counted with those turned away as Full.
    void note_turned_away();
    // Callers turned away as Full since the last call that returned a count;
    // a count at most once per `every` (none otherwise), for a log line that
    // a flood cannot multiply.
    std::optional<std::size_t> full_since_last_note(MonoTime now, std::chrono::seconds every);

    // Runs the next look-up of the lane on the calling thread; false when none
    // is queued. For a setting without workers of that lane (tests).
    bool run_one(LookupLane lane);
    // Lets go of the queued callers that have gone now, and drops look-ups
    // kept too long without one, as the sweep does; how many callers.
    std::size_t sweep();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace telvoro
