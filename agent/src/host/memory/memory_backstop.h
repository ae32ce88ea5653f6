#pragma once
// The backstop under every path that holds memory for callers without Owner
// access, listed or not: a thread of its own looks at the process's memory a
// few times a second while anything is in flight, however busy the host's
// thread is, and, near its ceiling, turns those callers' new requests away and
// ends their largest work in flight, until the process is back under a low
// mark. The owner's work and the agent's own are never turned away or ended.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace telvoro {

class MemoryTurns;
class WorkQueue;

inline constexpr std::size_t kMemoryHighMark = std::size_t{192} * 1024 * 1024;
inline constexpr std::size_t kMemoryLowMark = std::size_t{160} * 1024 * 1024;

struct MemoryBackstopSettings {
    // At or above `high` the backstop starts; below `low` it lets go.
    std::size_t high = kMemoryHighMark;
    std::size_t low = kMemoryLowMark;
    // How often it looks while anything is in flight.
    std::chrono::milliseconds every{250};
    // The allocator's free memory goes back to the system before a look near
    // the ceiling is believed, at most this often (it walks the whole heap):
    // the look that asks for it waits for the next one.
    std::chrono::milliseconds give_back_every{std::chrono::seconds(1)};
    // Empty: the process's own (process_memory_bytes, give_back_free_heap).
    std::function<std::size_t()> measure;
    std::function<void()> give_back;
    // Empty: the real clock.
    std::shared_ptr<const Clock> clock;
};

class MemoryBackstop {
public:
    explicit MemoryBackstop(MemoryBackstopSettings settings = {});
    MemoryBackstop(const MemoryBackstop&) = delete;
    MemoryBackstop& operator=(const MemoryBackstop&) = delete;

    // One look: measures the process and, near the ceiling, pauses `turns`,
    // ends their largest holds until they cover what is above the low mark,
    // and every job of callers without Owner access on `pool` when they
    // cannot (the memory is then held where no hold counts it). Either may be
    // null. Back under the low mark, `turns` resume. From one thread at a
    // time (the looker's); what it touches is safe from any thread.
    void check(MemoryTurns* turns, WorkQueue* pool);

    // New requests of callers without Owner access are turned away.
    [[nodiscard]] bool pressing() const { return pressing_.load(std::memory_order_relaxed); }
    // A reading at a mark waits for the next look, after free memory went back.
    [[nodiscard]] bool reading_waits() const { return reading_waits_; }

    // The looks pause while nothing is in flight (an idle agent sleeps); a
    // new connection wakes them. From any thread; never blocks for long.
    void note_connection();
    [[nodiscard]] bool looking() const { return looking_.load(); }

    [[nodiscard]] const MemoryBackstopSettings& settings() const { return settings_; }

private:
    friend class MemoryLooker;
    std::optional<std::size_t> reading(std::size_t mark);
    // The looker's waits: one period on the clock, or until a connection
    // comes; false once `stop` is asked.
    bool wait_period(const std::stop_token& stop);
    bool wait_for_connection(const std::stop_token& stop);

    struct Waits;
    MemoryBackstopSettings settings_;
    std::atomic<bool> pressing_{false};
    std::optional<MonoTime> last_give_back_;
    std::atomic<bool> reading_waits_{false};
    std::atomic<bool> looking_{false};
    std::shared_ptr<Waits> waits_;
};

// The backstop's looks on a thread of their own ("memory-backstop"), so a
// host thread busy with one long handler never hides a crossing of the mark.
// `in_flight` tells whether anything is held or queued for a caller without
// Owner access, or a connection is open; while it is not, the thread sleeps
// until the backstop notes a connection. Stopped and joined when it goes.
class MemoryLooker {
public:
    MemoryLooker(const MemoryLooker&) = delete;
    MemoryLooker& operator=(const MemoryLooker&) = delete;
    ~MemoryLooker() { stop(); }

    static Result<std::unique_ptr<MemoryLooker>> start(std::shared_ptr<MemoryBackstop> backstop,
                                                       std::shared_ptr<MemoryTurns> turns,
                                                       std::shared_ptr<WorkQueue> pool,
                                                       std::function<bool()> in_flight);
    // Stops the looks and joins the thread.
    void stop();

private:
    MemoryLooker() = default;
    void run(const std::stop_token& stop);
    [[nodiscard]] bool busy() const;

    std::shared_ptr<MemoryBackstop> backstop_;
    std::shared_ptr<MemoryTurns> turns_;
    std::shared_ptr<WorkQueue> pool_;
    std::function<bool()> in_flight_;
    std::jthread thread_;  // last: joined before the rest goes
};

// The process's memory: its resident size (under AddressSanitizer, whose
// shadow and quarantine are not the agent's, what its allocator holds).
std::size_t process_memory_bytes();
// Hands the allocator's free memory back to the system, on a thread of its
// own: it returns at once (after a large answer, near the ceiling).
void give_back_free_heap();

}  // namespace telvoro
