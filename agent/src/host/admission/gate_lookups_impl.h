#pragma once
// Inside the gate look-ups only: one credential's look-up, and a lane's
// look-ups queued per source and taken in the sources' turns.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/admission/gate_lookups.h"

namespace telvoro::gate_lookups_detail {

// The source under which look-ups of the credentials an Owner was admitted
// with are queued, whoever sends them: they go ahead of every turn.
inline const std::string kOwnersOwn;

// One credential's look-up and the callers waiting for it.
struct Pending {
    std::string credential;
    LookupLane lane = LookupLane::Unknown;
    std::string address;  // the source whose turn and count it takes
    std::uint64_t since = 0;  // the age of its source's asking for it, lower being older
    std::vector<LookupWaiter> waiters;
    // Set once its callers have all gone: dropped unless asked for again by then.
    std::optional<MonoTime> kept_until;
    bool running = false;
    bool dropped = false;  // taken out; its counts are gone already
};
using PendingPtr = std::shared_ptr<Pending>;

// The look-ups of one lane: counted per source, queued per source, and the
// sources with look-ups queued in the order of their turns.
struct Lane {
    std::size_t count = 0;  // queued or running
    std::map<std::string, std::size_t> per_source;
    std::map<std::string, std::deque<PendingPtr>> queued;  // oldest first
    std::deque<std::string> turns;                          // next first

    [[nodiscard]] std::size_t held_by(const std::string& source) const {
        const auto found = per_source.find(source);
        return found == per_source.end() ? 0 : found->second;
    }

    void add(const PendingPtr& pending);

    [[nodiscard]] bool empty() const { return queued.empty(); }

    // Takes the look-up out of the counts and, when still queued, the queue.
    void remove(const PendingPtr& pending);

    // The owner's own look-ups first; then the next source's oldest queued
    // look-up, that source's turn coming again after every other source's.
    PendingPtr next();

    [[nodiscard]] std::vector<PendingPtr> all_queued() const;
};

}  // namespace telvoro::gate_lookups_detail
