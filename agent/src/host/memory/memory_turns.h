#pragma once
// The memory that the answers of callers without Owner access may hold
// together, taken in turn. A request asks for what its answer holds at most
// and goes on once that fits; the callers take turns as in the blocking pool
// (each caller is a lane, the lanes in turn, a lane's requests in order), so
// one caller's many requests never keep another caller out, and a large
// request is not passed over by smaller ones behind it. The owner's requests
// and the agent's own never wait and count nothing. A hold carries its
// caller's cancel, so the largest work can be ended when memory runs short.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "host/work_queue.h"

namespace telvoro {

// What one answer that names no figure of its own is taken to hold; what the
// answers of callers without Owner access may hold together is
// kOthersAnswerMemory (work_queue.h).
inline constexpr std::size_t kDefaultAnswerMemory = 1024 * 1024;

// Memory held for one answer; given back when the last reference goes.
class MemoryHold;

class MemoryTurns : public std::enable_shared_from_this<MemoryTurns> {
public:
    using Granted = std::function<void(std::shared_ptr<MemoryHold>)>;

    explicit MemoryTurns(std::size_t budget);
    MemoryTurns(const MemoryTurns&) = delete;
    MemoryTurns& operator=(const MemoryTurns&) = delete;

    // Takes `bytes` (at most the whole budget) for `lane`; `granted` runs
    // once they are held: at once, on this thread, when they fit and no one
    // waits, else on the thread that gives back what lets them in. It must
    // not block.
    void take(const WorkLane& lane, std::size_t bytes, Granted granted);

    // Drops every request still waiting (the host stops): their `granted`
    // never runs, and what it holds goes now.
    void drop_waiting();

    // While paused (memory runs short), others' requests wait however
    // little they ask; resumed, they go in their turns.
    void pause(bool paused);

    // Ends the work of the largest holds not ended yet, largest first, until
    // they hold `at_least` bytes together (one at least, when any is left),
    // through the cancel of their lanes: the bytes of the holds ended.
    std::size_t end_largest(std::size_t at_least);

    [[nodiscard]] std::size_t budget() const { return budget_; }
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    friend class MemoryHold;
    struct Waiter {
        std::size_t bytes = 0;
        Granted granted;
        WorkLane lane;
    };
    struct Admitted {
        std::size_t bytes;
        Granted granted;
        WorkLane lane;
    };
    void give_back(MemoryHold* hold);
    void note_hold(MemoryHold* hold);
    // Outside the lock: each granted runs on this thread.
    void grant(std::deque<Admitted>& admitted);
    // The waiters whose turn came and whose bytes fit, taken off the lanes.
    std::deque<Admitted> admit_locked();

    const std::size_t budget_;
    mutable std::mutex lock_;
    std::size_t held_ = 0;
    std::map<std::string, std::deque<Waiter>> lanes_;
    std::deque<std::string> turn_;
    std::set<MemoryHold*> holds_;  // those that count
    bool paused_ = false;
};

class MemoryHold {
public:
    // `turns` none: a hold that counts nothing. A counted hold is known to
    // its turns until it goes.
    MemoryHold(std::shared_ptr<MemoryTurns> turns, std::size_t bytes,
               std::stop_source cancel = std::stop_source(std::nostopstate));
    MemoryHold(const MemoryHold&) = delete;
    MemoryHold& operator=(const MemoryHold&) = delete;
    ~MemoryHold();

    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    // The work this memory is held for was ended: what makes or sends it stops.
    [[nodiscard]] bool ended() const { return cancel_.stop_requested(); }

private:
    friend class MemoryTurns;
    std::shared_ptr<MemoryTurns> turns_;
    std::size_t bytes_;
    std::stop_source cancel_;
};

}  // namespace telvoro
