/*
 * Drives attachments as stepped tasks: a few loop threads poll for many tasks at once, and
 * separate work threads take the jobs that may block. A started task goes to one loop, which steps
 * it, keeps the wait that step returned, and steps it again when a descriptor or the deadline in
 * that wait is due; a step that returns no wait ends the task. Each loop keeps its task list to
 * its own thread, and other threads reach it through a locked incoming list and a pipe that
 * interrupts the poll. The processor time budget and the tally of queued output are shared between
 * callers and carry their own locks.
 */
#include "sessions/attach_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/files.h"
#include "base/thread.h"

namespace telvoro {

namespace {

// A stepped task ends at once; a few steps cover one that is between two waits.
constexpr int kStepsToEnd = 4;
// The longest a loop sleeps without looking at its clock again.
constexpr int kLongestPollMillis = 60'000;

// Rounds up, so a deadline 300 microseconds off polls for 1 ms; rounding down would give 0 and
// spin until the deadline. The cap is applied before the cast, so a far deadline cannot overflow
// the int.
int poll_millis(MonoTime::duration left) {
    if (left <= MonoTime::duration::zero()) return 0;
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(millis)>(millis, kLongestPollMillis));
}

}  // namespace

// ------------------------------------------------------------ budget

RelayBudget::RelayBudget(std::chrono::nanoseconds per_second, std::chrono::nanoseconds burst)
    : per_second_(static_cast<double>(per_second.count())),
      burst_(static_cast<double>(burst.count())),
      left_(static_cast<double>(burst.count())) {}

// Needs the mutex held. The first call only notes the time, as the budget starts full. A `now`
// behind the last one, from a thread that read its clock earlier but got the lock later, adds
// nothing and does not turn the time back.
void RelayBudget::refill(MonoTime now) {
    if (last_ && now > *last_) {
        const double seconds = std::chrono::duration<double>(now - *last_).count();
        left_ = std::min(burst_, left_ + seconds * per_second_);
    }
    if (!last_ || now > *last_) last_ = now;
}

bool RelayBudget::allows(MonoTime now) {
    std::lock_guard lock(mutex_);
    refill(now);
    return left_ > 0;
}

// The cost is known only after the work, so the balance may go below zero; later refills pay that
// debt off before `allows` says yes again.
void RelayBudget::spend(std::chrono::nanoseconds used) {
    std::lock_guard lock(mutex_);
    left_ -= static_cast<double>(std::max(used, std::chrono::nanoseconds(0)).count());
}

MonoTime RelayBudget::ready_at(MonoTime now) {
    std::lock_guard lock(mutex_);
    refill(now);
    if (left_ > 0) return now;
    // Aims one nanosecond above zero because `allows` needs a balance over 0. With 100,000,000 ns
    // earned per second and a balance of -4,999,999, the wait is 5,000,000 / 100,000,000 = 0.05 s.
    const auto wait = std::chrono::duration<double>((1 - left_) / per_second_);
    return now + std::chrono::ceil<std::chrono::microseconds>(wait);
}

// ------------------------------------------------------------ shared output

void SharedOutput::add(std::size_t bytes, bool first) {
    total_ += bytes;
    if (first) ++waiting_;
}

void SharedOutput::remove(std::size_t bytes, bool last) {
    if (last) --waiting_;
    // `before - bytes` is the total this call leaves behind. While that is over the ceiling, or
    // nobody is marked as waiting, the lock is never taken.
    const std::size_t before = total_.fetch_sub(bytes);
    if (before - bytes > ceiling_ || !waited_on_.load()) return;
    std::vector<std::pair<const void*, std::function<void()>>> woken;
    {
        std::lock_guard lock(mutex_);
        // Looked at again under the lock: a wait taken since may see room.
        if (over()) return;
        woken.swap(waiting_for_room_);
        waited_on_ = false;
    }
    // Called with the lock released, so a wake may come back into `room_or_wake`. Each wake fires
    // once: the swap took it off the list, and a caller still short of room must register again.
    for (auto& [who, wake] : woken) wake();
}

// A caller not yet among the waiting ones is added to the divisor. With a cap of 1200 and three
// waiting, a counted caller's part is 400 and a newcomer's is 300.
std::size_t SharedOutput::part(bool counted) const {
    const std::size_t callers = waiting_.load() + (counted ? 0 : 1);
    return cap_ / std::max<std::size_t>(callers, 1);
}

