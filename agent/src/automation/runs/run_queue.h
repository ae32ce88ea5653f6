#pragma once
// The runs a process has accepted and not yet finished, waiting or running,
// in the order they came. Held by the process's automation context.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/model/definition.h"

namespace telvoro {

inline constexpr std::size_t kMaxRunInputBytes = 65536;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct RunQueueEntry {
    std::string automation_id;
    std::string run_id;
    std::string session_id;  // the id the run's held session gets
    std::string input;
    std::string started_by;
    std::vector<std::string> feedback;  // "optimize" messages a training run consumes
    RunKind kind = RunKind::Execute;
    CancelFlag cancel;     // shared with the run's watcher
    bool started = false;  // taken by the launcher; changed only under the queue's mutex
};

struct RunQueue {
    std::mutex mutex;  // held only for list operations, never across file writes or process starts
    std::vector<RunQueueEntry> entries;
};

// Appends the entry with a fresh cancel flag (false) and the given started
// mark; gives the cancel flag.
CancelFlag enqueue_run(RunQueue& queue, RunQueueEntry entry, bool started);

// Removes every entry with that run id, keeping the others' order.
void remove_queued_run(RunQueue& queue, std::string_view run_id);

// The run id of the automation's first entry, started or not.
std::optional<std::string> active_run_of(RunQueue& queue, std::string_view automation_id);

bool is_run_queued(RunQueue& queue, std::string_view run_id);

// How many entries the launcher has taken.
std::size_t started_run_count(RunQueue& queue);

}  // namespace telvoro
