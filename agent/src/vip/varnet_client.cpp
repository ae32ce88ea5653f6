// Starting and stopping the helper, and the thread that reads its events.

#include "vip/varnet_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"

namespace telvoro::vip {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limit for the whole wait until the helper reports back; the next one applies to a single read on
// a connection that was accepted.
constexpr auto kHelloLimit = 15s;
constexpr auto kHelloReadLimit = 5s;
constexpr std::size_t kMaxHelloLine = 1024;
// A report line longer than this is dropped unread: memory follows what
// arrived in whole lines, not what a helper keeps sending without a line end.
constexpr std::size_t kMaxHelperReportLine = 1 << 20;
// Time for the helper to end by itself after the stop command, before it is killed.
constexpr auto kStopWait = 5s;

VarnetHelperStartError start_failed(std::string message) { return {"start_failed", std::move(message)}; }

bool has_feature(const std::vector<std::string>& features, std::string_view name) {
    return std::ranges::find(features, name) != features.end();
}

// The result is dropped: callers use this on paths where they have nothing further to do about a
// child that does not go.
void kill_and_reap(Child& child) { (void)child.stop(SIGKILL, 1s); }

std::string describe_exit(const ExitStatus& status) {
    if (status.code) return fmt::format("exit status: {}", *status.code);
    if (status.signal) return fmt::format("signal: {}", *status.signal);
    return "unknown";
}

// Opens the helper's log file for appending, owner-only; the previous one is kept as ".1".
Status prepare_log_file(const fs::path& path) {
    // Both steps below may fail in ordinary cases, such as no earlier log to rename. A directory
    // that is really unusable shows up when the file is opened.
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    // rename replaces an existing target, so "join.log" becomes "join.log.1" and the older ".1" is
    // lost. One earlier log is kept.
    fs::rename(path, fs::path(path.string() + ".1"), ignored);
    // Never through a link, and a FIFO planted at the name cannot hold the start.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                       0600));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    // O_NONBLOCK only keeps the open from hanging. A FIFO that has a reader would still open, and
    // this test turns it away.
    if (!S_ISREG(info.st_mode)) return std::unexpected(Error{"not a regular file", EINVAL});
    // An old file left in place (the rename failed) may have been readable by others.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

// Builds the command line from the options and the features the helper announced. The channel URL
// and the token are deliberately absent, since they go through standard input.
std::vector<std::string> build_arguments(const VarnetHelperOptions& options, const std::vector<std::string>& features,
                                         std::uint16_t report_port, const std::string& prefixes) {
    std::vector<std::string> args{"--secrets-stdin", "--report-port", std::to_string(report_port),
                                  "--local-prefixes", prefixes};
    const std::string client_id(trim(options.client_id));
    if (!client_id.empty()) {
        args.insert(args.end(), {"--client-id", client_id});
    }
    if (options.label == "devicelumo") {
        if (options.full_tunnel) args.emplace_back("--full-tunnel");
        args.emplace_back("--self-only");
        // Passed only to a helper that announces the feature, so one that does not know the flag
        // is never given it.
        if (has_feature(features, "reach_probe")) args.emplace_back("--reach-probe");
        if (options.interface_name) {
            args.insert(args.end(), {"--ifname", *options.interface_name, "--routes-by-command"});
        }
    }
    return args;
}

bool is_loopback_peer(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&address);
    }
    return false;
}

