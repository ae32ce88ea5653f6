#include "sessions/holder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/options.h"
#include "sessions/holder_state.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPtyReadBytes = 16384;
constexpr auto kReaderGrace = 2s;
constexpr auto kAcceptRetry = 20ms;
constexpr auto kMainLoopWake = 500ms;
constexpr auto kMetaWritePeriod = 5s;
constexpr auto kUnattendedLinger = 5s;
constexpr auto kLongestLinger = 600s;
constexpr auto kPumpGrace = 2s;
constexpr auto kPumpWait = 50ms;

bool is_absolute_path(const std::optional<std::string>& text) { return text && text->starts_with('/'); }

sockaddr_un socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.native().size(), sizeof address.sun_path - 1));
    return address;
}

Result<UniqueFd> bind_holder_socket(const fs::path& path) {
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return std::unexpected(Error::from_errno(ENAMETOOLONG));
    ::unlink(path.c_str());  // a stale socket of an earlier holder
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    const sockaddr_un address = socket_address(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0 || ::chmod(path.c_str(), 0600) != 0) {
        return std::unexpected(Error::from_errno(errno));
    }
    return fd;
}

// Connects and hangs up at once, so a blocked accept returns.
void wake_accept(const fs::path& path) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    const sockaddr_un address = socket_address(path);
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Thread "holder-pty-read": everything the tool writes goes into the history.
void read_pty_output(const HolderStatePtr& state, UniqueFd reader, std::promise<void> finished) {
    std::string pending;
    std::string buffer(kPtyReadBytes, '\0');
    for (;;) {
        const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::string text = split_utf8_tail(pending);
        if (!text.empty()) append_output_chunk(*state, std::move(text));
    }
    if (!pending.empty()) append_output_chunk(*state, utf8_lossy(pending));
    finished.set_value();
}

// Thread "holder-wait": records the tool's end once its last output is in.
void wait_for_tool(const HolderStatePtr& state, std::future<void> reader_finished) {
    const int code = wait_for_exit_code(state->pty.pid());
    (void)reader_finished.wait_for(kReaderGrace);
    {
        const std::lock_guard lock(state->mutex);
        state->running = false;
        state->exit_code = code;
        state->exit_time = SteadyClock::now();
        state->dirty = true;
        // Signals go to the tool only under this lock while it runs, so
        // once its id is free here none can reach a successor.
        reap(state->pty.pid());
    }
    state->changed.notify_all();
    log_holder_line(*state, fmt::format("the CLI exited ({})", code));
    write_meta_now(*state);
}

// Thread "holder-accept": admits peers of this user only.
void accept_holder_clients(const HolderStatePtr& state, UniqueFd listener) {
    for (;;) {
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        {
            const std::lock_guard lock(state->mutex);
            if (state->closing) return;
        }
        if (!connection) {
            std::this_thread::sleep_for(kAcceptRetry);
            continue;
        }
        if (!peer_is_this_user(connection.get())) continue;
        auto thread = spawn_named_thread("holder-client", [state, fd = std::make_shared<UniqueFd>(std::move(connection))] {
            serve_holder_client(state, std::move(*fd));
        });
        if (thread) thread->detach();
    }
}

// The leave rule of an ended tool (under the lock).
bool may_leave(const HolderState& s, SteadyClock::time_point now) {
    if (s.running || !s.exit_time) return false;
    const auto since_exit = now - *s.exit_time;
    if (counted_clients(s) == 0 && (s.ever_attached || since_exit >= kUnattendedLinger)) return true;
    return since_exit >= kLongestLinger;
}

void run_main_loop(HolderState& s) {
    auto last_write = SteadyClock::now();
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.changed.wait_for(lock, kMainLoopWake);
        const auto now = SteadyClock::now();
        if (may_leave(s, now)) return;
        if (s.dirty && now - last_write >= kMetaWritePeriod) {
            lock.unlock();
            write_meta_now(s);
            lock.lock();
            last_write = now;
        }
    }
}

void clean_up(HolderState& s) {
    std::vector<std::shared_ptr<FrameWriter>> connections;
    {
        std::unique_lock lock(s.mutex);
        s.closing = true;
        s.changed.notify_all();
        const auto until = SteadyClock::now() + kPumpGrace;
        while (s.running_pumps > 0 && SteadyClock::now() < until) s.changed.wait_for(lock, kPumpWait);
        for (HolderClient& client : s.clients) connections.push_back(std::move(client.connection));
        s.clients.clear();
    }
    s.changed.notify_all();
    for (const auto& connection : connections) {
        if (connection) connection->shut_down();
    }
    finish_meta(s);
    wake_accept(s.socket_path);
    ::unlink(s.socket_path.c_str());
    log_holder_line(s, "holder ended");
}

