#pragma once
// The few threads that serve every attachment of a host, however many there
// are: a fixed set of threads each waits on the sockets of its attachments
// and steps those that are ready, and a fixed set of threads runs the steps
// that may block (a session look-up that reconciles, the connection to a
// holder, an access re-check that asks the service), the owner's first.
// Output relayed for callers without Owner access shares one budget, so a
// crowd of watchers of busy sessions costs a bounded share of the machine.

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
// Output relayed each second for callers without Owner access, all together,
// and what may go at once after a pause.
inline constexpr std::size_t kSharedRelayBytesPerSecond = 4 * 1024 * 1024;
inline constexpr std::size_t kSharedRelayBurstBytes = 1024 * 1024;
// The most one such caller takes of the budget in one step, so they take
// turns.
inline constexpr std::size_t kSharedRelaySliceBytes = 64 * 1024;

// A token bucket of bytes, safe between threads. What is spent may exceed
// what was allowed by one line; the debt is repaid before more is allowed.
class RelayBudget {
public:
    RelayBudget(std::size_t per_second, std::size_t burst, std::size_t slice);
    // What may be relayed now (at most a slice); 0 while nothing may.
    std::size_t allowance(MonoTime now);
    void spend(std::size_t bytes);
    // When something may be relayed again.
    MonoTime ready_at(MonoTime now);

private:
    void refill(MonoTime now);

    std::mutex mutex_;
    const double per_second_;
    const double burst_;
    const std::size_t slice_;
    double tokens_;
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
    AttachRunner();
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
    RelayBudget budget_{kSharedRelayBytesPerSecond, kSharedRelayBurstBytes, kSharedRelaySliceBytes};
};

}  // namespace telvoro
