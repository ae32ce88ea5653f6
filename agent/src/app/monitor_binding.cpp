/*
 * Connects the run loop's monitor tick to the device monitor. begin() fills the monitor's
 * callbacks, which share the Lumo statistics and the daemon slot through shared pointers, and
 * builds the monitor state from them; tick() then runs one monitor step on that state. The
 * automation scheduler comes separately through set_automation_context(), and its callback looks
 * it up at call time, so the two setup calls may come in either order.
 */
#include "app/monitor_binding.h"

#include <mutex>
#include <optional>
#include <utility>

#include "app/host_binding.h"
#include "app/vipd_binding.h"
#include "automation/runs/scheduler.h"
#include "automation/v1/v1_hourly.h"
#include "base/clock.h"
#include "host/monitor/tick.h"
#include "vip/lumo_stats.h"
#include "vip/lumo_stats_report.h"
#include "vip/vipd_control.h"

namespace telvoro {

namespace {

// Copies the handle under the slot's mutex and drains the notices after releasing it. The local
// shared pointer keeps the control alive if the run loop empties the slot meanwhile; an empty slot
// gives an empty list.
std::vector<SupervisorReport> take_reports(const std::shared_ptr<VipdSlot>& slot) {
    std::shared_ptr<VipdControl> control;
    {
        std::lock_guard lock(slot->mutex);
        control = slot->control;
    }
    std::vector<SupervisorReport> reports;
    if (!control) return reports;
    for (VipdNotice& notice : take_vipd_notices(*control)) {
        SupervisorReport report;
        // A notice marked as a refusal but without its details still goes out, as text alone.
        if (notice.kind == VipdNotice::Kind::Refusal && notice.refusal) report.refusal = notice.refusal->refusal;
        report.text = std::move(notice.text);
        reports.push_back(std::move(report));
    }
    return reports;
}

// The statistics step and the daemon's notices, reached through the run's shared records.
void bind_virtual_ip(MonitorNeighbours& n, std::shared_ptr<SharedLumoStats> stats, std::shared_ptr<VipdSlot> slot) {
    n.take_lumostats_summaries = [stats](std::int64_t now) {
        std::lock_guard lock(stats->mutex);
        return lumostats_tick_step(stats->stats, now);
    };
    // No lock is taken here, unlike in the other two statistics callbacks: the shared record is
    // passed on whole, with its mutex.
    n.report_lumostats = [stats](const InstallLayout& layout, std::vector<Json> summaries, LumoStatsFlags& flags) {
        run_lumostats_reporter(layout, std::move(summaries), *stats, flags.warned_at);
    };
    // The reporter could not start: the summaries wait for the next step.
    n.count_lumostats_once = [stats](std::vector<Json> summaries) {
        std::lock_guard lock(stats->mutex);
        for (const Json& summary : summaries) requeue_hour_summary(stats->stats, summary);
    };
    if (slot) n.take_supervisor_reports = [slot] { return take_reports(slot); };
}

class DeviceMonitorTick final : public MonitorTick {
public:
    void begin(MonitorStartInputs inputs) override {
        MonitorNeighbours neighbours;
        bind_virtual_ip(neighbours, agent_lumo_stats(), inputs.vipd);
        neighbours.smart_automation = v1_hourly_ops(inputs.home);
        // The run loop's own thread sets the context and runs the tick.
        neighbours.tick_automation_scheduler = [this] {
            // Null until a context with automation is set, and the step is then skipped.
            if (scheduler_) tick_automation_scheduler(scheduler_, real_clock().now_unix());
        };
        state_.emplace(new_monitor_state(MonitorStateStart{
            .layout = std::move(inputs.layout),
            .last_hour = inputs.last_hour,
            .script_dir = std::move(inputs.script_dir),
            .program = std::move(inputs.program),
            .v1_projects_dir = std::move(inputs.v1_projects_dir),
            .next_push_at = inputs.first_report_at,
            .neighbours = std::move(neighbours),
        }));
    }

    // The automation scheduler joins the tick once automation is built.
    void set_automation_context(std::shared_ptr<HostContext> context) override {
        const auto automation = automation_context_of(context);
        // A context without automation also drops a scheduler set earlier.
        scheduler_ = automation ? new_automation_scheduler(automation) : nullptr;
    }

    std::vector<ConnectionEvent> tick(ConnectionStateKind kind, std::int64_t now) override {
        // Before begin() there is no state, so the tick yields no events.
        if (!state_) return {};
        return run_monitor_tick(*state_, MonitorTickInputs{.state = kind}, now);
    }

private:
    std::optional<MonitorState> state_;
    std::shared_ptr<AutomationScheduler> scheduler_;
};

}  // namespace

std::unique_ptr<MonitorTick> new_device_monitor_tick() { return std::make_unique<DeviceMonitorTick>(); }

}  // namespace telvoro
