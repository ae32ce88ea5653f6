#pragma once
// Stand-ins for the run loop's neighbours a test leaves out: each does what a
// device without that part does, so a test sets only the parts it looks at.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/neighbours.h"

namespace telvoro::testing {

// Nothing to adopt, no shims to remove.
class NoHeldSessions final : public HeldSessions {
public:
    void remove_old_claude_shims(const std::filesystem::path&) override {}
    std::size_t reconcile_held_sessions(const std::shared_ptr<HostContext>&) override { return 0; }
};

// No host context, no runs, nothing counted.
class NoAutomation final : public Automation {
public:
    std::shared_ptr<HostContext> new_automation_context(const HostContextSettings&) override { return nullptr; }
    void recover_automation_runs(const std::shared_ptr<HostContext>&) override {}
    AgenticCounts agentic_counts(const std::shared_ptr<HostContext>&) const override { return {}; }
    std::optional<std::filesystem::path> v1_projects_dir(const InstallLayout&) const override {
        return std::nullopt;
    }
    void stop_automation_threads(const std::shared_ptr<HostContext>&) override {}
};

// The agent runs without a local host and says nothing about it.
class NoLocalHost final : public LocalHostStarter {
public:
    Result<std::shared_ptr<LocalHost>> start(const HostStart&) override {
        return std::shared_ptr<LocalHost>();
    }
};

// The run loop waits its second itself and retries on its timer.
class NoBridge final : public BridgeStarter {
public:
    Result<std::unique_ptr<RunningBridge>> start(BridgeStart) override {
        return std::unique_ptr<RunningBridge>();
    }
};

// Every duty is a no-op and nothing is published.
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

// Never a restart, never anything pending.
class NoSelfUpdate final : public SelfUpdate {
public:
    std::optional<std::string> at_start(const SelfUpdateStart&) override { return std::nullopt; }
    std::optional<std::string> each_cycle(const ConnectionState&, std::int64_t, const LiveCounts&) override {
        return std::nullopt;
    }
    std::optional<std::string> pending_text() const override { return std::nullopt; }
    void at_stop() override {}
};

// A tick does nothing and reports no events.
class NoMonitorTick final : public MonitorTick {
public:
    void begin(MonitorStartInputs) override {}
    void set_automation_context(std::shared_ptr<HostContext>) override {}
    std::vector<ConnectionEvent> tick(ConnectionStateKind, std::int64_t) override { return {}; }
};

template <class Absent, class Interface>
void fill_absent(std::unique_ptr<Interface>& slot) {
    if (!slot) slot = std::make_unique<Absent>();
}

// Fills every part the test left empty with its stand-in.
inline void fill_absent_neighbours(RunLoopNeighbours& n) {
    fill_absent<NoHeldSessions>(n.held_sessions);
    fill_absent<NoAutomation>(n.automation);
    fill_absent<NoLocalHost>(n.host);
    fill_absent<NoBridge>(n.bridge);
    fill_absent<NoVipdSupervisor>(n.vipd);
    fill_absent<NoSelfUpdate>(n.self_update);
    fill_absent<NoMonitorTick>(n.monitor);
}

}  // namespace telvoro::testing
