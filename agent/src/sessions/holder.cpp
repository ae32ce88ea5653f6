/*
 * Runs one held session from request to end: it binds the socket, starts the tool in a
 * pseudo-terminal, writes the record, answers the starter and then stays in HolderLoop until the
 * session is over. The socket comes before the tool, so a failed bind leaves no process behind,
 * and success is answered only once the tool's end can be watched. A failure after the bind
 * removes the socket again, and one after the tool's start goes through abandon. From the start of
 * the loop on, HolderState carries the terminal and the record's template.
 */
#include "sessions/holder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/options.h"
#include "platform/process.h"
#include "sessions/holder_loop.h"
#include "sessions/holder_state.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

bool is_absolute_path(const std::optional<std::string>& text) { return text && text->starts_with('/'); }

// The socket at `path`, bound through the descriptor of its folder: the
// sessions folder's handle, or the fallback folder's.
Result<UniqueFd> bind_holder_socket(const HomeFolder& sessions, const fs::path& path) {
    // sun_path also has to hold the ending NUL: with its 108 bytes on Linux, a path of 107 bytes
    // passes and one of 108 does not.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return std::unexpected(Error::from_errno(ENAMETOOLONG));
    const std::string name = path.filename().string();
    // The folders are compared as normalized text without asking the disk: /a/./b matches /a/b,
    // but a symlink to the same folder does not and takes the fallback branch.
    if (path.parent_path().lexically_normal() == sessions.path().lexically_normal()) return sessions.bind_socket(name);
    auto fallback = HomeFolder::open(path.parent_path(), sessions.owner());
    if (!fallback) return std::unexpected(fallback.error());
    return fallback->bind_socket(name);
}

// The sessions folder of the request: beneath the owner's home when the
// request names an owner, acted on as that owner while this process is root.
SessionsFolder holder_sessions_folder(const HoldSpec& hold_request, const fs::path& dir) {
    const auto& owner = hold_request.run_as;
    if (!owner) return dir;
    // The home is passed on in both cases; the owner to act as is dropped without root, since such
    // a process cannot take on another user's identity.
    return sessions_folder_in(dir, owner->home, ::geteuid() == 0 ? owner : std::nullopt);
}

// A descriptor that becomes readable once the tool has ended: its pidfd, or
// where the system has none, a pipe that a waiting thread writes to.
struct ToolExitWatch {
    UniqueFd fd;
    std::optional<std::jthread> waiter;
};

Result<ToolExitWatch> watch_tool_exit(pid_t pid) {
    ToolExitWatch watch;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Any failure of the call, not just a kernel without it, falls through to the pipe.
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        watch.fd = UniqueFd(pidfd);
        return watch;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
    watch.fd = UniqueFd(ends[0]);
    auto thread = spawn_named_thread("holder-wait", [pid, told = std::make_shared<UniqueFd>(ends[1])] {
        (void)wait_for_exit_code(pid);  // without reaping: the loop reaps
        (void)write_all(told->get(), "x");
    });
    if (!thread) return std::unexpected(thread.error());
    // A jthread joins when destroyed and the lambda looks at no stop token, so dropping the watch
    // blocks until the tool has ended.
    watch.waiter = std::move(*thread);
    return watch;
}

// Variables that tie a process to the agent's service manager.
constexpr std::string_view kServiceVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
                                                  "LISTEN_FDS",    "LISTEN_PID",    "LISTEN_FDNAMES"};

// The hold request's environment, with the identity of the owner it names (whoever
// the holder itself runs as) and the session's id.
std::vector<EnvPair> tool_environment(const HoldSpec& hold_request, const std::string& hid) {
    std::vector<EnvPair> env;
    for (const EnvPair& pair : hold_request.env.value_or(std::vector<EnvPair>{})) {
        // An id inherited from an outer session is left out, so the one added last is the tool's
        // own. Other repeated names stay: X=1, X=2 keeps both, in order.
        if (pair.first != "TELVORO_SESSION") env.push_back(pair);
    }
    if (hold_request.run_as) put_owner_environment(env, *hold_request.run_as);
    env.emplace_back("TELVORO_SESSION", hid);
    return env;
}

// Builds the record's first contents. For the session id, cli and origin an empty text counts like
// a missing one: with hid "ab" and no sessionId, the record gets "h:ab".
Meta meta_template(const HoldSpec& hold_request, const std::string& hid, const fs::path& dir, const fs::path& socket,
                   pid_t child, std::uint16_t cols, std::uint16_t rows) {
    Meta meta;
    meta.schema = 1;
    meta.hid = hid;
    meta.session_id = hold_request.session_id.value_or("");
    if (meta.session_id.empty()) meta.session_id = "h:" + hid;
    meta.cli = hold_request.cli.value_or("");
    if (meta.cli.empty()) meta.cli = "claude";
    meta.claude_session_id = hold_request.claude_session_id;
    meta.label = hold_request.label.value_or("");
    meta.cwd = hold_request.cwd.value_or("");
    meta.origin = hold_request.origin.value_or("");
    if (meta.origin.empty()) meta.origin = "console";
    meta.started_by = hold_request.started_by.value_or("");
    meta.bypass = hold_request.bypass.value_or(false);
    meta.holder_pid = static_cast<std::uint32_t>(::getpid());
    meta.child_pid = static_cast<std::uint32_t>(child);
    meta.started_at = unix_now_unsigned();
    meta.last_activity = meta.started_at;
    meta.state = "running";
    // Left empty when the socket has its usual place, <dir>/<hid>.sock; a socket in the fallback
    // folder is recorded with its full path.
    meta.sock = socket == dir / fmt::format("{}.sock", hid) ? std::string() : socket.string();
    meta.cols = cols;
    meta.rows = rows;
    meta.version = kAgentVersion;
    return meta;
}

