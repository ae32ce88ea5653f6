#pragma once
// The long-running agent behind `run` and `service`: the install's lock, the
// restart journal, the state files, the connection state machine, the worker
// threads, and the stop or restart at the end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/neighbours.h"
#include "app/service_notifier.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/watch.h"
#include "core/connection_state.h"
#include "core/layout.h"
#include "core/live_file.h"
#include "core/loop_message.h"
#include "core/loop_watch.h"
#include "core/options.h"
#include "core/whoami.h"

namespace telvoro {

inline constexpr int kExitLockHeld = 2;
inline constexpr int kExitStateUnusable = 3;
inline constexpr int kExitRestarted = 75;

// Time and periods of the loop. Production uses the defaults; tests set a
// fake clock and stand-ins so no test waits for real minutes.
struct RunLoopSettings {
    const Clock* clock = nullptr;  // null: the real clock
    // Wall-clock instant with sub-second precision, for the heartbeat; empty:
    // the system clock.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    std::chrono::milliseconds cycle_wait{1000};  // longest wait of one cycle
    std::int64_t evaluate_every_s = 60;          // identity and configuration re-check
    std::int64_t status_every_s = 300;           // status.json rewrite at the latest
    std::int64_t handover_window_s = 301;        // a vipd-handover younger than this counts
    WhoamiSettings whoami;
    std::filesystem::path proc_root = "/";  // where the kernel's boot time is read
    bool install_signal_handlers = true;
    // Replaces the process after a restart; returns only when it could not.
    std::function<void()> restart = nullptr;  // empty: restart_in_place
};

// Everything the run loop owns, on its own thread, for the life of the process.
struct AgentLoopState {
    AgentLoopState(const RunLoopSettings& settings_, const Clock& clock_, ServiceNotifier& notifier_,
                   RunLoopNeighbours neighbours_)
        : settings(settings_), clock(clock_), notifier(notifier_), neighbours(std::move(neighbours_)) {}

    const RunLoopSettings& settings;
    const Clock& clock;
    ServiceNotifier& notifier;
    RunLoopNeighbours neighbours;

    InstallLayout layout;
    int lock_fd = -1;
    std::uint32_t pid = 0;

    ConnectionState connection;
    TransitionLog transitions;
    std::optional<std::string> session;  // the bridge session key
    std::optional<std::string> problem;  // the identity or configuration problem
    std::optional<std::string> device_id;
    std::int64_t last_status_write = 0;

    LoopWatch loops;
    std::optional<std::chrono::seconds> ping_period;
    std::optional<std::int64_t> last_ping;  // of the last ping or withholding
    bool ping_withheld = false;

    std::optional<WhoamiServer> whoami;
    std::shared_ptr<HostContext> context;
    std::shared_ptr<LocalHost> host;
    std::optional<Receiver<LoopMessage>> bridge_messages;  // none without a bridge
    std::optional<WatchWriter<ConnectionView>> bridge_view;
    std::unique_ptr<RunningBridge> bridge;
    std::shared_ptr<VipdSlot> vipd_slot = std::make_shared<VipdSlot>();
    std::shared_ptr<std::atomic<bool>> update_check_wanted = std::make_shared<std::atomic<bool>>(false);

    LiveFileState live;
    HeartbeatState heartbeat;
    std::int64_t last_check = 0;

    // The start's look at the sessions folder's records and the runs left at
    // a restart, beside the loop; joined first at the stop (last here, so it
    // goes before what it uses).
    std::jthread start_pass;
};

// Runs the agent until it stops; the process's exit code.
int run_agent(const CommonOptions& options, ServiceNotifier& notifier);
// The same with the neighbours given; every member must be set.
int run_agent(const CommonOptions& options, ServiceNotifier& notifier, RunLoopNeighbours neighbours,
              const RunLoopSettings& settings);

// Replaces the process with the executable it was started from (the path
// captured at start), with the same arguments. Returns at once under a service
// manager (which starts the agent again) and when the replacement failed.
void restart_in_place();

// The arguments this process was started with, without the program name,
// read once at the first call.
std::optional<std::vector<std::string>> process_arguments();

// The loop's steps, shared by its source files.
void close_install_lock(AgentLoopState& loop);
void log_state_transition(AgentLoopState& loop, const LastTransition& transition, std::int64_t now);
void apply_connection_event(AgentLoopState& loop, const ConnectionEvent& event, std::int64_t now,
                            std::optional<std::uint64_t> stamp = std::nullopt);
void publish_state_to_bridge(AgentLoopState& loop, std::optional<std::uint64_t> stamp);
void write_loop_status(AgentLoopState& loop, bool running, std::int64_t now);
// The main cycle; a restart reason when it was left for a restart.
std::optional<std::string> run_main_cycle(AgentLoopState& loop);
// The stop steps; the exit code.
int stop_agent(AgentLoopState& loop, const std::optional<std::string>& restart_reason);
// Whether a vipd-handover file asks to leave the daemon running; deletes the file.
bool take_vipd_handover(const std::filesystem::path& state_dir, std::int64_t now, std::int64_t window_s);

}  // namespace telvoro
