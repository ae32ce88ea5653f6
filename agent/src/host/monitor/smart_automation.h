#pragma once
// The hourly run of the older v1 automations' "executeProjects.sh", driven by
// the monitor tick once per local clock hour.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_set.h"
#include "platform/process.h"

namespace telvoro {

inline constexpr std::string_view kSmartAutomationScript = "executeProjects.sh";

// One v1 project folder as the automation subsystem lists it.
struct V1ProjectDir {
    std::string name;
    std::filesystem::path path;
};

// What the sweep asks of the automation subsystem; the defaults are what a
// device without it does (no projects; active; no import marker; nothing recorded).
struct SmartAutomationOps {
    std::function<std::vector<V1ProjectDir>(const std::filesystem::path&)> list_v1_projects;
    std::function<bool(const std::filesystem::path&)> is_v1_project_active;
    std::function<std::optional<std::string>(const std::filesystem::path&)> read_v1_import_marker;
    // Told on the "smartautomation" thread how the script ended, before the running flag drops.
    std::function<void(const Result<ExitStatus>&)> script_ended;
};

struct SmartAutomationState {
    std::optional<std::int64_t> last_hour;  // local hour number of the last handled hour
    std::filesystem::path script_dir;
    std::filesystem::path log_dir;  // the state folder; smartautomation.json lives there too
    std::string program = "bash";
    std::optional<std::filesystem::path> v1_projects_dir;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    bool script_notice_shown = false;
    bool project_notice_shown = false;
    // Root may only run a script that no one else can change.
    bool as_root = false;
    // A started script whose waiting thread could not start: reaped by later hours.
    std::optional<Child> unwatched;
    std::int64_t unwatched_hour = 0;
    // The waiting thread "smartautomation"; on stop it lets the script run on.
    std::unique_ptr<ThreadSet> watchers = std::make_unique<ThreadSet>();
};

std::filesystem::path smart_automation_json_path(const std::filesystem::path& state_dir);
// The integer "last_hour" of smartautomation.json; none when missing or unusable.
std::optional<std::int64_t> read_smart_automation_hour(const std::filesystem::path& state_dir);

// Rewrites smartautomation.json whole: the hour, and how its run ended (none:
// still going or skipped, written as null). Errors are ignored.
void write_smart_automation_state(const std::filesystem::path& state_dir, std::int64_t hour,
                                  std::optional<int> last_exit, std::int64_t now);

// Sets last_hour and rewrites smartautomation.json with no exit yet.
void mark_smart_automation_hour(SmartAutomationState& state, std::int64_t hour, std::int64_t now);

// Whether root may run the script: a regular file (not a link) that, with
// every folder above it, belongs to root and no one else may write.
Status check_root_owned_script(const std::filesystem::path& dir, std::string_view name);

// The hour's sweep: runs the script once per local hour `hour` when it is due.
void run_smart_automation_hour(SmartAutomationState& state, std::int64_t hour, std::int64_t now,
                               const SmartAutomationOps& ops);

}  // namespace telvoro
