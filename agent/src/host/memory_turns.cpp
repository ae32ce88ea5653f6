/*
 * Admits answers against a shared byte budget: take either counts the bytes and calls granted at
 * once or queues the request in its caller's lane. Destroying a MemoryHold gives its bytes back,
 * which admits the waiters that now fit. Counters and lanes change under lock_, but granted runs
 * after it is released, since a callback that drops its hold comes back in here.
 */
#include "host/memory_turns.h"

#include <algorithm>
#include <utility>

namespace telvoro {

namespace {

std::string lane_key(const WorkLane& lane) {
    // The differing first characters keep an account, whatever its text, out of the unknown
    // callers' lane.
    return lane.kind == WorkLane::Kind::Unknown ? std::string("\x01unknown") : "c" + lane.account;
}

}  // namespace

MemoryTurns::MemoryTurns(std::size_t budget) : budget_(std::max<std::size_t>(budget, 1)) {}

void MemoryTurns::take(const WorkLane& lane, std::size_t bytes, Granted granted) {
    if (lane.ahead()) return granted(std::make_shared<MemoryHold>(nullptr, 0));
    // A request above the budget would never fit and would block every lane behind it.
    bytes = std::min(bytes, budget_);
    {
        std::lock_guard guard(lock_);
        if (!turn_.empty() || held_ + bytes > budget_) {
            const std::string key = lane_key(lane);
            std::deque<Waiter>& waiters = lanes_[key];
            // turn_ names a lane once, and only while it has waiters; admit_locked relies on both.
            if (waiters.empty()) turn_.push_back(key);
            waiters.push_back(Waiter{bytes, std::move(granted)});
            return;
        }
        held_ += bytes;
    }
    granted(std::make_shared<MemoryHold>(shared_from_this(), bytes));
}

std::deque<std::pair<std::size_t, MemoryTurns::Granted>> MemoryTurns::admit_locked() {
    std::deque<std::pair<std::size_t, Granted>> admitted;
    while (!turn_.empty()) {
        const auto lane = lanes_.find(turn_.front());
        Waiter& first = lane->second.front();
        // The one whose turn it is goes first, however small the others are.
        if (held_ + first.bytes > budget_) break;
        held_ += first.bytes;
        admitted.emplace_back(first.bytes, std::move(first.granted));
        lane->second.pop_front();
        std::string key = std::move(turn_.front());
        turn_.pop_front();
        // With A1, A2 and B1 waiting, the order is A1, B1, A2.
        if (lane->second.empty()) lanes_.erase(lane);
        else turn_.push_back(std::move(key));
    }
    return admitted;
}

void MemoryTurns::give_back(std::size_t bytes) {
    std::deque<std::pair<std::size_t, Granted>> admitted;
    {
        std::lock_guard guard(lock_);
        held_ -= std::min(bytes, held_);
        admitted = admit_locked();
    }
    for (auto& [held, granted] : admitted) granted(std::make_shared<MemoryHold>(shared_from_this(), held));
}

void MemoryTurns::drop_waiting() {
    std::map<std::string, std::deque<Waiter>> dropped;
    {
        std::lock_guard guard(lock_);
        // Swapped out so the callbacks are destroyed after unlocking: one that owns a counted hold
        // would lock again through give_back.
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

MemoryHold::~MemoryHold() {
    if (turns_) turns_->give_back(bytes_);
}

}  // namespace telvoro
