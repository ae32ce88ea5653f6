#pragma once
// The watcher of a launched run: one "automation-run" thread that copies the
// run's terminal output into its folder, ends the session on cancel or at the
// deadline, reads the tool's result from the output and closes the run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "automation/runs/run_queue.h"
#include "automation/runs/run_record.h"
#include "sessions/registry.h"

namespace telvoro {

struct AutomationContext;

inline constexpr std::int64_t kDefaultRunTimeoutSecs = 1800;
inline constexpr std::uint64_t kMaxRunOutputBytes = 33554432;
inline constexpr std::size_t kRunResultTailBytes = 2097152;
inline constexpr std::chrono::milliseconds kRunWatchPoll{300};
inline constexpr std::chrono::seconds kRunEndWait{15};

// "timeoutMin" (at least 15) in seconds, else 30 minutes; a null automation
// (one that no longer loads) gets the 30 minutes too.
std::int64_t run_timeout_secs(const nlohmann::json* automation);

struct RunWatchJob {
    std::weak_ptr<AutomationContext> context;  // gone: the process is ending, the run is left for recovery
    RunQueueEntry entry;
    HeldSessionRef session;
    std::int64_t deadline = 0;  // Unix seconds
    CancelFlag cancel;
    bool claude = false;
    // Asked when the process ends: the run is left as the context going would leave it.
    std::stop_token stop;
};

// Starts the watcher thread; without a thread the run stays "running" until
// the next start's recovery.
void spawn_run_watcher(const std::shared_ptr<AutomationContext>& context, const RunQueueEntry& entry,
                       HeldSessionRef session, std::int64_t deadline, CancelFlag cancel, bool claude);

// The thread's body.
void watch_run_session(RunWatchJob job);

// What a run's output says: claude's "result" line, else the cleaned text.
RunResult read_run_result(std::string_view output, bool claude);

// How a run ended: "done", "failed", "cancelled" or "timeout", and the error text.
struct RunVerdict {
    std::string status;
    std::optional<std::string> error;
};
RunVerdict decide_run_status(std::optional<std::string_view> end_reason, std::optional<std::int32_t> exit_code,
                             const RunResult& result);

}  // namespace telvoro
