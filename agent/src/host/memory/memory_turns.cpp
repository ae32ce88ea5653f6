/*
 * Shares a fixed budget of bytes among callers, each grant being a MemoryHold whose destruction
 * returns its bytes and lets waiters in. Requests that do not fit queue in lanes, and turn_ passes
 * from lane to lane so that one caller's long queue does not shut out the others. State changes
 * under lock_, while grants and cancels run after it is released because they can come back into
 * this class.
 */
#include "host/memory/memory_turns.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace telvoro {

namespace {

// Unknown callers share one lane. The differing first characters keep an account's key from
// matching theirs.
std::string lane_key(const WorkLane& lane) {
    return lane.kind == WorkLane::Kind::Unknown ? std::string("\x01unknown") : "c" + lane.account;
}

}  // namespace

// With a budget of 0 every request would be cut to 0 bytes and pass; with 1, nonempty requests go
// one at a time.
MemoryTurns::MemoryTurns(std::size_t budget) : budget_(std::max<std::size_t>(budget, 1)) {}

// granted may run before this returns, or later on whichever thread gives bytes back or lifts the
// pause. Lanes that are ahead skip the budget, the queue and the pause.
void MemoryTurns::take(const WorkLane& lane, std::size_t bytes, Granted granted) {
    if (lane.ahead()) return granted(std::make_shared<MemoryHold>(nullptr, 0));
    // A request above the whole budget could never fit; cut to it, it waits until nothing else is
    // held.
    bytes = std::min(bytes, budget_);
    {
        std::lock_guard guard(lock_);
        // A nonempty turn_ makes even a small newcomer queue, so it cannot overtake those waiting.
        if (paused_ || !turn_.empty() || held_ + bytes > budget_) {
            const std::string key = lane_key(lane);
            std::deque<Waiter>& waiters = lanes_[key];
            // A lane's key stands in turn_ once, exactly while the lane has waiters; admit_locked
            // relies on it when it looks the lane up.
            if (waiters.empty()) turn_.push_back(key);
            waiters.push_back(Waiter{bytes, std::move(granted), lane});
            return;
        }
        held_ += bytes;
    }
    granted(std::make_shared<MemoryHold>(shared_from_this(), bytes, lane.cancel));
}

// Called with lock_ held. With a budget of 100, A waiting for 60 and 50, and B for 30, it admits
// A's 60 and B's 30, then stops at A's 50 because 140 is too much.
std::deque<MemoryTurns::Admitted> MemoryTurns::admit_locked() {
    std::deque<Admitted> admitted;
    while (!paused_ && !turn_.empty()) {
        const auto lane = lanes_.find(turn_.front());
        Waiter& first = lane->second.front();
        // The one whose turn it is goes first, however small the others are.
        if (held_ + first.bytes > budget_) break;
        held_ += first.bytes;
        admitted.push_back(Admitted{first.bytes, std::move(first.granted), std::move(first.lane)});
        lane->second.pop_front();
        std::string key = std::move(turn_.front());
        turn_.pop_front();
        if (lane->second.empty()) lanes_.erase(lane);
        else turn_.push_back(std::move(key));
    }
    return admitted;
}

void MemoryTurns::note_hold(MemoryHold* hold) {
    std::lock_guard guard(lock_);
    holds_.insert(hold);
}

void MemoryTurns::give_back(MemoryHold* hold) {
    std::deque<Admitted> admitted;
    {
        std::lock_guard guard(lock_);
        holds_.erase(hold);
        held_ -= std::min(hold->bytes_, held_);
        admitted = admit_locked();
    }
    grant(admitted);
}

void MemoryTurns::pause(bool paused) {
    std::deque<Admitted> admitted;
    {
        std::lock_guard guard(lock_);
        paused_ = paused;
        admitted = admit_locked();
    }
    grant(admitted);
}

void MemoryTurns::grant(std::deque<Admitted>& admitted) {
    for (Admitted& next : admitted) {
        next.granted(std::make_shared<MemoryHold>(shared_from_this(), next.bytes, std::move(next.lane.cancel)));
    }
}

// Picks the largest holds until they cover at_least, and at least one if any can be cancelled. For
// holds of 50, 30 and 10 and at_least 60 it ends 50 and 30 and returns 80. Those bytes are only
// asked for: held_ falls when the holds are destroyed.
std::size_t MemoryTurns::end_largest(std::size_t at_least) {
    std::vector<std::pair<std::size_t, std::stop_source>> chosen;
    {
        std::lock_guard guard(lock_);
        std::vector<const MemoryHold*> open;
        for (const MemoryHold* hold : holds_) {
            // Holds already asked to stop are passed over, so a repeated call reaches further
            // ones.
            if (hold->cancel_.stop_possible() && !hold->cancel_.stop_requested()) open.push_back(hold);
        }
        std::sort(open.begin(), open.end(),
                  [](const MemoryHold* a, const MemoryHold* b) { return a->bytes_ > b->bytes_; });
        std::size_t ended = 0;
        for (const MemoryHold* hold : open) {
            if (!chosen.empty() && ended >= at_least) break;
            chosen.emplace_back(hold->bytes_, hold->cancel_);
            ended += hold->bytes_;
        }
    }
    // Outside the lock: the holds may go as their work sees the cancel.
    std::size_t ended = 0;
    for (auto& [bytes, cancel] : chosen) {
        cancel.request_stop();
        ended += bytes;
    }
    return ended;
}

void MemoryTurns::drop_waiting() {
    // Outlives the guard, so the uncalled callbacks, and whatever they own, are destroyed without
    // lock_ held.
    std::map<std::string, std::deque<Waiter>> dropped;
    {
        std::lock_guard guard(lock_);
        dropped.swap(lanes_);
        turn_.clear();
    }
}

std::size_t MemoryTurns::held() const {
    std::lock_guard guard(lock_);
    return held_;
}

std::size_t MemoryTurns::waiting() const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& [key, waiters] : lanes_) count += waiters.size();
    return count;
}

MemoryHold::MemoryHold(std::shared_ptr<MemoryTurns> turns, std::size_t bytes, std::stop_source cancel)
    : turns_(std::move(turns)), bytes_(bytes), cancel_(std::move(cancel)) {
    if (turns_) turns_->note_hold(this);
}

MemoryHold::~MemoryHold() {
    // A hold let go inside a job past its allocation limit still goes back
    // whole: what it lets in is granted here.
    const AllocationNeverThrows releasing;
    if (turns_) turns_->give_back(this);
}

}  // namespace telvoro
