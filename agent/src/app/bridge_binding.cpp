#include "app/bridge_binding.h"

#include <mutex>
#include <utility>

#include "app/host_binding.h"
#include "automation/automation_control.h"
#include "service/bridge.h"
#include "service/event_handler.h"
#include "vip/wake_handler.h"

namespace telvoro {

namespace {

class RunningControlSession final : public RunningBridge {
public:
    explicit RunningControlSession(BridgeThread thread) : thread_(std::move(thread)) {}
    void join() override { thread_.join(); }

private:
    BridgeThread thread_;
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

// The service's automation messages go to the process's automation context;
// everything else is answered as a device without those subsystems answers.
class AutomationControlHandler final : public BridgeEventHandler {
public:
    AutomationControlHandler(std::shared_ptr<BridgeEventHandler> least, std::weak_ptr<AutomationContext> automation)
        : least_(std::move(least)), automation_(std::move(automation)) {}

    CapabilitySnapshot capability_snapshot() override { return least_->capability_snapshot(); }
    bool probe_local_port(std::uint16_t port) override { return least_->probe_local_port(port); }
    WakeAnswer carry_out_wake(const Wake& wake, const TaskContext& task) override {
        return least_->carry_out_wake(wake, task);
    }
    bool start_lumoout(const LumoOutRequest& request, const TaskContext& task) override {
        return least_->start_lumoout(request, task);
    }
    void lumolink_changed(LumoLinkCause cause, const BridgeContext& context, const BridgeSession& session) override {
        least_->lumolink_changed(cause, context, session);
    }
    WakeAnswer start_join_wake(const Wake& wake, const TaskContext& task) override {
        return least_->start_join_wake(wake, task);
    }
    bool on_join_withdrawn(const std::string& request_id) override { return least_->on_join_withdrawn(request_id); }
    void control_automation(const AutomationControl& control) override {
        telvoro::control_automation(automation_.lock(), control);
    }

private:
    std::shared_ptr<BridgeEventHandler> least_;
    std::weak_ptr<AutomationContext> automation_;
};

// Wakes reach the daemon through the run loop's slot; automation messages
// reach the automation context.
VipWakeSetup wake_setup(const BridgeStart& start) {
    VipWakeSetup setup;
    setup.agent_cli = agent_cli_of(start.host);
    if (auto slot = start.vipd) {
        setup.vipd = [slot]() -> std::shared_ptr<VipdControl> {
            std::lock_guard lock(slot->mutex);
            return slot->control;
        };
    }
    setup.others = std::make_shared<AutomationControlHandler>(std::make_shared<LeastEventHandler>(setup.agent_cli),
                                                              automation_context_of(start.context));
    return setup;
}

class ControlSessionStarter final : public BridgeStarter {
public:
    Result<std::unique_ptr<RunningBridge>> start(BridgeStart start) override {
        auto reloader =
            std::make_shared<FileConfigReloader>(start.reloader.identity_dir, start.reloader.properties_file);
        auto handler = std::make_shared<VipWakeHandler>(wake_setup(start));
        // The bridge publishes its session where the session and run notices read it.
        BridgeSettings settings;
        settings.credentials = agent_push_credentials();
        auto thread = start_bridge_thread(std::move(start.link), std::move(reloader), std::move(handler),
                                          std::move(settings));
        if (!thread) return std::unexpected(thread.error());
        return std::unique_ptr<RunningBridge>(std::make_unique<RunningControlSession>(std::move(*thread)));
    }
};

}  // namespace

std::unique_ptr<BridgeStarter> new_control_session_starter() {
    return std::make_unique<ControlSessionStarter>();
}

}  // namespace telvoro
