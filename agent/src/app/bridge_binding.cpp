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

// Joins, Lumo Link and the service's automation messages; everything else is
// answered as a device without those subsystems answers.
class AgentEventHandler final : public BridgeEventHandler {
public:
    AgentEventHandler(std::shared_ptr<BridgeEventHandler> least, std::weak_ptr<AutomationContext> automation,
                      std::shared_ptr<VipServices> services)
        : least_(std::move(least)), automation_(std::move(automation)), services_(std::move(services)) {}

    CapabilitySnapshot capability_snapshot() override { return least_->capability_snapshot(); }
    bool probe_local_port(std::uint16_t port) override { return least_->probe_local_port(port); }
    WakeAnswer carry_out_wake(const Wake& wake, const TaskContext& task) override {
        return least_->carry_out_wake(wake, task);
    }
    bool start_lumoout(const LumoOutRequest& request, const TaskContext& task) override {
        return least_->start_lumoout(request, task);
    }
    void lumolink_changed(LumoLinkCause cause, const BridgeContext& context, const BridgeSession& session) override {
        telvoro::lumolink_changed(services_->lumolink_runner(context), cause, context, session);
    }
    WakeAnswer start_join_wake(const Wake& wake, const TaskContext& task) override {
        return vip::start_join_wake(services_->join_manager(task.context), *least_, wake, task);
    }
    bool on_join_withdrawn(const std::string& request_id) override {
        return vip::on_join_withdrawn(services_->current_join_manager(), request_id);
    }
    void control_automation(const AutomationControl& control) override {
        telvoro::control_automation(automation_.lock(), control);
    }

private:
    std::shared_ptr<BridgeEventHandler> least_;
    std::weak_ptr<AutomationContext> automation_;
    std::shared_ptr<VipServices> services_;
};

// Wakes reach the daemon through the run loop's slot; automation messages
// reach the automation context.
VipWakeSetup wake_setup(const BridgeStart& start, std::shared_ptr<VipServices> services) {
    VipWakeSetup setup;
    setup.agent_cli = agent_cli_of(start.host);
    if (auto slot = start.vipd) {
        setup.vipd = [slot]() -> std::shared_ptr<VipdControl> {
            std::lock_guard lock(slot->mutex);
            return slot->control;
        };
    }
    setup.others = std::make_shared<AgentEventHandler>(std::make_shared<LeastEventHandler>(setup.agent_cli),
                                                       automation_context_of(start.context), std::move(services));
    return setup;
}

class ControlSessionStarter final : public BridgeStarter {
public:
    Result<std::unique_ptr<RunningBridge>> start(BridgeStart start) override {
        auto reloader =
            std::make_shared<FileConfigReloader>(start.reloader.identity_dir, start.reloader.properties_file);
        // The bridge publishes its session where the session and run notices,
        // joins and Lumo Link read it.
        BridgeSettings settings;
        settings.credentials = agent_push_credentials();
        auto services = std::make_shared<VipServices>(start.layout, settings.credentials);
        auto handler = std::make_shared<VipWakeHandler>(wake_setup(start, services));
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