bool SharedOutput::room_or_wake(const void* who, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Marked before the total is read: a `remove` that brings it under after
    // the read sees the mark and wakes this wait.
    waited_on_ = true;
    if (!over()) {
        // This caller needs no wake, so the mark stays only if others are still listed.
        waited_on_ = !waiting_for_room_.empty();
        return true;
    }
    // One entry per `who`: asking again replaces the earlier wake instead of adding a second.
    for (auto& [waiting, its_wake] : waiting_for_room_) {
        if (waiting == who) {
            its_wake = std::move(wake);
            return false;
        }
    }
    waiting_for_room_.emplace_back(who, std::move(wake));
    return false;
}

// ------------------------------------------------------------ loops

struct AttachRunner::Loop {
    struct Entry {
        std::shared_ptr<AttachTask> task;
        std::optional<AttachTask::Wait> wait;  // none: step it now
        bool ready = true;
    };

    // Guards `incoming` and `stopping`.
    std::mutex mutex;
    std::vector<std::shared_ptr<AttachTask>> incoming;
    bool stopping = false;
    std::atomic<std::size_t> tasks{0};
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::jthread thread;

    void ring() {
        // The pipe does not block. If it is full the write fails, which is harmless: the bytes
        // already in it end the poll just the same.
        const char byte = 1;
        (void)!::write(wake_write.get(), &byte, 1);
    }

    void add(std::shared_ptr<AttachTask> task) {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(task));
            ++tasks;
        }
        ring();
    }

    // False once the loop is to stop.
    bool absorb(std::vector<Entry>& entries) {
        char drain[64];
        // Emptied before `incoming` is taken. The other way round, a task added in between would
        // have its byte swallowed here and sit unseen until the poll ended for another reason.
        while (::read(wake_read.get(), drain, sizeof drain) > 0) {
        }
        std::lock_guard lock(mutex);
        for (auto& task : incoming) entries.push_back(Entry{std::move(task), std::nullopt, true});
        incoming.clear();
        return !stopping;
    }

    // Each ready task takes one step; who goes first turns round, so a busy
    // task cannot always be ahead of the others.
    void step_ready(std::vector<Entry>& entries, std::size_t& turn) {
        const std::size_t n = entries.size();
        for (std::size_t i = 0; i < n; ++i) {
            Entry& entry = entries[(turn + i) % n];
            if (!entry.ready) continue;
            entry.wait = entry.task->step();
            entry.ready = false;
            // Only emptied here and erased after the pass, so the indexes stay valid while it
            // runs. With three entries and `turn` at 1 the order is 1, 2, 0.
            if (!entry.wait) entry.task.reset();
        }
        if (n > 0) turn = (turn + 1) % n;
        const auto before = entries.size();
        std::erase_if(entries, [](const Entry& entry) { return !entry.task; });
        tasks -= before - entries.size();
    }

    // Waits until a task's socket, its wake or its deadline is due, or
    // something new comes; marks the tasks that are due.
    void wait(std::vector<Entry>& entries) {
        // Slot 0 is the pipe; entry i then has its wake descriptor at 1 + 2i and its socket at 2 +
        // 2i. Poll skips a negative descriptor, so a task with no socket to watch passes -1 and
        // the layout holds.
        std::vector<pollfd> fds{{wake_read.get(), POLLIN, 0}};
        std::vector<std::pair<const Clock*, std::uint64_t>> wakes;
        int timeout = kLongestPollMillis;
        for (const Entry& entry : entries) {
            // Set for every entry by now: new ones come in ready and were just stepped, and those
            // that returned no wait were erased.
            const AttachTask::Wait& wait = *entry.wait;
            fds.push_back({wait.wake_fd, POLLIN, 0});
            fds.push_back({wait.fd, wait.events, 0});
            const Clock& clock = wait.clock ? *wait.clock : real_clock();
            // Poll's timeout runs on real time and says nothing about such a clock, so the clock
            // itself is asked to ring the pipe at the deadline.
            if (clock.moves_only_when_told()) {
                wakes.emplace_back(&clock, clock.add_wake(wait.deadline, [this] { ring(); }));
            } else {
                timeout = std::min(timeout, poll_millis(wait.deadline - clock.now()));
            }
        }
        (void)::poll(fds.data(), fds.size(), timeout);
        for (const auto& [clock, id] : wakes) clock->remove_wake(id);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry& entry = entries[i];
            const Clock& clock = entry.wait->clock ? *entry.wait->clock : real_clock();
            // Any returned event counts, including errors and hang-ups, which poll reports even
            // when no events were asked for.
            entry.ready = fds[1 + 2 * i].revents != 0 || fds[2 + 2 * i].revents != 0 ||
                          clock.now() >= entry.wait->deadline;
        }
    }

    void run() {
        std::vector<Entry> entries;
        std::size_t turn = 0;
        while (absorb(entries)) {
            step_ready(entries, turn);
            wait(entries);
        }
        // The stop: every task is told, then stepped to its end here.
        for (Entry& entry : entries) entry.task->wake();
        for (Entry& entry : entries) {
            for (int steps = 0; steps < kStepsToEnd && entry.task->step(); ++steps) {
            }
        }
        tasks -= entries.size();
    }
};

