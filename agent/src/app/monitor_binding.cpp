#include "app/monitor_binding.h"

#include <optional>
#include <utility>

#include "host/monitor/tick.h"

namespace telvoro {

namespace {

class DeviceMonitorTick final : public MonitorTick {
public:
    void begin(MonitorStartInputs inputs) override {
        state_.emplace(new_monitor_state(MonitorStateStart{
            .layout = std::move(inputs.layout),
            .last_hour = inputs.last_hour,
            .script_dir = std::move(inputs.script_dir),
            .program = std::move(inputs.program),
            .v1_projects_dir = std::move(inputs.v1_projects_dir),
            .next_push_at = inputs.first_report_at,
            .neighbours = {},
        }));
    }

    // The automation scheduler joins the tick once automation is built.
    void set_automation_context(std::shared_ptr<HostContext>) override {}

    std::vector<ConnectionEvent> tick(ConnectionStateKind kind, std::int64_t now) override {
        if (!state_) return {};
        return run_monitor_tick(*state_, MonitorTickInputs{.state = kind}, now);
    }

private:
    std::optional<MonitorState> state_;
};

}  // namespace

std::unique_ptr<MonitorTick> new_device_monitor_tick() { return std::make_unique<DeviceMonitorTick>(); }

}  // namespace telvoro
