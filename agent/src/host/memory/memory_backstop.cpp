#include "host/memory/memory_backstop.h"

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
#include "host/memory/memory_turns.h"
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

// What the looker waits on: a connection noted, a period passed (on a clock
// that moves only when told, its wake says so), or the stop.
struct MemoryBackstop::Waits {
    std::mutex lock;
    std::condition_variable_any wake;
    bool connection = false;
    bool period_over = false;
};

MemoryBackstop::MemoryBackstop(MemoryBackstopSettings settings)
    : settings_(std::move(settings)), waits_(std::make_shared<Waits>()) {
    if (!settings_.measure) settings_.measure = process_memory_bytes;
    if (!settings_.give_back) settings_.give_back = give_back_free_heap;
    if (!settings_.clock) settings_.clock = shared_real_clock();
    settings_.low = std::min(settings_.low, settings_.high);
}

void MemoryBackstop::note_connection() {
    {
        std::lock_guard guard(waits_->lock);
        waits_->connection = true;
    }
    waits_->wake.notify_all();
}

bool MemoryBackstop::wait_period(const std::stop_token& stop) {
    const Clock& clock = *settings_.clock;
    const MonoTime until = clock.now() + settings_.every;
    std::shared_ptr<Waits> waits = waits_;
    std::unique_lock lock(waits->lock);
    if (!clock.moves_only_when_told()) {
        return !waits->wake.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
    }
    waits->period_over = false;
    lock.unlock();
    // Outside the lock: a wake already due is called at once, here.
    const std::uint64_t id = clock.add_wake(until, [waits] {
        {
            std::lock_guard guard(waits->lock);
            waits->period_over = true;
        }
        waits->wake.notify_all();
    });
    lock.lock();
    waits->wake.wait(lock, stop, [&waits] { return waits->period_over; });
    lock.unlock();
    clock.remove_wake(id);
    return !stop.stop_requested();
}

bool MemoryBackstop::wait_for_connection(const std::stop_token& stop) {
    std::unique_lock lock(waits_->lock);
    // A connection noted since the last look may be in flight still: one more look.
    if (!waits_->connection) {
        looking_ = false;
        waits_->wake.wait(lock, stop, [this] { return waits_->connection; });
        looking_ = true;
    }
    waits_->connection = false;
    return !stop.stop_requested();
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
    // Safe from this thread: the holds and jobs end through their stop
    // sources, which their work looks at wherever it runs.
    const std::size_t ended = turns ? turns->end_largest(excess) : 0;
    // What the holds cannot explain is held where none counts it.
    const std::size_t jobs = ended < excess && pool ? pool->end_others_work() : 0;
    if (ended > 0 || jobs > 0) {
        log_info("agent host: memory at {} MiB; ended the work of callers holding {} MiB and {} more of their jobs",
                 backstop_mib(bytes), backstop_mib(ended), jobs);
    }
}

Result<std::unique_ptr<MemoryLooker>> MemoryLooker::start(std::shared_ptr<MemoryBackstop> backstop,
                                                          std::shared_ptr<MemoryTurns> turns,
                                                          std::shared_ptr<WorkQueue> pool,
                                                          std::function<bool()> in_flight) {
    if (!backstop) return fail("no memory backstop");
    std::unique_ptr<MemoryLooker> looker(new MemoryLooker());
    looker->backstop_ = std::move(backstop);
    looker->turns_ = std::move(turns);
    looker->pool_ = std::move(pool);
    looker->in_flight_ = std::move(in_flight);
    looker->backstop_->looking_ = true;
    auto thread = spawn_named_thread("memory-backstop", [raw = looker.get()](std::stop_token stop) { raw->run(stop); });
    if (!thread) return std::unexpected(thread.error());
    looker->thread_ = std::move(*thread);
    return looker;
}

void MemoryLooker::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    backstop_->looking_ = false;
}

bool MemoryLooker::busy() const {
    return backstop_->pressing() || backstop_->reading_waits() || (in_flight_ && in_flight_());
}

void MemoryLooker::run(const std::stop_token& stop) {
    while (backstop_->wait_period(stop)) {
        backstop_->check(turns_.get(), pool_.get());
        if (!busy() && !backstop_->wait_for_connection(stop)) return;
    }
}

}  // namespace telvoro
