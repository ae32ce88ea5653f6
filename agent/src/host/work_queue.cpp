/*
 * Runs jobs in steps on a set of worker threads and shares those threads between the owner, the
 * agent and other callers. post() queues a job, serve() takes one under lock_, runs a single step
 * unlocked and passes it to finish(), which queues it again or gives back its share. Owner and
 * agent steps go first; the other callers take turns and are capped in jobs held, in steps running
 * at once and in memory. stop() drops what is queued and joins the workers. The queues and counts
 * are shared by all threads and guarded by lock_.
 */
#include "host/work_queue.h"

#include <algorithm>
#include <utility>

#include "base/stop_flag.h"

namespace telvoro {

namespace {

std::unique_ptr<ThreadSet> make_workers(const std::optional<std::chrono::milliseconds>& join_limit) {
    return join_limit ? std::make_unique<ThreadSet>(*join_limit) : std::make_unique<ThreadSet>();
}

}  // namespace

WorkQueue::WorkQueue(WorkQueueSettings settings)
    : settings_(settings),
      others_memory_(std::make_shared<AllocationAccount>(settings.others_memory)),
      workers_(make_workers(settings.join_limit)) {
    // The order matters: with threads raised to at least 1 first, the subtraction below cannot
    // wrap. It leaves at least one thread open to other callers: 4 threads with 6 owner_threads
    // becomes 3, so one of their steps can run at a time.
    settings_.threads = std::max<std::size_t>(settings_.threads, 1);
    settings_.owner_threads = std::min(settings_.owner_threads, settings_.threads - 1);
}

WorkQueue::~WorkQueue() {
    (void)stop();
}

// Needs the queue to be owned by a shared_ptr. Fewer threads than asked for still count as
// success; it fails only when none started.
Status WorkQueue::start(const std::string& name, std::shared_ptr<void> keep) {
    std::size_t started = 0;
    for (std::size_t i = 0; i < settings_.threads; ++i) {
        // A thread left to end alone after the stop still finds the queue.
        if (workers_->spawn(name, [self = shared_from_this(), keep] { self->serve(); })) ++started;
    }
    if (started == 0) return fail("no thread for the blocking work");
    return {};
}

// The "c" prefix keeps an account's key apart from the unknown lane whatever the account is
// called.
std::string WorkQueue::key_of(const WorkLane& lane) {
    // Unknown callers are one lane; an account can never be empty-with-a-mark.
    return lane.kind == WorkLane::Kind::Unknown ? std::string("\x01unknown") : "c" + lane.account;
}

// `step` is moved from only when the job is accepted; on false the caller still has it. Lanes that
// are ahead() have no cap on jobs.
bool WorkQueue::post(const WorkLane& lane, Step& step) {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return false;
        if (!lane.ahead()) {
            const std::string key = key_of(lane);
            CallerHeld& held = held_[key];
            if (held.jobs >= settings_.per_caller || others_held_ >= settings_.others) {
                // The lookup above may have just created this entry; without the erase, refused
                // newcomers would pile up in held_.
                if (held.jobs == 0) held_.erase(key);
                return false;
            }
            // One memory account is shared by the jobs a caller holds at the same time; it is made
            // with the first of them, and finish() drops the entry after the last.
            if (held.jobs++ == 0) held.memory = std::make_shared<AllocationAccount>(settings_.caller_memory);
            ++others_held_;
            queue_locked(lane, std::move(step),
                         std::make_shared<AllocationAccount>(AllocationAccount::kNoLimit,
                                                             std::vector{held.memory, others_memory_}, lane.cancel));
        } else {
            queue_locked(lane, std::move(step));
        }
    }
    ready_.notify_one();
    return true;
}

// Call with lock_ held. A key stands in turn_ once, exactly while its lane has queued jobs, so it
// is added only when the lane was empty.
void WorkQueue::queue_locked(const WorkLane& lane, Step step, std::shared_ptr<AllocationAccount> account) {
    if (lane.kind == WorkLane::Kind::Owner) return owner_.push_back(std::move(step));
    if (lane.kind == WorkLane::Kind::Agent) return agent_.push_back(std::move(step));
    const std::string key = key_of(lane);
    std::deque<Taken>& jobs = lanes_[key];
    if (jobs.empty()) turn_.push_back(key);
    jobs.push_back(Taken{lane, std::move(step), 0, std::move(account)});
}

