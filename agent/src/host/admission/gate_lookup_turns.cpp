/*
 * Shares one lane's workers fairly: next() serves kOwnersOwn first, then one look-up per source in
 * rotation. A source stands in turns exactly while it has something queued. The counts also cover
 * running look-ups, so each one taken by next() still needs remove() when it ends. Nothing locks
 * here; the callers hold the mutex.
 */
#include "host/admission/gate_lookups_impl.h"

#include <string>
#include <utility>

namespace telvoro::gate_lookups_detail {

void Lane::add(const PendingPtr& pending) {
    ++count;
    ++per_source[pending->address];
    auto& mine = queued[pending->address];
    if (mine.empty() && pending->address != kOwnersOwn) turns.push_back(pending->address);
    mine.push_back(pending);
}

void Lane::remove(const PendingPtr& pending) {
    --count;
    if (const auto found = per_source.find(pending->address); found != per_source.end() && --found->second == 0) {
        per_source.erase(found);
    }
    const auto mine = queued.find(pending->address);
    // A running look-up has already left its queue, so only the counts change for it.
    if (mine == queued.end() || std::erase(mine->second, pending) == 0 || !mine->second.empty()) return;
    queued.erase(mine);
    std::erase(turns, pending->address);
}

PendingPtr Lane::next() {
    if (const auto owners = queued.find(kOwnersOwn); owners != queued.end()) {
        PendingPtr pending = owners->second.front();
        owners->second.pop_front();
        if (owners->second.empty()) queued.erase(owners);
        return pending;
    }
    if (turns.empty()) return nullptr;
    const std::string source = std::move(turns.front());
    turns.pop_front();
    const auto mine = queued.find(source);
    PendingPtr pending = mine->second.front();
    mine->second.pop_front();
    if (mine->second.empty()) {
        queued.erase(mine);
    } else {
        // Back to the end of the line: with a1, a2 and b1 queued in that order, a1, b1, a2 are
        // served.
        turns.push_back(source);
    }
    return pending;
}

std::vector<PendingPtr> Lane::all_queued() const {
    std::vector<PendingPtr> out;
    for (const auto& [source, mine] : queued) out.insert(out.end(), mine.begin(), mine.end());
    return out;
}

}  // namespace telvoro::gate_lookups_detail