// Sets the receive timeout of the socket. A limit of zero means no timeout, which `read_hello`
// uses to lift its own limit at the end.
void set_read_limit(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The hello's features when the first line is a hello carrying our token.
std::optional<std::vector<std::string>> read_hello(int fd, const std::string& token) {
    set_read_limit(fd, std::chrono::duration_cast<std::chrono::seconds>(kHelloReadLimit));
    std::string line;
    // One byte at a time: the events that follow the hello stay for the reader.
    for (;;) {
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // Covers the end of the connection, a read that ran into the limit, and other errors; a
        // hello cut short is not used.
        if (n != 1) return std::nullopt;
        if (c == '\n') break;
        // Tested before the byte is added, so a line of 1024 bytes passes and one more byte before
        // the line end rejects the connection.
        if (line.size() >= kMaxHelloLine) return std::nullopt;
        line += c;
    }
    auto hello = parse_json(line);
    if (!hello || !hello->is_object()) return std::nullopt;
    auto type = hello->find("type");
    auto sent = hello->find("token");
    // The order matters: each field is known to exist before it is read, and the token is known to
    // be a string before get_ref asks for one.
    if (type == hello->end() || *type != "hello" || sent == hello->end() || !sent->is_string() ||
        !secret_equals(sent->get_ref<const std::string&>(), token)) {
        return std::nullopt;
    }
    std::vector<std::string> features;
    // The feature list is optional. Without it the hello still counts, with no features, and
    // entries that are not strings are skipped.
    if (auto it = hello->find("features"); it != hello->end() && it->is_array()) {
        for (const auto& item : *it) {
            if (item.is_string()) features.push_back(item.get<std::string>());
        }
    }
    // The reader that takes over this socket must be able to wait as long as the helper has
    // nothing to say; with the limit left on, a quiet spell would end it as an error.
    set_read_limit(fd, 0s);
    return features;
}

struct Hello {
    UniqueFd connection;
    std::vector<std::string> features;
};

// Waits for the helper to connect back with its hello; the helper is killed on failure.
std::expected<Hello, VarnetHelperStartError> wait_for_hello(Child& child, int listener, const std::string& token,
                                                            const std::string& log_name) {
    const auto deadline = Clock::now() + kHelloLimit;
    for (;;) {
        if (Clock::now() >= deadline) {
            kill_and_reap(child);
            return std::unexpected(start_failed("the Varnet helper did not report back"));
        }
        // Two layers: the check itself worked, and it found an exit status. A failed check is
        // passed over and the loop goes on to the deadline. The child has already ended here, so
        // it is not killed.
        if (auto ended = child.try_wait(); ended && ended->has_value()) {
            const std::string status = describe_exit(**ended);
            return std::unexpected(
                start_failed(fmt::format("the Varnet helper ended at once ({}) - see {}", status, log_name)));
        }
        // The listener does not block, so an empty queue returns at once and the loop can watch
        // both the child and the deadline, every 50 ms. On Linux the accepted socket does not
        // inherit that mode, so the reads in `read_hello` wait up to their limit.
        UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        if (!is_loopback_peer(connection.get())) continue;
        // A connection without the right hello is closed and the wait goes on, so a stray local
        // connection does not make the start fail.
        if (auto features = read_hello(connection.get(), token)) return Hello{std::move(connection), *features};
    }
}

// Body of the reader thread. It cuts the stream into lines, applies each to the shared report
// under its mutex and wakes the waiters. It ends when the connection closes, a read fails or a
// line is not valid UTF-8.
void read_varnet_helper_events(const std::string& label, const UniqueFd& connection,
                               const std::shared_ptr<VarnetHelperReport>& report) {
    std::string pending;
    bool skipping = false;  // inside a line that grew past the limit
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        bool broken = false;
        std::size_t start = 0;
        // Handles each whole line that has arrived; `start` ends up behind the last line end. With
        // "A\nB\nC" pending, A and B are applied, `start` is 4 and the erase below leaves "C" for
        // the next read.
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            // This line end closes the oversized line, so what precedes it is only its tail. The
            // next line is read normally again.
            if (skipping) {
                skipping = false;
                continue;
            }
            std::string_view line(pending.data() + start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // Ends the whole reader, not just this line: `broken` leaves the outer loop too, and
            // the report is marked stopped.
            if (!is_valid_utf8(line)) {
                broken = true;
                break;
            }
            // Locked for one line at a time, so waiters can look at the report between events.
            std::lock_guard lock(report->mutex);
            const bool was_direct = report->direct;
            apply_helper_event(*report, line, Clock::now());
            if (report->direct != was_direct) log_info("{}: path {}", label, report->direct ? "direct" : "not direct");
            report->changed.notify_all();
        }
        if (broken) break;
        pending.erase(0, start);
        // Measured on the unfinished rest only, after the whole lines are gone. While skipping,
        // the same test keeps emptying the buffer however long the line gets.
        if (pending.size() > kMaxHelperReportLine) {
            pending.clear();
            skipping = true;
        }
    }
    // Reached on each way out of the loop. Without the flag and the wake-up, a thread waiting for
    // a change would not learn that no more events will come.
    std::lock_guard lock(report->mutex);
    report->stopped = true;
    report->changed.notify_all();
}

}  // namespace

