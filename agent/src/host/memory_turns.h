#pragma once
// The memory that the answers of callers without Owner access may hold
// together, taken in turn. A request asks for what its answer holds at most
// and goes on once that fits; the callers take turns as in the blocking pool
// (each caller is a lane, the lanes in turn, a lane's requests in order), so
// one caller's many requests never keep another caller out, and a large
// request is not passed over by smaller ones behind it. The owner's requests
// and the agent's own never wait and count nothing.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/work_queue.h"

namespace telvoro {

// What the answers of callers without Owner access may hold together, and
// what one answer that names no figure of its own is taken to hold.
inline constexpr std::size_t kOthersAnswerMemory = 96 * 1024 * 1024;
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

    [[nodiscard]] std::size_t budget() const { return budget_; }
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    friend class MemoryHold;
    struct Waiter {
        std::size_t bytes = 0;
        Granted granted;
    };
    void give_back(std::size_t bytes);
    // The waiters whose turn came and whose bytes fit, taken off the lanes.
    std::deque<std::pair<std::size_t, Granted>> admit_locked();

    const std::size_t budget_;
    mutable std::mutex lock_;
    std::size_t held_ = 0;
    std::map<std::string, std::deque<Waiter>> lanes_;
    std::deque<std::string> turn_;
};

class MemoryHold {
public:
    MemoryHold(std::shared_ptr<MemoryTurns> turns, std::size_t bytes) : turns_(std::move(turns)), bytes_(bytes) {}
    MemoryHold(const MemoryHold&) = delete;
    MemoryHold& operator=(const MemoryHold&) = delete;
    ~MemoryHold();

    [[nodiscard]] std::size_t bytes() const { return bytes_; }

private:
    std::shared_ptr<MemoryTurns> turns_;  // none: a hold that counts nothing
    std::size_t bytes_;
};

}  // namespace telvoro
