#include "app/bridge_binding.h"

#include <mutex>
#include <utility>

#include "app/host_binding.h"
#include "app/vip_services.h"
#include "automation/api/automation_control.h"
#include "service/bridge.h"
#include "service/event_handler.h"
#include "vip/join_manager.h"
#include "vip/lumolink_runner.h"
#include "vip/wake_handler.h"

namespace telvoro {

namespace {

// Joins and Lumo Link end with the bridge: joins before it (a join waiting for
// its address would hold the bridge's blocking pool), the rest after it.
class RunningControlSession final : public RunningBridge {
public:
    RunningControlSession(BridgeThread thread, std::shared_ptr<VipServices> services)
        : thread_(std::move(thread)), services_(std::move(services)) {}
    void join() override {
        services_->stop_joins();
        thread_.join();
        services_->stop();
    }

private:
    BridgeThread thread_;
    std::shared_ptr<VipServices> services_;
};

// The agent CLI is offered while the local host listens and has found a tool.
AgentCliSource agent_cli_of(std::shared_ptr<LocalHost> host) {
    if (!host) return {};
    return [host = std::move(host)]() -> std::optional<AgentCliOffer> {
        const LocalHostStatus status = host->status();
        if (!status.listening || !status.clis_found) return std::nullopt;
        return AgentCliOffer{.port = status.port, .held_sessions = running_held_sessions()};
    };
}

// Wakes reach the daemon through the run loop's slot; joins and Lumo Link go
// to the process's services, automation messages to the automation context.
DeviceEventOperations device_operations(const BridgeStart& start, std::shared_ptr<VipServices> services) {
    DeviceEventOperations ops;
    ops.agent_cli = agent_cli_of(start.host);
    if (auto slot = start.vipd) {
        ops.prepare_vipd = vipd_wake_preparation([slot]() -> std::shared_ptr<VipdControl> {
            std::lock_guard lock(slot->mutex);
            return slot->control;
        });
    }
    ops.lumolink_changed = [services](LumoLinkCause cause, const BridgeContext& context,
                                      const BridgeSession& session) {
        telvoro::lumolink_changed(services->lumolink_runner(context), cause, context, session);
    };
    ops.start_join_wake = [services](const Wake& wake, const TaskContext& task) {
        return vip::start_join_wake(services->join_manager(task.context), wake, task);
    };
    ops.on_join_withdrawn = [services](const std::string& request_id) {
        return vip::on_join_withdrawn(services->current_join_manager(), request_id);
    };
    // Weak: the bridge does not keep the automation context alive.
    std::weak_ptr<AutomationContext> automation = automation_context_of(start.context);
    ops.control_automation = [automation](const AutomationControl& control) {
        telvoro::control_automation(automation.lock(), control);
    };
    return ops;
}

class ControlSessionStarter final : public BridgeStarter {
public:
    Result<std::unique_ptr<RunningBridge>> start(BridgeStart start) override {
        auto reloader = std::make_shared<FileConfigReloader>(start.layout);
        // The bridge publishes its session where the session and run notices,
        // joins and Lumo Link read it.
        BridgeSettings settings;
        settings.credentials = agent_push_credentials();
        auto services = std::make_shared<VipServices>(start.layout, settings.credentials);
        auto handler = std::make_shared<DeviceEventHandler>(device_operations(start, services));
        auto thread = start_bridge_thread(std::move(start.link), std::move(reloader), std::move(handler),
                                          std::move(settings));
        if (!thread) return std::unexpected(thread.error());
        return std::unique_ptr<RunningBridge>(
            std::make_unique<RunningControlSession>(std::move(*thread), std::move(services)));
    }
};

}  // namespace

std::unique_ptr<BridgeStarter> new_control_session_starter() {
    return std::make_unique<ControlSessionStarter>();
}

}  // namespace telvoro
