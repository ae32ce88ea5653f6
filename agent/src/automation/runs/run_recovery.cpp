/*
 * Rebuilds the in-memory run queue from the run records on disk after a restart. Every valid
 * automation folder is walked and each record is sorted by its status: queued runs are collected,
 * running ones are followed again or closed as failed on the spot, and the rest are left alone.
 * Only after the walk do the collected runs enter the queue, oldest first, and the launcher is
 * called last, when the queue is complete. Held sessions must be known beforehand, or live runs
 * would be closed as failed.
 */
#include "automation/runs/run_recovery.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sessions/agent_sessions.h"
#include "automation/context.h"
#include "automation/model/ids.h"
#include "base/json_text.h"
#include "automation/runs/run_launch.h"
#include "automation/runs/run_watcher.h"
#include "automation/model/store.h"
#include "core/log.h"
#include "host/files/shown_folder.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionGone =
    "the agent restarted and the run's session had ended - its result is unknown";

struct WaitingRun {
    // Kept beside the entry because RunQueueEntry carries no queue time to sort by.
    std::string queued_at;
    RunQueueEntry entry;
};

// The names of a folder in name order, a window of them held at a time:
// the folder lies in the home, where anything may have been left by the
// thousand.
constexpr std::size_t kNamesWindow = 4096;

template <class Visit>
void each_name_in_order(const fs::path& dir, Visit visit) {
    // Opened as the home's owner, so a folder linked to one only root may read
    // lists nothing; the names are visited with the agent's own rights.
    auto folder = [&]() -> Result<ShownFolder> {
        const auto acting = act_in_store_folder(dir);
        if (!acting) return std::unexpected(acting.error());
        return ShownFolder::open(ShownFiles(), dir);
    }();
    if (!folder) return;
    OrderedNames names(std::move(*folder), std::less<std::string>(), [](std::string_view) { return true; },
                       kNamesWindow);
    while (auto name = names.next()) visit(*name);
}

// Reads back keys that queued_record wrote, so the names must agree in both places. Any kind but
// "train" becomes an execution. The cancel flag and the started mark are left for enqueue_run to
// set.
RunQueueEntry entry_of(const std::string& automation_id, const std::string& run_id, const Json& record) {
    RunQueueEntry entry;
    entry.automation_id = automation_id;
    entry.run_id = run_id;
    entry.session_id = text_member(record, "sessionId");
    entry.kind = text_member(record, "kind") == "train" ? RunKind::Train : RunKind::Execute;
    entry.input = text_member(record, "input");
    entry.started_by = text_member(record, "startedBy");
    return entry;
}

// A run whose tool may still run: followed again, or closed as failed.
void pick_up_running(const std::shared_ptr<AutomationContext>& context, RunQueueEntry entry, const Json& record) {
    const HeldSessionRef session = entry.session_id.empty() ? nullptr : find_held_session(*context->held, entry.session_id);
    if (!session || !session_is_running(*session)) {
        // The run has not been put into the new queue at this point, so closing its record is
        // enough and no entry has to be removed.
        finish_run_record(RunFolders{context->automations_dir, context->runs_dir},
                          RunRef{entry.automation_id, entry.run_id, entry.session_id}, "failed", std::nullopt,
                          RunResult{}, kSessionGone, automation_now(*context), run_end_hooks(context));
        return;
    }
    const auto automation = load_automation(context->automations_dir, entry.automation_id);
    // Counted from the session's own start, so a restart gives the run no extra time: started at
    // 1000 with a timeout of 600, it ends at 1600 even if the agent came back at 1500.
    const std::int64_t deadline = static_cast<std::int64_t>(session->started_at) +
                                  run_timeout_secs(automation ? &*automation : nullptr);
    const std::string automation_id = entry.automation_id;
    const std::string run_id = entry.run_id;
    // Marked as started, so that it counts among the started runs and a cancel sets its flag
    // instead of just dropping the entry.
    const CancelFlag cancel = enqueue_run(context->queue, entry, true);
    // enqueue_run filled in its own copy, so the flag and the mark are set again on the entry the
    // watcher gets.
    entry.cancel = cancel;
    entry.started = true;
    log_info("automation: {} run {} followed again after a restart", automation_id, run_id);
    spawn_run_watcher(context, entry, session, deadline, cancel, text_member(record, "cli") == "claude");
}

}  // namespace

void recover_automation_runs(const std::shared_ptr<AutomationContext>& context) {
    if (!context) return;
    std::vector<WaitingRun> waiting;
    each_name_in_order(context->runs_dir, [&](const std::string& automation_id) {
        if (!is_valid_automation_id(automation_id)) return;
        each_name_in_order(context->runs_dir / automation_id, [&](const std::string& run_id) {
            const auto record = read_run_record(context->runs_dir, automation_id, run_id);
            if (!record) return;
            const std::string status = text_member(*record, "status");
            if (status == "queued") {
                waiting.push_back({text_member(*record, "queuedAt"), entry_of(automation_id, run_id, *record)});
            } else if (status == "running") {
                pick_up_running(context, entry_of(automation_id, run_id, *record), *record);
            }
        });
    });
    // The walk goes automation by automation, so the runs must be put in time order across all of
    // them. Those with equal times keep the order of the walk.
    std::ranges::stable_sort(waiting, {}, &WaitingRun::queued_at);
    for (auto& run : waiting) enqueue_run(context->queue, std::move(run.entry), false);
    launch_queued_runs(context);
}

}  // namespace telvoro
