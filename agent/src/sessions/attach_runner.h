#pragma once
// The few threads that serve every attachment of a host, however many there
// are: a fixed set of threads each waits on the sockets of its attachments
// and steps those that are ready, and a fixed set of threads runs the steps
// that may block (a session look-up that reconciles, the connection to a
// holder, an access re-check that asks the service), the owner's first.
// Relaying output for callers without Owner access shares one budget of
// processor time, so a crowd of watchers of busy sessions costs a bounded
// share of the machine.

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
// take each second, all together, and what may go at once after a pause. A
// crowd of watchers is bounded by what its relay costs, measured, never by a
// byte rate a busy terminal could exceed.
inline constexpr std::chrono::nanoseconds kSharedRelayCpuPerSecond = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kSharedRelayCpuBurst = std::chrono::milliseconds(250);

// Processor time the calling thread has taken so far.
using CpuMeter = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds thread_cpu_time();

// A token bucket of processor time, safe between threads. A step may spend
// more than is left; the debt is repaid before another step is allowed.
class RelayBudget {
public:
    RelayBudget(std::chrono::nanoseconds per_second, std::chrono::nanoseconds burst, CpuMeter meter);
    // Whether a step may relay now.
    bool allows(MonoTime now);
    // When a step may relay again.
    MonoTime ready_at(MonoTime now);
    // The calling thread's processor time, to measure a step with.
    std::chrono::nanoseconds meter() const { return meter_(); }
    void spend(std::chrono::nanoseconds used);

private:
    void refill(MonoTime now);

    std::mutex mutex_;
    const double per_second_;  // nanoseconds
    const double burst_;
    const CpuMeter meter_;
    double left_;
    std::optional<MonoTime> last_;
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
    RelayBudget& shared_budget() { return budget_; }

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
    RelayBudget budget_;
};

}  // namespace telvoro