std::vector<EnvPair> tool_environment(const HoldSpec& hold_request, const std::string& hid) {
    std::vector<EnvPair> env;
    for (const EnvPair& pair : hold_request.env.value_or(std::vector<EnvPair>{})) {
        if (pair.first != "TELVORO_SESSION") env.push_back(pair);
    }
    env.emplace_back("TELVORO_SESSION", hid);
    return env;
}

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
    meta.started_at = unix_now();
    meta.last_activity = meta.started_at;
    meta.state = "running";
    meta.sock = socket == dir / fmt::format("{}.sock", hid) ? std::string() : socket.string();
    meta.cols = cols;
    meta.rows = rows;
    meta.version = kAgentVersion;
    return meta;
}

// Starts the holder's three threads; on failure nothing of the session stays.
Status start_holder_threads(const HolderStatePtr& state, UniqueFd reader, UniqueFd listener) {
    std::promise<void> reader_done;
    std::future<void> reader_finished = reader_done.get_future();
    auto read = spawn_named_thread("holder-pty-read", [state, fd = std::make_shared<UniqueFd>(std::move(reader)),
                                                       done = std::make_shared<std::promise<void>>(std::move(reader_done))] {
        read_pty_output(state, std::move(*fd), std::move(*done));
    });
    if (!read) return std::unexpected(read.error());
    read->detach();
    auto wait = spawn_named_thread("holder-wait", [state, finished = std::make_shared<std::future<void>>(std::move(reader_finished))] {
        wait_for_tool(state, std::move(*finished));
    });
    if (!wait) return std::unexpected(wait.error());
    wait->detach();
    auto accept = spawn_named_thread("holder-accept", [state, fd = std::make_shared<UniqueFd>(std::move(listener))] {
        accept_holder_clients(state, std::move(*fd));
    });
    if (!accept) return std::unexpected(accept.error());
    accept->detach();
    return {};
}

// A holder that could not start its threads: the tool goes, and so does every
// file that would claim the session runs.
void abandon(HolderState& s) {
    {
        const std::lock_guard writer(s.meta_writer_mutex);
        s.final_written = true;
    }
    {
        const std::lock_guard lock(s.mutex);
        s.closing = true;
        if (s.running) s.pty.kill();
    }
    wake_accept(s.socket_path);
    ::unlink(s.socket_path.c_str());
    ::unlink(meta_path(s.dir, s.meta_template.hid).c_str());
    ::unlink(s.log_path.c_str());
}

}  // namespace

int hold_session(const HoldSpec& hold_request, const HolderSettings& settings, const HolderAnswer& answer) {
    const auto failed = [&](const std::string& message) {
        answer(to_wire_json(Json{{"error", message}}));
        return 1;
    };
    const fs::path dir = hold_request.dir && !hold_request.dir->empty() ? fs::path(*hold_request.dir) : sessions_dir(settings.home);
    if (auto made = ensure_sessions_dir(dir); !made) {
        return failed(fmt::format("the sessions folder cannot be created: {}", made.error().message));
    }
    const std::string hid = new_session_id();
    const auto socket_path = holder_socket_path_in(dir, hid, settings.fallback_socket_dir);
    if (!socket_path) return failed(fmt::format("no place for the session socket: {}", socket_path.error().message));
    auto listener = bind_holder_socket(*socket_path);
    if (!listener) return failed(fmt::format("the session socket cannot be opened: {}", listener.error().message));
    if (!is_absolute_path(hold_request.program) || !is_absolute_path(hold_request.cwd)) {
        ::unlink(socket_path->c_str());
        return failed("program and cwd must be absolute paths");
    }
    const std::uint16_t cols = hold_request.cols.value_or(0) == 0 ? 80 : *hold_request.cols;
    const std::uint16_t rows = hold_request.rows.value_or(0) == 0 ? 24 : *hold_request.rows;
    auto tool = spawn_pty_child(PtySpawn{.program = *hold_request.program,
                                         .args = hold_request.args.value_or(std::vector<std::string>{}),
                                         .cwd = *hold_request.cwd,
                                         .env = tool_environment(hold_request, hid),
                                         .cols = cols,
                                         .rows = rows});
    if (!tool) {
        ::unlink(socket_path->c_str());
        return failed(fmt::format("{} could not be started: {}", hold_request.cli.value_or(""), tool.error().message));
    }

    const pid_t child = tool->pty.pid();
    auto state = std::make_shared<HolderState>(dir, meta_template(hold_request, hid, dir, *socket_path, child, cols, rows),
                                               std::move(tool->pty), *socket_path);
    write_meta_now(*state);
    log_holder_line(*state, fmt::format("holding {} ({}) in {}", state->meta_template.cli,
                                        state->meta_template.origin, state->meta_template.cwd));
    if (auto started = start_holder_threads(state, std::move(tool->reader), std::move(*listener)); !started) {
        abandon(*state);
        return failed(fmt::format("the holder cannot start its threads: {}", started.error().message));
    }
    answer(to_wire_json(Json{{"childPid", child},
                             {"hid", hid},
                             {"holderPid", state->meta_template.holder_pid},
                             {"sessionId", state->meta_template.session_id},
                             {"sock", socket_path->string()}}));
    run_main_loop(*state);
    clean_up(*state);
    return 0;
}

}  // namespace telvoro