std::optional<WorkQueue::Taken> WorkQueue::take_locked() {
    if (stopped_) return std::nullopt;
    if (!owner_.empty() || !agent_.empty()) {
        // When both have work they alternate, since each take points agent_next_ at the other;
        // when one is empty the other is served regardless.
        const bool agent = agent_.empty() ? false : owner_.empty() ? true : agent_next_;
        agent_next_ = !agent;
        std::deque<Step>& from = agent ? agent_ : owner_;
        Taken taken{agent ? WorkLane::agent() : WorkLane::owner(), std::move(from.front()), 0, nullptr};
        from.pop_front();
        return taken;
    }
    // Keeps owner_threads workers free of other callers' steps. With 4 threads and 1 owner thread,
    // a fourth such step waits until one of three finishes, even if a worker is idle.
    if (turn_.empty() || others_running_ >= settings_.threads - settings_.owner_threads) return std::nullopt;
    const std::string key = std::move(turn_.front());
    turn_.pop_front();
    auto lane = lanes_.find(key);
    Taken taken = std::move(lane->second.front());
    lane->second.pop_front();
    // A lane with jobs left goes to the back. If A has three jobs and B one, the order is A, B, A,
    // A.
    if (lane->second.empty()) lanes_.erase(lane);
    else turn_.push_back(key);
    ++others_running_;
    taken.id = next_id_++;
    if (taken.lane.cancel.stop_possible()) running_cancels_.emplace(taken.id, taken.lane.cancel);
    return taken;
}

// Does not wait. A job of another caller taken here counts as running until it is passed to
// finish().
std::optional<WorkQueue::Taken> WorkQueue::take() {
    std::lock_guard guard(lock_);
    return take_locked();
}

void WorkQueue::finish(Taken taken, bool again) {
    bool queued = false;
    {
        std::lock_guard guard(lock_);
        const bool other = !taken.lane.ahead();
        if (other) {
            --others_running_;
            running_cancels_.erase(taken.id);
        }
        // A job that goes on keeps its place in held_ and others_held_ and joins the back of its
        // lane. After a stop it is dropped here even if it asked to go on.
        if (again && !stopped_) {
            queue_locked(taken.lane, std::move(taken.step), std::move(taken.account));
        } else if (other) {
            const std::string key = key_of(taken.lane);
            if (auto held = held_.find(key); held != held_.end() && --held->second.jobs == 0) held_.erase(held);
            --others_held_;
        }
        queued = !owner_.empty() || !agent_.empty() || !turn_.empty();
    }
    // A freed share or a job back in its lane may let another worker take;
    // with nothing queued, waking the idle workers would only cost wake-ups.
    if (queued) ready_.notify_all();
    // The step's state goes here, outside the lock.
}

void WorkQueue::serve() {
    std::unique_lock lock(lock_);
    while (true) {
        std::optional<Taken> taken;
        // Taking inside the predicate makes the test and the take one action under lock_, so two
        // workers cannot get the same job.
        ready_.wait(lock, [&] {
            taken = take_locked();
            return taken.has_value() || stopped_;
        });
        if (!taken) return;
        lock.unlock();
        bool again = false;
        {
            const AllocationAccount::Scope charged(taken->account.get());
            // An exception ends the job but not the worker: finish() still runs and gives the
            // caller's share back.
            try {
                const WorkStopScope scope(stopping_, taken->lane.cancel);
                again = taken->step();
            } catch (...) {
                again = false;  // the job's own wrapper reports failures
            }
            // Past its caller's limit: its work ends, and its next step sees that.
            if (taken->account) taken->account->end_work_if_passed();
        }
        finish(std::move(*taken), again);
        lock.lock();
    }
}

std::size_t WorkQueue::others_held() const {
    std::lock_guard guard(lock_);
    return others_held_;
}

// Queued jobs stay in their lanes with a stop requested. The result counts the sources this call
// was first to stop, so jobs sharing one source add one.
std::size_t WorkQueue::end_others_work() {
    std::vector<std::stop_source> cancels;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, cancel] : running_cancels_) cancels.push_back(cancel);
        for (const auto& [key, jobs] : lanes_) {
            for (const Taken& job : jobs) cancels.push_back(job.lane.cancel);
        }
    }
    // Outside the lock: a stop callback may post work.
    std::size_t ended = 0;
    for (std::stop_source& cancel : cancels) ended += cancel.request_stop() ? 1 : 0;
    return ended;
}

std::vector<std::string> WorkQueue::stop() {
    std::deque<Step> owner;
    std::deque<Step> agent;
    std::map<std::string, std::deque<Taken>> lanes;
    ask_stop();
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        // Swapped out under the lock but destroyed after it, so a job whose destruction calls back
        // into the queue does not meet a held lock_.
        owner.swap(owner_);
        agent.swap(agent_);
        lanes.swap(lanes_);
        turn_.clear();
    }
    ready_.notify_all();
    // The dropped jobs (and what they hold) end here, on the stopping thread.
    owner.clear();
    agent.clear();
    lanes.clear();
    return workers_->stop_and_join();
}

// Leaves out jobs whose step is running now; others_held() includes those of other callers.
std::size_t WorkQueue::queued() const {
    std::lock_guard guard(lock_);
    std::size_t count = owner_.size() + agent_.size();
    for (const auto& [key, jobs] : lanes_) count += jobs.size();
    return count;
}

}  // namespace telvoro
