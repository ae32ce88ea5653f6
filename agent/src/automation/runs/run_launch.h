#pragma once
// Turning accepted runs into running AI tools: at most 2 runs at once, and
// only while fewer than 8 held sessions run. Each run is started as a held
// session, so it survives an agent restart, and handed to its watcher.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "automation/runs/run_queue.h"

namespace telvoro {

struct AutomationContext;

inline constexpr std::size_t kMaxStartedRuns = 2;
inline constexpr std::size_t kMaxRunningSessionsForRuns = 8;

// Unix seconds from the context's clock (the real clock when it has none).
std::int64_t automation_now(const AutomationContext& context);

// <framework>/version.json when it holds an object.
std::optional<nlohmann::json> read_framework_version(const AutomationContext& context);
bool framework_installed(const AutomationContext& context);

// Whether the program that confines "seatbelt" runs is on this device.
bool sandbox_exec_present();

// Removes the queue entry of this run of this automation. Run ids repeat
// across automations (two started in the same minute share one), so an entry
// is found by both.
void remove_run_entry(RunQueue& queue, std::string_view automation_id, std::string_view run_id);
bool run_entry_queued(RunQueue& queue, std::string_view automation_id, std::string_view run_id);

// Closes a run that could not be launched: out of the queue, recorded "failed".
void fail_run_launch(const std::shared_ptr<AutomationContext>& context, const RunQueueEntry& entry,
                     std::string_view error);

// Takes what may start now and launches it; every outcome is recorded in the
// runs' records. Safe to call from several threads at once.
void launch_queued_runs(const std::shared_ptr<AutomationContext>& context);

}  // namespace telvoro
