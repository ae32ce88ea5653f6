#include "base/thread_set.h"

namespace telvoro {

void ThreadSet::take_ended(Core& core, std::vector<std::jthread>& out) {
    for (const std::uint64_t id : core.ended) {
        const auto it = core.threads.find(id);
        if (it == core.threads.end()) continue;
        out.push_back(std::move(it->second));
        core.threads.erase(it);
    }
    core.ended.clear();
}

void ThreadSet::mark_ended(Core& core, std::uint64_t id) {
    std::lock_guard guard(core.lock);
    if (core.threads.contains(id)) core.ended.insert(id);
    core.idle.notify_all();
}

void ThreadSet::stop_and_join() {
    std::map<std::uint64_t, std::jthread> threads;
    {
        std::lock_guard guard(core_->lock);
        core_->stopping = true;
        threads.swap(core_->threads);
        core_->ended.clear();
    }
    for (auto& [id, thread] : threads) thread.request_stop();
    for (auto& [id, thread] : threads) {
        // It is at its own end and holds the shared state it still touches.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    }
    threads.clear();
    core_->idle.notify_all();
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
