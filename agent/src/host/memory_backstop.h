#pragma once
// The backstop under every path that holds memory for callers without Owner
// access, listed or not: the host looks at the process's memory a few times a
// second and, near its ceiling, turns those callers' new requests away and
// ends their largest work in flight, until the process is back under a low
// mark. The owner's work and the agent's own are never turned away or ended.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace telvoro {

class MemoryTurns;
class WorkQueue;

inline constexpr std::size_t kMemoryHighMark = std::size_t{192} * 1024 * 1024;
inline constexpr std::size_t kMemoryLowMark = std::size_t{160} * 1024 * 1024;

struct MemoryBackstopSettings {
    // At or above `high` the backstop starts; below `low` it lets go.
    std::size_t high = kMemoryHighMark;
    std::size_t low = kMemoryLowMark;
    // How often the host looks.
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
    // null. Back under the low mark, `turns` resume.
    void check(MemoryTurns* turns, WorkQueue* pool);

    // New requests of callers without Owner access are turned away.
    [[nodiscard]] bool pressing() const { return pressing_.load(std::memory_order_relaxed); }
    // A reading at a mark waits for the next look, after free memory went back.
    [[nodiscard]] bool reading_waits() const { return reading_waits_; }

    // The looks pause while the host holds nothing for any caller (an idle
    // agent sleeps); a new connection wakes them. `wake` (none: no looker)
    // arms the looks again; it is called when a connection comes while they
    // pause, and must not block.
    void set_wake(std::function<void()> wake);
    void note_connection();
    // The looker pauses, or looks on.
    void set_looking(bool looking) { looking_ = looking; }
    [[nodiscard]] bool looking() const { return looking_.load(); }

    [[nodiscard]] const MemoryBackstopSettings& settings() const { return settings_; }

private:
    std::optional<std::size_t> reading(std::size_t mark);

    MemoryBackstopSettings settings_;
    std::atomic<bool> pressing_{false};
    std::optional<MonoTime> last_give_back_;
    bool reading_waits_ = false;
    std::atomic<bool> looking_{false};
    std::mutex wake_lock_;
    std::function<void()> wake_;
};

// The process's memory: its resident size (under AddressSanitizer, whose
// shadow and quarantine are not the agent's, what its allocator holds).
std::size_t process_memory_bytes();
// Hands the allocator's free memory back to the system, on a thread of its
// own: it returns at once (after a large answer, near the ceiling).
void give_back_free_heap();

}  // namespace telvoro
