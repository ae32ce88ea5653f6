#pragma once
// The run loop's self-update bookkeeping: leftovers and probation at start,
// probation, the version report, the swap at an idle moment and the update
// check on its own thread every cycle, the clean end of a probation run at stop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/neighbours.h"
#include "update/apply.h"
#include "update/update_check.h"

namespace telvoro {

struct SelfUpdateSettings {
    // The agent's own executable; none when it cannot be found.
    std::optional<std::filesystem::path> exe;
    std::string own_version;
    std::string target_name;
    // Seconds of idleness before a swap.
    std::uint64_t idle_needed_s = kIdleSecondsBeforeSwap;
    // The swap's copy of the running binary; tests make it fail.
    CopyBinary copy_binary = copy_binary_synced;
    // One check, run on the thread "update"; it ends early once its stop is
    // asked for (the agent is stopping).
    std::function<UpdateOutcome(const UpdateJob&, const InstallLayout&, const std::filesystem::path&,
                                std::stop_token)>
        run_check;
    // Told on that thread once a job's outcome waits for the next cycle.
    std::function<void()> job_done;
};

// The process's settings: its executable, version, target and the system's check.
SelfUpdateSettings system_self_update_settings();

std::unique_ptr<SelfUpdate> new_self_update(SelfUpdateSettings settings);
std::unique_ptr<SelfUpdate> new_self_update();

}  // namespace telvoro