// A holder that cannot watch its tool: the tool goes, and so does every file
// that would claim the session runs.
void abandon(HolderState& s) {
    s.final_written = true;
    // The kill has to come before the wait, which lasts until the tool has ended. That wait leaves
    // the zombie in place, so the reap follows to collect it.
    s.pty.kill();
    (void)wait_for_exit_code(s.pty.pid());
    reap(s.pty.pid());
    ::unlink(s.socket_path.c_str());
    ::unlink(meta_path(s.dir, s.meta_template.hid).c_str());
    ::unlink(s.log_path.c_str());
}

}  // namespace

void set_holder_environment(SpawnOptions& options, const std::optional<HomeOwner>& owner) {
    options.clear_env = owner.has_value();
    // Clearing comes first for both kinds of holder, so entries the caller put into set_env before
    // this call are lost; later ones stay.
    options.set_env.clear();
    if (owner) return;
    for (const std::string_view name : kServiceVariables) options.set_env[std::string(name)] = std::nullopt;
}

int hold_session(const HoldSpec& hold_request, const HolderSettings& settings, const HolderAnswer& answer) {
    const auto failed = [&](const std::string& message) {
        answer(to_wire_json(Json{{"error", message}}));
        return 1;
    };
    // An empty "dir" counts as missing and gives the default folder under the settings' home.
    const fs::path dir = hold_request.dir && !hold_request.dir->empty() ? fs::path(*hold_request.dir) : sessions_dir(settings.home);
    auto folder = open_sessions_dir(holder_sessions_folder(hold_request, dir));
    if (!folder) return failed(fmt::format("the sessions folder cannot be created: {}", folder.error().message));
    const std::string hid = new_session_id();
    const auto socket_path = holder_socket_path(dir, hid, settings.fallback_socket_dir);
    if (!socket_path) return failed(fmt::format("no place for the session socket: {}", socket_path.error().message));
    auto listener = bind_holder_socket(*folder, *socket_path);
    if (!listener) return failed(fmt::format("the session socket cannot be opened: {}", listener.error().message));
    // The socket is already bound at this point, so its file must be unlinked here; closing the
    // listener would leave it on disk.
    if (!is_absolute_path(hold_request.program) || !is_absolute_path(hold_request.cwd)) {
        ::unlink(socket_path->c_str());
        return failed("program and cwd must be absolute paths");
    }
    // Zero and missing both give the default, separately for the two sizes: cols 0 with rows 50
    // starts an 80 by 50 terminal. The dereference is reached only with a nonzero value, so the
    // field is set.
    const std::uint16_t cols = hold_request.cols.value_or(0) == 0 ? 80 : *hold_request.cols;
    const std::uint16_t rows = hold_request.rows.value_or(0) == 0 ? 24 : *hold_request.rows;
    auto tool = spawn_pty_child(PtySpawn{.program = *hold_request.program,
                                         .args = hold_request.args.value_or(std::vector<std::string>{}),
                                         .cwd = *hold_request.cwd,
                                         .env = tool_environment(hold_request, hid),
                                         .cols = cols,
                                         .rows = rows,
                                         // A holder started as the owner already is the owner.
                                         .run_as = ::geteuid() == 0 ? hold_request.run_as : std::nullopt,
                                         .stop = settings.stop});
    if (!tool) {
        ::unlink(socket_path->c_str());
        return failed(fmt::format("{} could not be started: {}", hold_request.cli.value_or(""), tool.error().message));
    }

    // Taken now because the terminal is moved into the state below; after that it is reached
    // through state.pty.
    const pid_t child = tool->pty.pid();
    // The loop reads and writes the terminal through the master side alone.
    tool->reader.reset();
    ::fcntl(tool->pty.master_fd(), F_SETFL, ::fcntl(tool->pty.master_fd(), F_GETFL) | O_NONBLOCK);
    HolderState state(dir, meta_template(hold_request, hid, dir, *socket_path, child, cols, rows), std::move(tool->pty),
                      *socket_path);
    // Written before the answer, so the record's first write has been made by the time the starter
    // learns the hid.
    write_meta_now(state);
    log_holder_line(state, fmt::format("holding {} ({}) in {}", state.meta_template.cli, state.meta_template.origin,
                                       state.meta_template.cwd));
    auto exit_watch = watch_tool_exit(child);
    if (!exit_watch) {
        abandon(state);
        return failed(fmt::format("the holder cannot watch its tool: {}", exit_watch.error().message));
    }
    // "sock" is the full path here even where the record leaves it empty, so the starter need not
    // derive it.
    answer(to_wire_json(Json{{"childPid", child},
                             {"hid", hid},
                             {"holderPid", state.meta_template.holder_pid},
                             {"sessionId", state.meta_template.session_id},
                             {"sock", socket_path->string()}}));
    // Blocks for the rest of the session. Only the descriptor moves into the loop; a waiting
    // thread, if there is one, stays in exit_watch and is joined when this function returns.
    HolderLoop(state, std::move(*listener), std::move(exit_watch->fd), settings.stop,
               settings.clock ? *settings.clock : real_clock())
        .run();
    return 0;
}

}  // namespace telvoro