// Gives each use its own log, so that one start does not rename another's file away. With the
// label "devicelumo" and the interface "tun0" the name is "devicelumo-tun0.log".
std::string helper_log_file_name(const VarnetHelperOptions& options) {
    if (options.label == "join") return "join.log";
    if (options.label != "devicelumo") return "lumoout.log";
    return options.interface_name ? fmt::format("devicelumo-{}.log", *options.interface_name) : "devicelumo.log";
}

// Starts the helper and stores it only once its hello has arrived and its reader runs, so a failed
// start leaves the one already in `helper->running` untouched. The listener comes before the spawn
// because its port is one of the arguments.
std::expected<void, VarnetHelperStartError> start_varnet_helper(const std::shared_ptr<VarnetHelper>& helper,
                                                                const std::string& worker_url) {
    const VarnetHelperOptions& options = helper->options;
    const char* override_env = std::getenv("TEL_VIP_HELPER_BIN");
    // getenv gives null for an unset variable, and a std::string must not be built from null,
    // hence the optional.
    auto path = locate_varnet_helper(override_env ? std::optional<std::string>(override_env) : std::nullopt,
                                     options.state_dir, options.verify);
    if (!path) {
        log_error("{}: no Varnet helper is started: {}", options.label, path.error());
        return std::unexpected(VarnetHelperStartError{"host_not_supported", "The Varnet helper is not installed."});
    }

    auto listener = probe_free_local_port();
    if (!listener) return std::unexpected(start_failed(fmt::format("no report socket: {}", listener.error().message)));
    ::fcntl(listener->fd.get(), F_SETFL, ::fcntl(listener->fd.get(), F_GETFL) | O_NONBLOCK);

    // 32 random bytes, written as 64 hex digits and made anew for each start. The helper gets them
    // on standard input and must repeat them in its hello.
    const std::string token = hex_lower(random_bytes(32));

    const std::string log_name = helper_log_file_name(options);
    const fs::path log_path = options.log_dir / log_name;
    if (auto opened = prepare_log_file(log_path); !opened) {
        return std::unexpected(start_failed(fmt::format("no log file: {}", opened.error().message)));
    }

    const std::string prefixes = to_wire_json(Json(local_prefixes(system_interface_addresses())));
    const std::vector<std::string> features = query_helper_features(*path);

    // A helper without the standard-input channel would take the channel URL and
    // token as arguments, where every local user can read them: it is refused.
    if (!has_feature(features, "secrets_stdin")) {
        std::string message =
            "the Varnet helper on this machine is too old (it would show the relay secret on its command line) - "
            "update the agent (re-run the installer)";
        log_error("{}: {}", options.label, message);
        return std::unexpected(start_failed(std::move(message)));
    }

    SpawnOptions spawn;
    spawn.program = path->string();
    spawn.args = build_arguments(options, features, listener->port, prefixes);
    spawn.set_env["TELVORO_LOBBY_CODE"] = std::nullopt;
    spawn.in = StreamPipe{};
    spawn.out = StreamFile{log_path.string(), true};
    spawn.err = StreamFile{log_path.string(), true};
    auto child = spawn_process(spawn);
    if (!child) {
        return std::unexpected(start_failed(fmt::format("the Varnet helper did not start: {}", child.error().message)));
    }

    {
        // The agent ignores SIGPIPE, so a helper that is already gone gives EPIPE here.
        UniqueFd in(child->take_stdin());
        // The line end closes the message. The token here is the one `read_hello` compares, so
        // both must come from the same start.
        const std::string line = to_wire_json(Json{{"worker_url", worker_url}, {"token", token}}) + "\n";
        if (!in || !write_all(in.get(), line)) {
            kill_and_reap(*child);
            return std::unexpected(start_failed("the Varnet helper did not take its channel on stdin"));
        }
    }
    log_info("{}: Varnet helper {} started (pid {}){}", options.label, path->string(), child->pid(),
             options.interface_name ? fmt::format(" on {}", *options.interface_name) : std::string());

    auto hello = wait_for_hello(*child, listener->fd.get(), token, log_name);
    // No kill on this path: `wait_for_hello` has killed the child already, or found it ended.
    if (!hello) return std::unexpected(hello.error());

    auto report = std::make_shared<VarnetHelperReport>();
    // The reader gets a duplicate descriptor of the same socket, so it keeps its own handle while
    // the original moves into the record for sending commands.
    auto reader_end = std::make_shared<UniqueFd>(::fcntl(hello->connection.get(), F_DUPFD_CLOEXEC, 0));
    if (!*reader_end) {
        // Saved first, because the system calls made while killing the child can change errno.
        // From here until the record is stored, each failure has to end the child itself.
        const Error error = Error::from_errno(errno);
        kill_and_reap(*child);
        return std::unexpected(start_failed(fmt::format("report socket: {}", error.message)));
    }
    // The thread owns its label and shares the descriptor and the report, so it does not depend on
    // this function's locals or on the helper object.
    auto reader = spawn_named_thread(fmt::format("{}-helper", options.label),
                                     [label = options.label, fd = reader_end, report] {
                                         read_varnet_helper_events(label, *fd, report);
                                     });
    if (!reader) {
        kill_and_reap(*child);
        return std::unexpected(start_failed(fmt::format("no reader: {}", reader.error().message)));
    }

    std::optional<VarnetHelperRunning> previous;
    {
        std::lock_guard lock(helper->running_mutex);
        // The new record goes in and the old one comes out in one step, so others see one or the
        // other, never a gap.
        previous = std::exchange(helper->running,
                                 VarnetHelperRunning{std::move(hello->features), std::move(*child), report,
                                                     std::move(hello->connection),
                                                     HelperReportReader(std::move(reader_end), std::move(*reader))});
    }
    // Cleaned up after the lock is released, since joining the reader and ending the child can
    // take time.
    if (previous) {
        previous->reader.stop();
        kill_and_reap(previous->child);
    }
    return {};
}

