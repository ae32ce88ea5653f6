/*
 * Runs one agent process for an install, from lock to exit. run_agent() resolves the layout,
 * checks the state folder, takes an exclusive lock, then goes through the start steps, the main
 * cycle and the stop steps, with AgentLoopState carrying what they share. The order of the start
 * steps matters: a restart asked for by the self-update leaves before the monitor, host or bridge
 * is started, and the bridge is handed what the host step produced. An in-place restart executes
 * the program again with the arguments read at start.
 */
#include "app/run_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/earlier_root_files.h"
#include "base/files.h"
#include "base/stop_flag.h"
#include "base/text.h"
#include "core/companions.h"
#include "core/identity.h"
#include "core/identity_check.h"
#include "core/journal.h"
#include "base/thread.h"
#include "core/log.h"
#include "core/state_folder.h"
#include "host/monitor/smart_automation.h"
#include "host/monitor/tick.h"
#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "platform/uptime.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Creates the state folder and takes the install's lock: the lock file's
// descriptor, or the exit code to leave with.
std::expected<int, int> take_install_lock(const fs::path& state_dir) {
    // The lock file lives in this folder, so the folder has to exist first.
    if (auto made = make_state_folder(state_dir); !made) {
        log_error("state directory cannot be created: {}", made.error().message);
        return std::unexpected(kExitStateUnusable);
    }
    // Owner-only, never through a link, and not inherited by anything we start
    // or exec: the lock is this process's alone.
    const fs::path path = state_dir / "telvoro-agent.lock";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error("lock file cannot be opened: {}", Error::from_errno(errno).message);
        return std::unexpected(kExitStateUnusable);
    }
    // LOCK_NB makes a second agent fail at once instead of waiting. The lock belongs to the open
    // descriptor, so the kernel drops it when the process ends, even by a crash, and a leftover
    // file does not block the next start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            log_error("another telvoro-agent is running for this install; exiting");
            return std::unexpected(kExitLockHeld);
        }
        log_error("lock failed: {}", Error::from_errno(err).message);
        return std::unexpected(kExitStateUnusable);
    }
    // The descriptor now belongs to the caller; closing it gives up the lock.
    return fd;
}

void warn_if_identity_dir_open(const fs::path& identity_dir) {
    struct stat info {};
    if (::stat(identity_dir.c_str(), &info) != 0) return;
    // The mask 077 keeps the group and other bits: mode 750 leaves 050 and warns, mode 700 leaves
    // 0 and stays silent.
    if ((info.st_mode & 077) == 0) return;
    log_warn("identity directory mode is {:o}, expected 700 (not changed by the agent)", info.st_mode & 0777);
}

// Reads loop.layout, loop.pid and the automation binding, so all three must be set before the
// call.
MonitorStartInputs gather_monitor_inputs(const AgentLoopState& loop, const fs::path& home, std::int64_t now) {
    MonitorStartInputs in;
    in.layout = loop.layout;
    in.state_dir = loop.layout.state_dir;
    in.home = home;
    in.last_hour = read_smart_automation_hour(loop.layout.state_dir);
    in.script_dir = find_client_data_dir(loop.layout) / "vezivozarodudodid";
    in.v1_projects_dir = loop.neighbours.automation->v1_projects_dir(loop.layout);
    // A restart storm or an unclean end brings the first monitor report forward.
    const auto restarts = summarize_restart_journal(read_journal(loop.layout.state_dir), static_cast<std::uint64_t>(now));
    in.first_report_at = first_monitor_push_at(restarts, now, loop.pid);
    in.vipd = loop.vipd_slot;
    return in;
}

// The option wins over HOME, and without either the current folder serves.
fs::path home_folder(const CommonOptions& options) {
    if (options.home) return *options.home;
    if (const char* home = std::getenv("HOME")) return home;
    return ".";
}

// Derives the duty from the connection state, so that state must be set first. A missing host is
// skipped, and "keep" sends nothing, which leaves the host on its last duty.
void hand_host_duty(AgentLoopState& loop) {
    if (!loop.host) return;
    const auto duty = duties_for(loop.connection.state).host;
    if (duty != "keep") loop.host->set_host_duty(duty);
}

