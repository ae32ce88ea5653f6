#pragma once
// The run loop's contracts with the subsystems it starts and calls: held
// sessions, automation, the local host, the bridge, the virtual-IP daemon's
// supervisor, the self-update bookkeeping and the monitor tick.
//
// Each is a small interface bound in RunLoopNeighbours, so a test can put a
// stand-in in place of any of them.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/connection_state.h"
#include "core/layout.h"
#include "core/live_file.h"
#include "core/loop_message.h"

namespace telvoro {

// Records owned by the subsystems; the run loop only passes them along.
class HostContext;  // the process's host context: gate, limits, automation state
struct VipdControl;        // the virtual-IP daemon supervisor's handle

// What the bridge's event handler and the monitor tick reach the daemon's
// supervisor through. Filled by the supervisor binding while a supervisor
// runs; emptied by the run loop when it stops.
struct VipdSlot {
    std::mutex mutex;
    std::shared_ptr<VipdControl> control;
};

// ---------------------------------------------------------------- held sessions

class HeldSessions {
public:
    virtual ~HeldSessions() = default;
    // Removes the claude shim links older releases left in the home folder.
    virtual void remove_old_claude_shims(const std::filesystem::path& home) = 0;
    // Adopts the holders that still run; returns how many were adopted. Blocking.
    virtual std::size_t reconcile_held_sessions(const std::shared_ptr<HostContext>& context) = 0;
};

// ---------------------------------------------------------------- automation

// The settings the run loop builds its host context from.
struct HostContextSettings {
    std::filesystem::path hooks_dir;  // state_dir/agent-hooks
    std::filesystem::path state_dir;
    InstallLayout layout;
    std::uint16_t port = 1177;
    std::filesystem::path home;
    std::optional<std::string> device_id;
    std::optional<std::string> user_id;
};

// The two counters the run loop reads every cycle.
struct AgenticCounts {
    std::uint64_t started_runs = 0;      // runs started in the run queue
    std::uint64_t attached_callers = 0;  // callers attached to held sessions
};

class Automation {
public:
    virtual ~Automation() = default;
    // The process's host context, built once; null when there is none.
    virtual std::shared_ptr<HostContext> new_automation_context(const HostContextSettings& settings) = 0;
    // Re-attaches or closes the runs a previous run left queued or running.
    virtual void recover_automation_runs(const std::shared_ptr<HostContext>& context) = 0;
    virtual AgenticCounts agentic_counts(const std::shared_ptr<HostContext>& context) const = 0;
    // The older v1 projects folder of the install, when it has one.
    virtual std::optional<std::filesystem::path> v1_projects_dir(const InstallLayout& layout) const = 0;
    // Ends the threads of the context's runs, syncs, reports and deliveries
    // and joins them (a run is left running for the next start to follow), so
    // that none outlives the run loop.
    virtual void stop_automation_threads(const std::shared_ptr<HostContext>& context) = 0;
};

// ---------------------------------------------------------------- local host

// What the host publishes about itself.
struct LocalHostStatus {
    std::uint16_t port = 0;
    bool listening = false;
    bool clis_found = false;  // an AI tool was found for the agent CLI
};

// The running host thread, as the run loop holds it.
class LocalHost {
public:
    virtual ~LocalHost() = default;
    virtual LocalHostStatus status() const { return {}; }
    // Hands over the state's host duty: "off", "on" or "hello_only".
    virtual void set_host_duty(std::string_view duty) = 0;
    // Raises the host's stop flag and joins its thread.
    virtual void stop() = 0;
};

struct HostStart {
    std::shared_ptr<HostContext> context;
    std::filesystem::path home;
};

class LocalHostStarter {
public:
    virtual ~LocalHostStarter() = default;
    // Starts the thread "agentic-host". Null when this build has no host; an
    // error when it could not be started.
    virtual Result<std::shared_ptr<LocalHost>> start(const HostStart& start) = 0;
};

// ---------------------------------------------------------------- bridge

// What the bridge's ConfigReloader reads on every connection attempt.
struct BridgeStart {
    BridgeLink link;          // the channel to the run loop and its view
    // Where the ConfigReloader reads the identity and properties, and joins
    // and Lumo Link keep their files.
    InstallLayout layout;
    // What the BridgeEventHandler holds: the host, the automation context for
    // the pushes, and the slot through which it reaches the daemon supervisor.
    std::shared_ptr<LocalHost> host;
    std::shared_ptr<HostContext> context;
    std::shared_ptr<VipdSlot> vipd;
};

// The running bridge thread, as the run loop holds it.
class RunningBridge {
public:
    virtual ~RunningBridge() = default;
    // Waits for the thread to end; the run loop has asked it to stop first.
    virtual void join() = 0;
};

class BridgeStarter {
public:
    virtual ~BridgeStarter() = default;
    // Starts the thread "bridge". Null when this build has no bridge; an error
    // when it could not be started.
    virtual Result<std::unique_ptr<RunningBridge>> start(BridgeStart start) = 0;
};

// ---------------------------------------------------------------- virtual-IP daemon

// The part of the supervisor's published state the run loop uses.
struct VipdSupervisorState {
    std::optional<std::string> session;
    std::uint64_t clients = 0;
    std::optional<pid_t> pid;
};

class VipdSupervisor {
public:
    virtual ~VipdSupervisor() = default;
    // Once at start, before the first duty.
    virtual void attach(const InstallLayout& layout, std::shared_ptr<VipdSlot> slot) = 0;
    // "run" starts or adopts the supervisor, "stop" stops it, "keep" leaves it.
    virtual void launch_or_adopt_vipd(std::string_view duty) = 0;
    virtual bool supervisor_running() const = 0;
    // Tells a running supervisor the network went away.
    virtual void send_network_event() = 0;
    // None without a supervisor.
    virtual std::optional<VipdSupervisorState> read_vipd_supervisor_state() const = 0;
    // Leaves the daemon running for the next agent run and joins the supervisor.
    virtual void hand_over_vipd() = 0;
    // Stops the daemon and joins the supervisor (a plain stop).
    virtual void stop_vipd_supervisor() = 0;
};

// ---------------------------------------------------------------- self-update

struct SelfUpdateStart {
    std::filesystem::path state_dir;
    std::int64_t now = 0;
    InstallLayout layout;
    // Set at start and by the service's welcome; taken by the update check.
    std::shared_ptr<std::atomic<bool>> update_check_wanted;
};

class SelfUpdate {
public:
    virtual ~SelfUpdate() = default;
    // A restart reason when the agent must restart at once (a rollback).
    virtual std::optional<std::string> at_start(const SelfUpdateStart& start) = 0;
    // One cycle's bookkeeping with the cycle's live counts; a restart reason
    // leaves the cycle for a restart.
    virtual std::optional<std::string> each_cycle(const ConnectionState& state, std::int64_t now,
                                                  const LiveCounts& counts) = 0;
    // "update to {}" or "restart (installer)" while one waits for an idle moment.
    virtual std::optional<std::string> pending_text() const = 0;
    // At a plain stop: the probation run ended cleanly.
    virtual void at_stop() = 0;
};

// ---------------------------------------------------------------- monitor tick

// What the run loop gathers at start for the monitor tick.
struct MonitorStartInputs {
    InstallLayout layout;
    std::filesystem::path state_dir;
    // The home the agent serves: the hourly sweep reads its v1 projects as
    // the home's owner.
    std::filesystem::path home;
    // Older v1 automations' hourly sweep.
    std::optional<std::int64_t> last_hour;
    std::filesystem::path script_dir;
    std::string program = "bash";
    std::optional<std::filesystem::path> v1_projects_dir;
    // Unix seconds of the first device monitor report.
    std::int64_t first_report_at = 0;
    std::shared_ptr<VipdSlot> vipd;
};

class MonitorTick {
public:
    virtual ~MonitorTick() = default;
    virtual void begin(MonitorStartInputs inputs) = 0;
    // Set once the host context is built.
    virtual void set_automation_context(std::shared_ptr<HostContext> context) = 0;
    // One tick per cycle; the `failed` events for the run loop to apply in order.
    virtual std::vector<ConnectionEvent> tick(ConnectionStateKind kind, std::int64_t now) = 0;
};

// ---------------------------------------------------------------- the set

struct RunLoopNeighbours {
    std::unique_ptr<HeldSessions> held_sessions;
    std::unique_ptr<Automation> automation;
    std::unique_ptr<LocalHostStarter> host;
    std::unique_ptr<BridgeStarter> bridge;
    std::unique_ptr<VipdSupervisor> vipd;
    std::unique_ptr<SelfUpdate> self_update;
    std::unique_ptr<MonitorTick> monitor;
};

// The bindings of this build, every member set.
RunLoopNeighbours default_run_loop_neighbours();

}  // namespace telvoro