HelperReportReader& HelperReportReader::operator=(HelperReportReader&& other) noexcept {
    if (this != &other) {
        // The own reader is ended first; otherwise its thread object would be replaced while the
        // thread still waits in recv. The self check above keeps an assignment to itself from
        // stopping the reader.
        stop();
        connection_ = std::move(other.connection_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void HelperReportReader::stop() {
    // Makes a repeated call, or one on a moved-from reader, do nothing.
    if (!thread_.joinable()) return;
    // Wakes the thread out of recv, which has no time limit; joining without it could wait
    // forever. The shutdown acts on the socket itself, so the duplicate held for sending is cut
    // off as well.
    if (connection_ && *connection_) ::shutdown(connection_->get(), SHUT_RDWR);
    thread_.join();
    connection_.reset();
}

// Stops in steps: ask over the report connection, wait up to 5 s, then kill. A second call finds
// no record and returns.
void stop_varnet_helper(VarnetHelper& helper) {
    std::optional<VarnetHelperRunning> running;
    {
        std::lock_guard lock(helper.running_mutex);
        // Taken out under the lock and ended outside it, so the wait below does not hold up others
        // who need the mutex.
        running = std::exchange(helper.running, std::nullopt);
    }
    if (!running) return;
    if (running->connection) {
        constexpr std::string_view stop = "{\"cmd\":\"stop\"}\n";
        (void)::send(running->connection.get(), stop.data(), stop.size(), MSG_NOSIGNAL);
    }
    const auto done = running->child.wait_for(kStopWait);
    const bool ended = done && done->has_value();
    log_info("{}: Varnet helper stopped", helper.options.label);
    if (!ended) kill_and_reap(running->child);
    // Last on purpose: until here the reader still takes in what the helper reports while it shuts
    // down.
    running->reader.stop();
}

}  // namespace telvoro::vip
