/*
 * Keeps the list of accepted runs under one mutex; each function locks it for its own list
 * operation alone, so an answer tells how things stood at that moment and not how they stand
 * later.
 */
#include "automation/runs/run_queue.h"

#include <algorithm>

namespace telvoro {

// The entry and the caller hold the same flag, so setting it through the queue is seen by whoever
// watches the run, even once the entry is removed.
CancelFlag enqueue_run(RunQueue& queue, RunQueueEntry entry, bool started) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    entry.cancel = cancel;
    entry.started = started;
    std::lock_guard lock(queue.mutex);
    queue.entries.push_back(std::move(entry));
    return cancel;
}

void remove_queued_run(RunQueue& queue, std::string_view run_id) {
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.entries, [&](const RunQueueEntry& entry) { return entry.run_id == run_id; });
}

std::optional<std::string> active_run_of(RunQueue& queue, std::string_view automation_id) {
    std::lock_guard lock(queue.mutex);
    const auto it = std::ranges::find(queue.entries, automation_id, &RunQueueEntry::automation_id);
    if (it == queue.entries.end()) return std::nullopt;
    return it->run_id;
}

bool is_run_queued(RunQueue& queue, std::string_view run_id) {
    std::lock_guard lock(queue.mutex);
    return std::ranges::find(queue.entries, run_id, &RunQueueEntry::run_id) != queue.entries.end();
}

std::size_t started_run_count(RunQueue& queue) {
    std::lock_guard lock(queue.mutex);
    return static_cast<std::size_t>(std::ranges::count(queue.entries, true, &RunQueueEntry::started));
}

}  // namespace telvoro
