#include "app/neighbours.h"

#include "app/bridge_binding.h"
#include "app/host_binding.h"
#include "app/monitor_binding.h"
#include "app/self_update_binding.h"
#include "app/vipd_binding.h"

namespace telvoro {

namespace {

// No held sessions in this build: nothing to adopt, no shims to remove.
class NoHeldSessions final : public HeldSessions {
public:
    void remove_old_claude_shims(const std::filesystem::path&) override {}
    std::size_t reconcile_held_sessions(const std::shared_ptr<HostContext>&) override { return 0; }
};

// No automation: no host context, no runs, nothing counted.
class NoAutomation final : public Automation {
public:
    std::shared_ptr<HostContext> new_automation_context(const HostContextSettings&) override { return nullptr; }
    void recover_automation_runs(const std::shared_ptr<HostContext>&) override {}
    AgenticCounts agentic_counts(const std::shared_ptr<HostContext>&) const override { return {}; }
    std::optional<std::filesystem::path> v1_projects_dir(const InstallLayout&) const override {
        return std::nullopt;
    }
};

// No local host: the agent runs without one and says nothing about it.
class NoLocalHost final : public LocalHostStarter {
public:
    Result<std::shared_ptr<LocalHost>> start(const HostStart&) override {
        return std::shared_ptr<LocalHost>();
    }
};

// No bridge: the run loop waits its second itself and retries on its timer.
class NoBridge final : public BridgeStarter {
public:
    Result<std::unique_ptr<RunningBridge>> start(BridgeStart) override {
        return std::unique_ptr<RunningBridge>();
    }
};

// No daemon supervisor: every duty is a no-op and nothing is published.
class NoVipdSupervisor final : public VipdSupervisor {
public:
    void attach(const InstallLayout&, std::shared_ptr<VipdSlot>) override {}
    void launch_or_adopt_vipd(std::string_view) override {}
    bool supervisor_running() const override { return false; }
    void send_network_event() override {}
    std::optional<VipdSupervisorState> read_vipd_supervisor_state() const override { return std::nullopt; }
    void hand_over_vipd() override {}
    void stop_vipd_supervisor() override {}
};

// No self-update: never a restart, never anything pending.
class NoSelfUpdate final : public SelfUpdate {
public:
    std::optional<std::string> at_start(const SelfUpdateStart&) override { return std::nullopt; }
    std::optional<std::string> each_cycle(const ConnectionState&, std::int64_t, const LiveCounts&) override {
        return std::nullopt;
    }
    std::optional<std::string> pending_text() const override { return std::nullopt; }
    void at_stop() override {}
};

// No device monitor: a tick does nothing and reports no events.
class NoMonitorTick final : public MonitorTick {
public:
    void begin(MonitorStartInputs) override {}
    void set_automation_context(std::shared_ptr<HostContext>) override {}
    std::vector<ConnectionEvent> tick(ConnectionStateKind, std::int64_t) override { return {}; }
};

template <class Interface, class Least>
void fill(std::unique_ptr<Interface>& slot) {
    if (!slot) slot = std::make_unique<Least>();
}

}  // namespace

void fill_missing_neighbours(RunLoopNeighbours& n) {
    fill<HeldSessions, NoHeldSessions>(n.held_sessions);
    fill<Automation, NoAutomation>(n.automation);
    fill<LocalHostStarter, NoLocalHost>(n.host);
    fill<BridgeStarter, NoBridge>(n.bridge);
    fill<VipdSupervisor, NoVipdSupervisor>(n.vipd);
    fill<SelfUpdate, NoSelfUpdate>(n.self_update);
    fill<MonitorTick, NoMonitorTick>(n.monitor);
}

RunLoopNeighbours default_run_loop_neighbours() {
    RunLoopNeighbours neighbours;
    neighbours.automation = new_host_context_builder();
    neighbours.host = new_host_thread_starter();
    neighbours.bridge = new_control_session_starter();
    neighbours.monitor = new_device_monitor_tick();
    neighbours.vipd = new_vipd_supervisor();
    neighbours.held_sessions = new_held_sessions_binding();
    neighbours.self_update = new_self_update();
    fill_missing_neighbours(neighbours);
    return neighbours;
}

}  // namespace telvoro
