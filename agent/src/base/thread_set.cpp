/*
 * Keeps the books on the set's job threads in a Core that the set and its jobs share. A finishing
 * job only records its id in `ended`, since a thread cannot join itself; a later start or the stop
 * takes the thread out. `ended` stays a subset of the ids in `threads`, so running and wait_idle
 * need only the two sizes.
 */
#include "base/thread_set.h"

namespace telvoro {

void ThreadSet::take_ended(Core& core, std::vector<std::jthread>& out) {
    for (const std::uint64_t id : core.ended) {
        const auto it = core.threads.find(id);
        if (it == core.threads.end()) continue;
        out.push_back(std::move(it->second.thread));
        core.threads.erase(it);
    }
    core.ended.clear();
}

void ThreadSet::mark_ended(Core& core, std::uint64_t id) {
    std::lock_guard guard(core.lock);
    // The id is gone once stop_and_join has emptied the map; recording it then would leave `ended`
    // larger than `threads` and make the subtraction in running wrap.
    if (core.threads.contains(id)) core.ended.insert(id);
    core.idle.notify_all();
}

std::vector<std::string> ThreadSet::stop_and_join() {
    {
        std::lock_guard guard(core_->lock);
        core_->stopping = true;
    }
    // Outside the lock: a job's stop callback may look at the set.
    core_->stop.request_stop();
    std::map<std::uint64_t, Job> threads;
    std::set<std::uint64_t> ended;
    {
        std::unique_lock guard(core_->lock);
        if (join_limit_) {
            // A job ending the set itself is not waited for.
            const auto self = std::this_thread::get_id();
            core_->idle.wait_for(guard, *join_limit_, [this, self] {
                for (const auto& [id, job] : core_->threads) {
                    if (!core_->ended.contains(id) && job.thread.get_id() != self) return false;
                }
                return true;
            });
        }
        threads.swap(core_->threads);
        ended.swap(core_->ended);
    }
    std::vector<std::string> left;
    for (auto& [id, job] : threads) {
        // It is at its own end and holds the shared state it still touches.
        if (job.thread.get_id() == std::this_thread::get_id()) {
            job.thread.detach();
        } else if (join_limit_ && !ended.contains(id)) {
            left.push_back(job.name);
            job.thread.detach();
        }
    }
    // Joins each thread not detached above. The lock must be free here, because a job takes it in
    // mark_ended before its thread can finish.
    threads.clear();
    core_->idle.notify_all();
    return left;
}

bool ThreadSet::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock guard(core_->lock);
    return core_->idle.wait_for(guard, limit, [this] { return core_->threads.size() == core_->ended.size(); });
}

std::size_t ThreadSet::running() const {
    std::lock_guard guard(core_->lock);
    return core_->threads.size() - core_->ended.size();
}

}  // namespace telvoro
