#pragma once
// The device monitor's heartbeat, called by the run loop on its own thread about
// once a second: samples, hourly records and alerts, volume checks, the Lumo-in
// statistics hand-over, the monitor push, the hourly v1 script, the automation
// scheduler and the virtual-IP supervisor's refusal reports.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_set.h"
#include "core/bridge_refusal.h"
#include "core/connection_state.h"
#include "core/layout.h"
#include "host/monitor/alerts.h"
#include "host/monitor/hourly.h"
#include "host/monitor/push.h"
#include "host/monitor/smart_automation.h"
#include "platform/sysinfo.h"

namespace telvoro {

// Shared with the "lumo-stats" thread.
struct LumoStatsFlags {
    std::atomic<bool> running{false};
    std::atomic<std::int64_t> warned_at{0};  // Unix time of its last failure warning
};

// One pending report of the virtual-IP daemon's supervisor: a refusal the
// daemon met, or a text of another kind.
struct SupervisorReport {
    std::optional<BridgeRefusal> refusal;
    std::string text;
};

// What the tick reaches in the automation and virtual-IP subsystems. Every
// member may stay empty: that is a device without the subsystem (nothing to
// tick, no statistics, no reports).
struct MonitorNeighbours {
    // The automation scheduler of the host context, while there is one.
    std::function<void()> tick_automation_scheduler;
    SmartAutomationOps smart_automation;
    // Seconds east of UTC at a Unix time; empty: the C library's local time.
    std::function<std::int64_t(std::int64_t)> local_utc_offset;

    // Under the statistics' lock: rolls them to `now` and takes the pending hour summaries.
    std::function<std::vector<Json>(std::int64_t now)> take_lumostats_summaries;
    // The "lumo-stats" thread's body: reports the summaries to the service.
    std::function<void(const InstallLayout&, std::vector<Json>, LumoStatsFlags&)> report_lumostats;
    // When that thread cannot start: the summaries go back to wait for the next step.
    std::function<void(std::vector<Json>)> count_lumostats_once;

    // Takes the supervisor's whole list of pending reports (none without a supervisor).
    std::function<std::vector<SupervisorReport>()> take_supervisor_reports;
};

// What the run loop knows at start.
struct MonitorStateStart {
    InstallLayout layout;
    std::optional<std::int64_t> last_hour;  // of smartautomation.json
    std::filesystem::path script_dir;       // the client data folder's script folder
    std::string program = "bash";
    std::optional<std::filesystem::path> v1_projects_dir;
    std::int64_t next_push_at = 0;  // first_monitor_push_at
    MonitorNeighbours neighbours;
};

struct MonitorState {
    SmartAutomationState smart_automation;
    InstallLayout layout;
    std::optional<HourSums> hour;
    std::unique_ptr<platform::SystemReader> reader;
    std::int64_t last_sample_at = 0;
    std::int64_t last_volume_check_at = 0;
    MonitorAlerts alerts;
    std::filesystem::path state_dir;
    std::shared_ptr<LumoStatsFlags> lumostats = std::make_shared<LumoStatsFlags>();
    std::shared_ptr<MonitorPushFlags> push = std::make_shared<MonitorPushFlags>();
    std::int64_t next_stats_at = 0;
    std::int64_t next_push_at = 0;
    MonitorNeighbours neighbours;

    // The process id that spreads the pushes of many devices over the hour.
    std::uint32_t pid = 0;
    // Starts the "monitor-report" thread; empty: start_monitor_report.
    std::function<Status(MonitorReport)> start_push;

    // The "lumo-stats" and "monitor-report" threads; last, so they end first.
    std::unique_ptr<ThreadSet> threads = std::make_unique<ThreadSet>();
};

// When the first push is due: soon after a crash, a watchdog restart or a
// restart storm; otherwise two to five minutes after start.
std::int64_t first_monitor_push_at(const std::optional<RestartSummary>& restarts, std::int64_t now,
                                   std::uint32_t pid);

// The state for a run: the firing map from the state folder, a reader with its
// first processor and network refresh done. `sources` lets tests read a fixture tree.
MonitorState new_monitor_state(MonitorStateStart start, platform::SysinfoSources sources = {});

struct MonitorTickInputs {
    ConnectionStateKind state = ConnectionStateKind::Registering;
};

// One tick; the `failed` events of the supervisor's refusals, in order. Never fails.
std::vector<ConnectionEvent> run_monitor_tick(MonitorState& state, const MonitorTickInputs& inputs,
                                              std::int64_t now);

// floor((now + offset) / 3600).
std::int64_t local_hour_number(std::int64_t now, std::int64_t utc_offset);
// The C library's offset of local time from UTC at `now`, seconds east.
std::int64_t c_library_utc_offset(std::int64_t now);

}  // namespace telvoro
