#pragma once
// The few threads that serve every attachment of a host, however many there
// are: a fixed set of threads each waits on the sockets of its attachments
// and steps those that are ready, and a fixed set of threads runs the steps
// that may block (a session look-up that reconciles, the connection to a
// holder, an access re-check that asks the service), the owner's first.
// Relaying output for callers without Owner access shares one budget of
// processor time and one cap on what waits to be sent, shared out among them,
// so a crowd of watchers of busy sessions costs a bounded share of the
// machine and of its memory, and those that stop reading stall only
// themselves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace telvoro {

// Threads that wait on attachments' sockets and step them.
inline constexpr std::size_t kAttachLoopThreads = 2;
// Threads that run the attachments' blocking steps.
inline constexpr std::size_t kAttachWorkThreads = 2;
// Processor time that relaying output for callers without Owner access may
// take each second, all together, reading it from the holders and sending it
// to the callers alike, and what may go at once after a pause. A crowd of
// watchers is bounded by what its relay costs, measured, never by a byte
// rate a busy terminal could exceed.
inline constexpr std::chrono::nanoseconds kSharedRelayCpuPerSecond = std::chrono::milliseconds(600);
inline constexpr std::chrono::nanoseconds kSharedRelayCpuBurst = std::chrono::milliseconds(100);
// Output that may wait to be sent to callers without Owner access, shared
// out: each such caller with output waiting may hold an equal part of it (and
// no more than its own cap), so a few callers that stop reading hold only
// their parts, are let go for it, and never hold up the others' live output.
inline constexpr std::size_t kSharedOutputCap = 32 * 1024 * 1024;
// What may wait for them all together, whatever their parts were when they
// took it: past it their holders are not read (each keeps what its caller
// has yet to get), so a crowd of lagging watchers holds a bounded share of
// the agent's memory. The room above the cap is what callers under their
// parts take while those over theirs wait to be let go.
inline constexpr std::size_t kSharedOutputCeiling = kSharedOutputCap + 16 * 1024 * 1024;

// Processor time the calling thread has taken so far.
using CpuMeter = std::function<std::chrono::nanoseconds()>;

// A token bucket of processor time, safe between threads. What is spent may
// exceed what is left; the debt is repaid before more is allowed.
class RelayBudget {
public:
    RelayBudget(std::chrono::nanoseconds per_second, std::chrono::nanoseconds burst);
    // Whether relaying may go on now.
    bool allows(MonoTime now);
    // When relaying may go on again.
    MonoTime ready_at(MonoTime now);
    void spend(std::chrono::nanoseconds used);

private:
    void refill(MonoTime now);

    std::mutex mutex_;
    const double per_second_;  // nanoseconds
    const double burst_;
    double left_;
    std::optional<MonoTime> last_;
};

// What waits to be sent to callers without Owner access, all together, and
// how many of them have some waiting; safe between threads. Those that find
// it over the ceiling are woken once it is back under.
class SharedOutput {
public:
    SharedOutput(std::size_t cap, std::size_t ceiling) : cap_(cap), ceiling_(ceiling) {}
    // `bytes` more wait for one caller; `first`: it had none waiting before.
    void add(std::size_t bytes, bool first);
    // `bytes` of one caller's went; `last`: it has none waiting now.
    void remove(std::size_t bytes, bool last);
    // One caller's part of the cap: the cap divided among the callers with
    // output waiting, the caller itself counted (`counted`: it is already).
    [[nodiscard]] std::size_t part(bool counted) const;
    [[nodiscard]] bool over() const { return total_.load() > ceiling_; }
    [[nodiscard]] std::size_t total() const { return total_.load(); }
    [[nodiscard]] std::size_t waiting() const { return waiting_.load(); }
    // True while under the ceiling; otherwise false, and `wake` is called
    // once when it is back under (a second wait of the same `who` replaces
    // the first).
    bool room_or_wake(const void* who, std::function<void()> wake);

private:
    const std::size_t cap_;
    const std::size_t ceiling_;
    std::atomic<std::size_t> total_{0};
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> waited_on_{false};
    std::mutex mutex_;
    std::vector<std::pair<const void*, std::function<void()>>> waiting_for_room_;
};

// What callers without Owner access share: the budget of their relay and
// the cap on what waits for them. Kept by everything that relays for them,
// so it outlives the runner.
struct SharedRelay {
    explicit SharedRelay(CpuMeter cpu_meter)
        : budget(kSharedRelayCpuPerSecond, kSharedRelayCpuBurst),
          output(kSharedOutputCap, kSharedOutputCeiling),
          meter(std::move(cpu_meter)) {}
    RelayBudget budget;
    SharedOutput output;
    const CpuMeter meter;  // what the relay's steps are measured with
};

// One attachment as its loop thread sees it.
class AttachTask {
public:
    struct Wait {
        MonoTime deadline;
        const Clock* clock = nullptr;  // whose time the deadline is
        int wake_fd = -1;              // readable: the task has something to do
        int fd = -1;                   // a socket the task waits on, or -1
        short events = 0;              // what it waits for on `fd`
    };
    virtual ~AttachTask() = default;
    // Does what can be done now without blocking; none once it is over.
    virtual std::optional<Wait> step() = 0;
    // Asks the task to end: its next step ends it.
    virtual void wake() = 0;
};

// What a blocking step hands back to its task: put on a work thread, taken
// by a step on a loop thread.
template <class T>
class Handover {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        value_.emplace(std::move(value));
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
};

class AttachRunner {
public:
    // `meter` measures the relay's steps (tests give their own).
    explicit AttachRunner(CpuMeter meter = thread_cpu_time);
    AttachRunner(const AttachRunner&) = delete;
    AttachRunner& operator=(const AttachRunner&) = delete;
    ~AttachRunner();

    // Serves `task` until its step says it is over. Fails once stopped, or
    // when the threads cannot be made.
    Status start(std::shared_ptr<AttachTask> task);
    // Runs `job` on a work thread; owners' jobs go ahead of the others'.
    // Jobs still waiting at the stop are dropped.
    void run_blocking(bool owner, std::function<void()> job);
    const std::shared_ptr<SharedRelay>& shared() const { return shared_; }

    // Ends every task (each is stepped to its end) and joins the threads;
    // later starts fail.
    void stop_all();
    // Attachments being served.
    [[nodiscard]] std::size_t count();

private:
    struct Loop;
    Status start_threads();
    void work(const std::stop_token& stop);

    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::size_t next_loop_ = 0;
    std::deque<std::function<void()>> owner_jobs_;
    std::deque<std::function<void()>> other_jobs_;
    std::condition_variable_any jobs_changed_;
    std::vector<std::jthread> workers_;
    const std::shared_ptr<SharedRelay> shared_;
};

}  // namespace telvoro