AttachRunner::AttachRunner(CpuMeter meter) : shared_(std::make_shared<SharedRelay>(std::move(meter))) {}

AttachRunner::~AttachRunner() { stop_all(); }

// Called with `mutex_` held.
Status AttachRunner::start_threads() {
    // Only what is missing: a start that failed halfway is made whole later.
    while (loops_.size() < kAttachLoopThreads) {
        auto loop = std::make_unique<Loop>();
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(Error::from_errno(errno));
        loop->wake_read.reset(fds[0]);
        loop->wake_write.reset(fds[1]);
        auto thread = spawn_named_thread("agent-attach", [raw = loop.get()] { raw->run(); });
        if (!thread) return std::unexpected(thread.error());
        loop->thread = std::move(*thread);
        loops_.push_back(std::move(loop));
    }
    while (workers_.size() < kAttachWorkThreads) {
        auto thread = spawn_named_thread("attach-work", [this](std::stop_token stop) { work(stop); });
        if (!thread) return std::unexpected(thread.error());
        workers_.push_back(std::move(*thread));
    }
    return {};
}

Status AttachRunner::start(std::shared_ptr<AttachTask> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return fail("the host is ending");
    // Made with the first attachment: a host nobody attaches to has none.
    if (loops_.size() < kAttachLoopThreads || workers_.size() < kAttachWorkThreads) {
        if (auto made = start_threads(); !made) return made;
    }
    loops_[next_loop_++ % loops_.size()]->add(std::move(task));
    return {};
}

void AttachRunner::run_blocking(bool owner, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        (owner ? owner_jobs_ : other_jobs_).push_back(std::move(job));
    }
    jobs_changed_.notify_one();
}

void AttachRunner::work(const std::stop_token& stop) {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // Also returns when a stop is requested, which is checked before the queues, so jobs
            // still queued then are not begun.
            jobs_changed_.wait(lock, stop, [this] { return !owner_jobs_.empty() || !other_jobs_.empty(); });
            if (stop.stop_requested()) return;
            // Other callers' jobs are taken only while no owner job is queued.
            auto& jobs = owner_jobs_.empty() ? other_jobs_ : owner_jobs_;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
}

// Must not be called from one of the runner's own threads, as it joins them. A second call finds
// everything swapped out and does nothing more.
void AttachRunner::stop_all() {
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::jthread> workers;
    std::deque<std::function<void()>> dropped_owner;
    std::deque<std::function<void()>> dropped_other;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // `start` adds tasks under this same lock, so no loop gets a new task after the swap. The
        // joins come after it is released, because a worker needs it to leave its wait.
        loops.swap(loops_);
        workers.swap(workers_);
        dropped_owner.swap(owner_jobs_);
        dropped_other.swap(other_jobs_);
    }
    for (const auto& loop : loops) {
        {
            std::lock_guard lock(loop->mutex);
            loop->stopping = true;
        }
        loop->ring();
    }
    for (const auto& loop : loops) {
        if (loop->thread.joinable()) loop->thread.join();
    }
    // A running job ends with the host's stop (a call to the service) or by
    // its own limit (a holder's connection).
    for (auto& worker : workers) worker.request_stop();
    jobs_changed_.notify_all();
    for (auto& worker : workers) {
        if (worker.joinable()) worker.join();
    }
}

std::size_t AttachRunner::count() {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& loop : loops_) total += loop->tasks.load();
    return total;
}

}  // namespace telvoro