// Builds the host context before starting the host, since the host, the monitor and the records
// pass all receive it. A host that fails to start is logged and the agent carries on.
void start_local_host(AgentLoopState& loop, const CommonOptions& options) {
    const fs::path home = home_folder(options);
    hand_over_earlier_root_files(home, loop.layout.identity_dir);
    loop.neighbours.held_sessions->remove_old_claude_shims(home);

    HostContextSettings settings;
    settings.hooks_dir = loop.layout.state_dir / "agent-hooks";
    settings.state_dir = loop.layout.state_dir;
    settings.layout = loop.layout;
    settings.home = home;
    // Without a readable identity both ids stay unset and the context is built all the same.
    if (auto identity = load_layout_identity(loop.layout)) {
        settings.device_id = identity->device_id;
        settings.user_id = identity->user_id;
    }
    loop.context = loop.neighbours.automation->new_automation_context(settings);
    loop.neighbours.monitor->set_automation_context(loop.context);

    if (auto host = loop.neighbours.host->start(HostStart{loop.context, home}); !host) {
        log_info("agentic lumo host not started: {}", host.error().message);
    } else {
        // May still be null, for a build without a host; hand_host_duty() skips that case.
        loop.host = std::move(*host);
        hand_host_duty(loop);
    }

    // The records are looked at once the host serves, beside the loop:
    // whatever they say, neither the port nor the connection waits on them,
    // and the pass ends at once at a stop.
    loop.start_pass = std::jthread([&loop] {
        set_current_thread_name("records-pass");
        // Adoption goes before recovery, which closes or re-attaches leftover runs and should find
        // the surviving holders already adopted.
        const std::size_t adopted = loop.neighbours.held_sessions->reconcile_held_sessions(loop.context);
        if (adopted != 0) log_info("agentic lumo: adopted {} held session(s) after a restart", adopted);
        // A pass cut by the stop found nothing, which is no reason to end a run.
        if (!stop_requested()) loop.neighbours.automation->recover_automation_runs(loop.context);
    });
}

// Splits two links between the threads: the bridge gets the message sender and a reader of the
// view, the loop keeps the receiver and the writer. Host and context are copied from the loop, so
// start_local_host() must have run.
void start_bridge(AgentLoopState& loop) {
    auto [sender, receiver] = make_channel<LoopMessage>();
    WatchWriter<ConnectionView> view(ConnectionView{});
    BridgeStart start;
    start.link = BridgeLink{std::move(sender), view.reader(), std::make_shared<std::atomic<std::uint64_t>>(0)};
    start.layout = loop.layout;
    start.host = loop.host;
    start.context = loop.context;
    start.vipd = loop.vipd_slot;

    // The view is current before the bridge can read it.
    loop.bridge_view.emplace(std::move(view));
    publish_state_to_bridge(loop, std::nullopt);

    auto bridge = loop.neighbours.bridge->start(std::move(start));
    if (!bridge) {
        log_error("bridge thread not started: {}", bridge.error().message);
    } else if (*bridge) {
        // A null result means a build without a bridge; it skips this branch and reaches the reset
        // below with no error logged. The receiver is kept just here, so in the other cases it
        // goes away on return.
        loop.bridge = std::move(*bridge);
        loop.bridge_messages.emplace(std::move(receiver));
        register_loop(loop.loops, "bridge", static_cast<std::uint64_t>(loop.clock.now_unix()));
        return;
    }
    // Without a bridge there is no channel and nobody to publish to.
    loop.bridge_view.reset();
}

// A failure here is a warning: loop.whoami stays empty and the start continues.
void start_whoami(AgentLoopState& loop) {
    auto server = start_whoami_server("unattended", loop.device_id, loop.settings.whoami);
    if (!server) {
        log_warn("whoami not started: {}", server.error().message);
        return;
    }
    loop.whoami.emplace(std::move(*server));
}

// Start steps from the journal on; the exit code when the agent leaves early.
std::optional<int> start_agent(AgentLoopState& loop, const CommonOptions& options) {
    const std::int64_t now = loop.clock.now_unix();
    // A clock set before 1970 gives a negative time, which would wrap to a huge unsigned number
    // (-1 becomes 18446744073709551615), so it counts as 0.
    const std::uint64_t unix_now = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    // The start is journalled before the self-update step, so a restart from there records its
    // exit after its start.
    const StartReason reason = record_agent_start(loop.layout.state_dir, unix_now,
                                                  platform::uptime_seconds(unix_now, loop.settings.proc_root));
    if (reason == StartReason::crash || reason == StartReason::watchdog) {
        log_warn("the previous run did not stop cleanly ({})", start_reason_name(reason));
    }

    SelfUpdateStart update{loop.layout.state_dir, now, loop.layout, loop.update_check_wanted};
    if (auto restart = loop.neighbours.self_update->at_start(update)) {
        log_info("restarting: {}", *restart);
        record_agent_exit(loop.layout.state_dir, "update");
        // Released before the restart, so that the agent coming up can take it; its attempt does
        // not wait.
        close_install_lock(loop);
        // Either call can return, for example under a service or after a failed exec, and the exit
        // code below then ends the process.
        loop.settings.restart ? loop.settings.restart() : restart_in_place();
        return kExitRestarted;
    }

    // A problem found here does not stop the start: it is logged, kept in loop.problem, and passed
    // into the first connection state.
    const IdentityCheck check = check_identity_and_config(loop.layout);
    if (check.message) log_warn(*check.message);
    loop.problem = check.message;
    loop.device_id = check.device_id;
    warn_if_identity_dir_open(loop.layout.identity_dir);
    log_info("telvoro-agent {} starting (layout {})", kAgentVersion, layout_kind_name(loop.layout.kind));

    loop.connection = initial_connection_state(check, now);
    // Comes before start_local_host(), which hands the monitor its automation context.
    loop.neighbours.monitor->begin(gather_monitor_inputs(loop, home_folder(options), now));
    loop.neighbours.vipd->attach(loop.layout, loop.vipd_slot);
    log_state_transition(loop, loop.connection.last_transition, now);
    // Readiness is announced before the host and the bridge start, so a slow or failed one does
    // not delay it.
    loop.notifier.ready(format_connection_state(loop.connection.state, loop.connection.reason));

    start_whoami(loop);
    register_loop(loop.loops, "evaluate", unix_now);
    loop.last_check = now;
    start_local_host(loop, options);
    start_bridge(loop);
    loop.ping_period = loop.notifier.watchdog_interval();
    // No interval stays no interval, but zero or less is raised to one second.
    if (loop.ping_period && loop.ping_period->count() <= 0) loop.ping_period = std::chrono::seconds(1);
    return std::nullopt;
}

}  // namespace

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated file that
// had since been given the same number.
void close_install_lock(AgentLoopState& loop) {
    if (loop.lock_fd >= 0) ::close(loop.lock_fd);
    loop.lock_fd = -1;
}

