#pragma once
// Turns stored schedules into runs. A host loop calls the tick on every
// cycle; at most every 30 seconds it starts one pass on its own thread, which
// launches queued runs, fires each enabled automation's latest due minute of
// the last two hours once, and starts a run for an unconsumed "process"
// message. What was fired is kept per automation in "automation-scheduler.json"
// and in memory, so neither a restart nor a failed save fires a minute twice.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "automation/api/api_error.h"
#include "automation/runs/run_ops.h"
#include "automation/model/schedule.h"

namespace telvoro {

struct AutomationContext;

struct SchedulerSlot {
    std::int64_t last_slot = 0;  // local minute number last fired (or first seen)
    std::string sig;             // the schedule as compact JSON
    bool operator==(const SchedulerSlot&) const = default;
};
using SchedulerSlots = std::map<std::string, SchedulerSlot>;

// What a pass asks of the run machinery; tests put recorders in its place.
struct SchedulerRunOps {
    std::function<void()> launch_queued_runs;
    std::function<bool()> framework_installed;
    std::function<std::expected<StartedRunIds, ApiError>(const std::string& id, const std::string& trigger,
                                                      std::int64_t now)>
        start_run;
};

struct AutomationScheduler {
    std::shared_ptr<AutomationContext> context;
    SchedulerRunOps runs;
    // The slots this process set last. Only the one running pass touches them.
    SchedulerSlots fired;
};

// A scheduler over the context with the real run machinery.
std::shared_ptr<AutomationScheduler> new_automation_scheduler(std::shared_ptr<AutomationContext> context);

// Never blocks: may start the "automation-scheduler" thread for one pass.
void tick_automation_scheduler(const std::shared_ptr<AutomationScheduler>& scheduler, std::int64_t now);

// One pass at the Unix time `now`, on the calling thread.
void run_scheduler_pass(AutomationScheduler& scheduler, std::int64_t now);

// Starts an execute run for the scheduler ("schedule" or "message"); outcomes are logged.
void start_triggered_run(AutomationScheduler& scheduler, const std::string& id, const std::string& trigger,
                         std::int64_t now);

std::filesystem::path scheduler_state_path(const std::filesystem::path& state_dir);
// Slots with an integer "lastSlot" and a text "sig"; others read as absent.
SchedulerSlots read_scheduler_state(const std::filesystem::path& state_dir);
// False (and a warning) when the file could not be written.
bool save_scheduler_state(const std::filesystem::path& state_dir, const SchedulerSlots& slots);

// The settings file of the state folder turns the scheduler on with "scheduler": true.
bool scheduler_enabled(const std::filesystem::path& state_dir);

// The zones of one pass (or one listing), each resolved once: a zone file is
// read whole, and many automations share a few zones. Only the rules of the
// device's zone files are kept, so what it holds is bounded by those folders,
// not by the names the definitions give; a zone given is valid until the next
// call.
class ZoneCache {
public:
    const ZoneSpec& resolve(const std::optional<std::string>& name);

private:
    std::map<std::string, ZoneSpec, std::less<>> zones_;
    ZoneSpec other_;  // the last zone that is no zone file: a local time or a fixed offset
};

// The latest local minute in the window that ends at UTC minute `now_min` and
// reaches 120 minutes back that the schedule matches; local minutes skipped
// by a clock change count as due in the UTC minute that skipped them.
std::optional<std::int64_t> latest_due_minute(const Schedule& schedule, const ZoneSpec& zone, std::int64_t now_min);

}  // namespace telvoro
