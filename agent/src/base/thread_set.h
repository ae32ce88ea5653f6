#pragma once
// Threads that each run one job to its end (a delivery, a report, a pass) and
// still have an owner: the set joins a thread once its job has ended, lets a
// test wait until every job is done, and on stop asks the rest to stop and
// joins them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread.h"

namespace telvoro {

class ThreadSet {
public:
    // stop_and_join waits for every job, however long it takes.
    ThreadSet() = default;
    // stop_and_join waits at most `join_limit` for the jobs to end, and leaves
    // any still running to end on their own. Only for jobs that hold what they
    // touch by shared reference.
    explicit ThreadSet(std::chrono::milliseconds join_limit) : join_limit_(join_limit) {}
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;
    ~ThreadSet() { (void)stop_and_join(); }

    // Runs `fn` (which may take the set's std::stop_token) on a thread named
    // `name` that the set owns. Fails once the set is stopping, or when the
    // system cannot create the thread.
    template <class Fn>
    Status spawn(std::string name, Fn&& fn) {
        std::vector<std::jthread> ended;
        Status started = start(std::move(name), std::forward<Fn>(fn), ended);
        ended.clear();  // joined outside the lock: each has finished its job
        return started;
    }

    // Asked for when the set stops: what the jobs are given, and what work
    // done for them elsewhere (a transfer, a child) can end on as well.
    [[nodiscard]] std::stop_token stop_token() const { return core_->stop.get_token(); }

    // Asks every job to stop and joins them; later spawns fail. A thread of
    // the set that ends the set itself is left to finish on its own, and so,
    // with a join limit, is every job still running when it has passed: their
    // names are returned.
    std::vector<std::string> stop_and_join();

    // Waits until no job of the set runs; false when one still runs after `limit`.
    bool wait_idle(std::chrono::milliseconds limit);

    // Jobs started and not yet ended.
    std::size_t running() const;

private:
    struct Job {
        std::string name;
        std::jthread thread;
    };

    struct Core {
        mutable std::mutex lock;
        std::condition_variable idle;
        std::map<std::uint64_t, Job> threads;
        std::set<std::uint64_t> ended;
        std::uint64_t next_id = 0;
        bool stopping = false;
        std::stop_source stop;
    };

    template <class Fn>
    Status start(std::string name, Fn&& fn, std::vector<std::jthread>& ended) {
        std::lock_guard guard(core_->lock);
        if (core_->stopping) return fail("the agent is stopping");
        take_ended(*core_, ended);
        const std::uint64_t id = core_->next_id++;
        using Body = std::decay_t<Fn>;
        auto thread = spawn_named_thread(name, [core = core_, id, body = Body(std::forward<Fn>(fn))]() mutable {
            if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
                body(core->stop.get_token());
            } else {
                body();
            }
            mark_ended(*core, id);
        });
        if (!thread) return std::unexpected(thread.error());
        core_->threads.emplace(id, Job{std::move(name), std::move(*thread)});
        return {};
    }

    static void take_ended(Core& core, std::vector<std::jthread>& out);
    static void mark_ended(Core& core, std::uint64_t id);

    std::optional<std::chrono::milliseconds> join_limit_;
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace telvoro
