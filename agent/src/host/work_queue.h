#pragma once
// The host's blocking work, taken in turn. The owner's jobs (and the agent's
// own) are taken first and may use every thread; a few threads only they may
// use. Callers without Owner access, and work whose caller is not known yet,
// share the rest: each of them is a lane of its own, the lanes are taken in
// turn, and what they may hold (queued or running) is bounded per caller and
// together. A long job runs in steps: a step that has more to do goes back
// to the end of its lane, so one caller's long work never holds a thread for
// long nor keeps another caller waiting. Each step runs where
// work_stop_requested tells it that the queue stops or its caller's work was
// ended, so long work can end as it goes. What a caller's job allocates while
// it runs is charged to its caller (see AllocationAccount): past the caller's
// limit the job's work is ended, as the backstop ends it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/allocation_account.h"
#include "base/error.h"
#include "base/thread_set.h"

namespace telvoro {

// What the work of callers without Owner access may hold together (the
// memory turns' budget), and so what one caller's running jobs may allocate.
inline constexpr std::size_t kOthersAnswerMemory = 96 * 1024 * 1024;

// Whose work a job is. A caller's lane is made once per connection and
// carries that connection's cancel: ending it ends every job and answer of
// the connection at its next look (see work_stop_requested). The owner's,
// the agent's and the unknown callers' work is never ended so.
struct WorkLane {
    enum class Kind : std::uint8_t { Owner, Agent, Caller, Unknown };
    Kind kind = Kind::Unknown;
    std::string account;  // a caller's account; empty otherwise
    std::stop_source cancel{std::nostopstate};

    static WorkLane owner() { return {Kind::Owner, {}}; }
    static WorkLane agent() { return {Kind::Agent, {}}; }
    static WorkLane unknown() { return {Kind::Unknown, {}}; }
    static WorkLane caller(std::string account) { return {Kind::Caller, std::move(account), std::stop_source()}; }

    [[nodiscard]] bool ahead() const { return kind == Kind::Owner || kind == Kind::Agent; }
    // Ends the lane's work; false when it was ended already or cannot be.
    bool end_work() const { return std::stop_source(cancel).request_stop(); }
    [[nodiscard]] bool work_ended() const { return cancel.stop_requested(); }
    // The same caller, whichever connection.
    bool operator==(const WorkLane& other) const { return kind == other.kind && account == other.account; }
};

struct WorkQueueSettings {
    std::size_t threads = 8;
    // Threads that only the owner's and the agent's jobs may use.
    std::size_t owner_threads = 2;
    // Jobs (queued or running) one caller without Owner access may hold; the
    // callers not known yet count as one such caller.
    std::size_t per_caller = 32;
    // Jobs all callers without Owner access may hold together.
    std::size_t others = 96;
    // How long the stop waits for running steps before leaving them to end
    // alone; none: until they end.
    std::optional<std::chrono::milliseconds> join_limit = std::chrono::seconds(2);
    // What the running jobs of one caller without Owner access may allocate
    // together, and those of all such callers; the owner's and the agent's
    // jobs are charged nothing.
    std::size_t caller_memory = kOthersAnswerMemory;
    std::size_t others_memory = kOthersAnswerMemory;
};

class WorkQueue : public std::enable_shared_from_this<WorkQueue> {
public:
    // One step of a job; true when the job has more to do (its state lives in
    // the function) and is to be taken again in its turn.
    using Step = std::function<bool()>;

    // A job taken by a worker, to be run and handed back with finish().
    struct Taken {
        WorkLane lane;
        Step step;
        std::uint64_t id = 0;  // while a caller's job runs
        // A caller's job: what it allocates while it runs, within its caller's.
        std::shared_ptr<AllocationAccount> account;
    };

    explicit WorkQueue(WorkQueueSettings settings);
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    ~WorkQueue();

    // Starts the worker threads, named `name`; each holds the queue and `keep`
    // (what its jobs post their results to) until it ends, so stop() must be
    // called. Fails when no thread could start.
    Status start(const std::string& name, std::shared_ptr<void> keep = nullptr);

    // Queues the job at the end of its lane. False, leaving `step` as it was,
    // when the lane's bounds are full or the queue has stopped.
    bool post(const WorkLane& lane, Step& step);
    bool post(const WorkLane& lane, Step&& step) { return post(lane, step); }

    // The next job in order, when one may run now (see the header); none
    // otherwise. For the workers, and for tests that drive the order.
    std::optional<Taken> take();
    // Hands back a job that `take` gave: `again` queues it at the end of its lane.
    void finish(Taken taken, bool again);

    // Ends the work of every caller without Owner access, queued or running,
    // as its lane's end_work does: the number of lanes newly ended.
    std::size_t end_others_work();

    // Tells the running steps that the queue stops (work_stop_requested);
    // from any thread. Nothing is dropped here: stop() does that.
    void ask_stop() { stopping_.request_stop(); }
    // Drops every queued job, lets no new one in, and waits for running steps
    // within the join limit: the names of the threads left to end alone.
    std::vector<std::string> stop();

    [[nodiscard]] std::size_t queued() const;
    // Jobs of callers without Owner access, queued or running.
    [[nodiscard]] std::size_t others_held() const;
    [[nodiscard]] const WorkQueueSettings& settings() const { return settings_; }

private:
    void serve();
    std::optional<Taken> take_locked();
    void queue_locked(const WorkLane& lane, Step step, std::shared_ptr<AllocationAccount> account = nullptr);
    static std::string key_of(const WorkLane& lane);

    WorkQueueSettings settings_;
    mutable std::mutex lock_;
    std::condition_variable ready_;
    bool stopped_ = false;
    std::deque<Step> owner_;
    std::deque<Step> agent_;
    bool agent_next_ = false;  // owner and agent take turns
    // Other callers: each lane's jobs, and the lanes with jobs in their turn.
    std::map<std::string, std::deque<Taken>> lanes_;
    std::deque<std::string> turn_;
    // Per caller: its jobs, queued or running, and what they allocate.
    struct CallerHeld {
        std::size_t jobs = 0;
        std::shared_ptr<AllocationAccount> memory;
    };
    std::map<std::string, CallerHeld> held_;
    std::size_t others_held_ = 0;
    std::shared_ptr<AllocationAccount> others_memory_;
    std::size_t others_running_ = 0;
    // The cancels of callers' jobs now running, by the id their Taken holds.
    std::map<std::uint64_t, std::stop_source> running_cancels_;
    std::uint64_t next_id_ = 1;
    std::stop_source stopping_;
    std::unique_ptr<ThreadSet> workers_;
};

}  // namespace telvoro
