#include "host/memory_backstop.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/thread.h"
#include "core/log.h"
#include "host/memory_turns.h"
#include "host/work_queue.h"
#include "platform/sysinfo.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace telvoro {

namespace {

constexpr std::size_t kBackstopMiB = 1024 * 1024;

std::size_t backstop_mib(std::size_t bytes) {
    return (bytes + kBackstopMiB / 2) / kBackstopMiB;
}

// Walking a fragmented heap takes a while (150 ms has been seen), so it runs
// on a thread of its own and no one waits it out: not the host's thread, not
// the owner's requests behind it. Asks that come while it walks fold into one
// more walk.
class HeapGiveBack {
public:
    void ask() {
        {
            std::lock_guard guard(lock_);
            asked_ = true;
            if (thread_.joinable() || start_locked()) {
                wake_.notify_one();
                return;
            }
        }
        ::malloc_trim(0);  // no thread to be had: the caller walks it
    }

private:
    bool start_locked() {
        auto started = spawn_named_thread("heap give-back", [this](std::stop_token stop) { serve(stop); });
        if (!started) return false;
        thread_ = std::move(*started);
        return true;
    }

    void serve(const std::stop_token& stop) {
        std::unique_lock lock(lock_);
        while (wake_.wait(lock, stop, [this] { return asked_; })) {
            asked_ = false;
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable_any wake_;
    bool asked_ = false;
    std::jthread thread_;  // last, so it is stopped and joined before the rest goes
};

}  // namespace

std::size_t process_memory_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // One small read, no allocation and no allocator lock: cheap enough to
    // take a few times a second under any load.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::array<char, 256> text{};
    const ssize_t count = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (count <= 0) return 0;
    const auto pages = platform::parse_statm_resident(std::string_view(text.data(), static_cast<std::size_t>(count)));
    const long page = ::sysconf(_SC_PAGESIZE);
    return pages && page > 0 ? static_cast<std::size_t>(*pages) * static_cast<std::size_t>(page) : 0;
#endif
}

void give_back_free_heap() {
    static HeapGiveBack give_back;
    give_back.ask();
}

MemoryBackstop::MemoryBackstop(MemoryBackstopSettings settings) : settings_(std::move(settings)) {
    if (!settings_.measure) settings_.measure = process_memory_bytes;
    if (!settings_.give_back) settings_.give_back = give_back_free_heap;
    if (!settings_.clock) settings_.clock = shared_real_clock();
    settings_.low = std::min(settings_.low, settings_.high);
}

void MemoryBackstop::set_wake(std::function<void()> wake) {
    std::lock_guard guard(wake_lock_);
    wake_ = std::move(wake);
}

void MemoryBackstop::note_connection() {
    if (looking_.exchange(true)) return;
    std::lock_guard guard(wake_lock_);
    if (wake_) wake_();
}

// At or above `mark`, freed memory the allocator still keeps is not the
// agent's: it is given back first (not too often), and the next look's
// reading counts. None while that is pending.
std::optional<std::size_t> MemoryBackstop::reading(std::size_t mark) {
    reading_waits_ = false;
    const std::size_t bytes = settings_.measure();
    if (bytes < mark) return bytes;
    const MonoTime now = settings_.clock->now();
    if (last_give_back_ && now - *last_give_back_ < settings_.give_back_every) return bytes;
    last_give_back_ = now;
    settings_.give_back();
    reading_waits_ = true;
    return std::nullopt;
}

void MemoryBackstop::check(MemoryTurns* turns, WorkQueue* pool) {
    const bool was_pressing = pressing();
    const std::size_t mark = was_pressing ? settings_.low : settings_.high;
    const std::optional<std::size_t> reading_now = reading(mark);
    if (!reading_now) return;
    const std::size_t bytes = *reading_now;
    if (bytes < mark) {
        if (was_pressing) {
            pressing_ = false;
            if (turns) turns->pause(false);
            log_info("agent host: memory back at {} MiB; callers without Owner access are served again",
                     backstop_mib(bytes));
        }
        return;
    }
    if (!was_pressing) {
        pressing_ = true;
        // An answer not begun yet is new work too: it waits.
        if (turns) turns->pause(true);
        log_warn("agent host: memory at {} MiB, near the ceiling; callers without Owner access are turned away and "
                 "their largest work is ended until it is under {} MiB",
                 backstop_mib(bytes), backstop_mib(settings_.low));
    }
    const std::size_t excess = bytes - settings_.low;
    const std::size_t ended = turns ? turns->end_largest(excess) : 0;
    // What the holds cannot explain is held where none counts it.
    const std::size_t jobs = ended < excess && pool ? pool->end_others_work() : 0;
    if (ended > 0 || jobs > 0) {
        log_info("agent host: memory at {} MiB; ended the work of callers holding {} MiB and {} more of their jobs",
                 backstop_mib(bytes), backstop_mib(ended), jobs);
    }
}

}  // namespace telvoro