// Reads the command line once and keeps the outcome for the life of the process, including a
// failure, which stays nullopt. The program name is dropped, so a command line of "agent run"
// gives just "run".
std::optional<std::vector<std::string>> process_arguments() {
    static std::once_flag once;
    static std::optional<std::vector<std::string>> arguments;
    std::call_once(once, [] {
        auto words = platform::own_command_line();
        if (!words) return;
        if (words->empty()) return;
        words->erase(words->begin());  // the program name
        arguments = std::move(*words);
    });
    return arguments;
}

// Does not return when the exec succeeds. It does return under a service, without a known path or
// arguments, or after a failed exec, so callers must be ready to exit by themselves.
void restart_in_place() {
    if (running_as_service()) return;
    // The path captured at start: the file at /proc/self/exe may have been
    // renamed or replaced by the update since.
    const auto path = platform::executable_path();
    if (!path) return;
    const auto arguments = process_arguments();
    if (!arguments) {
        log_error("restart: exec failed: {}", "the arguments of this process cannot be read");
        return;
    }
    // The new program name is the captured path, followed by the saved arguments: path /opt/agent
    // with "run" becomes "/opt/agent", "run".
    std::vector<std::string> words;
    words.reserve(arguments->size() + 1);
    words.push_back(*path);
    words.insert(words.end(), arguments->begin(), arguments->end());
    // An exec hands back control just when it failed, so the result is an error without a success
    // case to test.
    const Error failed = platform::exec_program(*path, words);
    log_error("restart: exec failed: {}", failed.message);
}

int run_agent(const CommonOptions& options, ServiceNotifier& notifier) {
    const RunLoopSettings defaults;
    return run_agent(options, notifier, default_run_loop_neighbours(), defaults);
}

int run_agent(const CommonOptions& options, ServiceNotifier& notifier, RunLoopNeighbours neighbours,
              const RunLoopSettings& settings) {
    // Read now: a restart must repeat the arguments this process was given.
    (void)process_arguments();

    AgentLoopState loop{settings, settings.clock ? *settings.clock : real_clock(), notifier, std::move(neighbours)};
    loop.layout = resolve_layout(options);
    loop.pid = static_cast<std::uint32_t>(::getpid());

    // A root agent's state files are root's: where another account could
    // swap a folder for a link, it does not start at all.
    if (const auto refused = state_folder_not_roots_alone(loop.layout.state_dir)) {
        log_error("state directory {} is not root's alone ({}); give --state-dir a folder only root can change",
                  loop.layout.state_dir.string(), *refused);
        return kExitStateUnusable;
    }
    // Follows the ownership check because it creates the folder and a file inside it.
    auto lock = take_install_lock(loop.layout.state_dir);
    if (!lock) return lock.error();
    loop.lock_fd = *lock;

    if (settings.install_signal_handlers) {
        if (auto installed = install_stop_signal_handlers(); !installed) {
            log_warn("stop signals not handled: {}", installed.error().message);
        }
    }

    // An early exit skips the main cycle and stop_agent(); start_agent() has already closed the
    // lock by then.
    if (auto early = start_agent(loop, options)) return *early;
    const std::optional<std::string> restart = run_main_cycle(loop);
    const int code = stop_agent(loop, restart);
    // Held until stop_agent() is done, so a second agent cannot start on the same install while
    // this one is still winding down.
    close_install_lock(loop);
    return code;
}

int run_agent_command(const CommonOptions& options, bool as_service) {
    const auto notifier = make_service_notifier(as_service);
    return run_agent(options, *notifier);
}

}  // namespace telvoro
