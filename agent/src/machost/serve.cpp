/*
 * Runs the desktop host from bound port to shutdown. serve_desktop_host binds the listener,
 * prepares the account state, login item, whoami responder and automation context, then starts a
 * DesktopServer and blocks in the io_context's run(). The server accepts private peers and re-arms
 * a one-second tick, which does the periodic work and watches the shared state and the signal flag
 * for a reason to end. Ending stops the io_context; the work queue, the pool and the runtime are
 * then torn down in that order.
 */
#include "machost/serve.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "automation/context.h"
#include "automation/runs/run_recovery.h"
#include "automation/runs/scheduler.h"
#include "base/clock.h"
#include "base/clock_timer.h"
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "core/whoami.h"
#include "host/admission/peer_limits.h"
#include "host/admission/source_admission.h"
#include "host/cli_search_path.h"
#include "host/wire/connection_socket.h"
#include "host/wire/listener.h"
#include "host/work_queue.h"
#include "machost/admission.h"
#include "machost/app_update.h"
#include "machost/bundle.h"
#include "machost/own_routes.h"
#include "sessions/agent_sessions.h"
#include "sessions/registry.h"
#include "sessions/tools/cli_choices.h"

namespace telvoro::machost {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Written by the signal handler and read by tick(), so a signal takes effect at the next tick, not
// at once.
std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop.store(true); }

void stop_on_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// True while the stored Unix time is under 120 seconds old: 1000 read at 1119 is recent, at 1120
// no longer. A time ahead of the clock counts as age 0, hence recent.
bool welcome_is_recent(const fs::path& support_dir) {
    const auto text = read_file(support_dir / "install-welcome", {.max_bytes = 64});
    if (!text) return false;
    const auto shown = parse_u64_saturating(trim(*text));
    if (!shown) return false;
    const auto now = unix_now_unsigned();
    return (now > *shown ? now - *shown : 0) < 120;
}

// Kept alive by its own accept and timer callbacks, so it must be owned by a shared_ptr before
// start() runs. Its changing members belong to the one thread that runs the io_context.
class DesktopServer : public std::enable_shared_from_this<DesktopServer> {
public:
    DesktopServer(asio::io_context& io, asio::thread_pool& pool, std::shared_ptr<WorkQueue> work, tcp::acceptor acceptor,
                  std::shared_ptr<AutomationContext> context, std::shared_ptr<DesktopHostState> state, fs::path home)
        : io_(io),
          pool_(pool),
          work_(std::move(work)),
          acceptor_(std::move(acceptor)),
          context_(std::move(context)),
          timer_(io.get_executor(), context_->host->clock),
          retry_(io.get_executor(), context_->host->clock),
          state_(std::move(state)),
          home_(std::move(home)),
          scheduler_(new_automation_scheduler(context_)) {}

    void start() {
        // Starting both at now puts the first reconcile two seconds away and the first search path
        // refresh 300.
        last_reconcile_ = last_refresh_ = clock().now();
        accept_next();
        schedule_tick();
    }

private:
    void accept_next() {
        auto self = shared_from_this();
        accept_connections(acceptor_, retry_, 100ms, [self] { return self->ended_; },
                           [self](tcp::socket socket) { self->take(std::move(socket)); });
    }

    // The socket is owned here, so an early return before admission closes the connection.
    void take(tcp::socket socket) {
        error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec) return;
        const auto local = socket.local_endpoint(ec);
        if (ec) return;
        const IpAddress peer = ip_address_of(remote.address());
        if (!is_private_source(peer)) {
            log_info("agent host: refused {} (not a private address)", peer.to_string());
            return;
        }
        const IpAddress canonical = canonical_peer_address(peer, ip_address_of(local.address()));
        auto connection = admit_host_connection(socket, context_->host, work_, peer, canonical);
        if (!connection) return;
        serve_agentic_host_connection(*connection);
    }

    // The timer fires once per call, so a tick that does not end the host has to lead back here or
    // the periodic work stops.
    void schedule_tick() {
        timer_.expires_after(1s);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->tick();
        });
    }

    // ended_ is set before the acceptor closes, so the accept loop finds it true if it asks
    // afterwards. io_.stop() makes run() return without running the handlers still queued, and no
    // further tick is armed.
    void end(std::string_view line) {
        log_info("{}", line);
        ended_ = true;
        desktop_host_ending().store(true);
        error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        io_.stop();
    }

    void tick() {
        if (state_->updated) return end("agent host: updated - starting the new version");
        if (state_->another_account) return end("agent host: another account asked - ending (held sessions go on)");
        if (g_stop) return end("agent host: stopping (held sessions go on)");
        sync_whoami_device_id(*state_);
        tick_automation_scheduler(scheduler_, clock().now_unix());
        const MonoTime now = clock().now();
        if (now - last_reconcile_ >= 2s) {
            last_reconcile_ = now;
            // Runs in the pool to keep the io thread free for connections, then posts back so that
            // the timers and time stamps are touched on that thread alone. The next tick is armed
            // only after that, so these reconciles never overlap.
            asio::post(pool_, [self = shared_from_this()] {
                reconcile_held_sessions(*self->context_->held);
                asio::post(self->io_, [self] { self->after_reconcile(); });
            });
            // The posted handler calls after_reconcile() itself; falling through would do it
            // twice.
            return;
        }
        after_reconcile();
    }

    void after_reconcile() {
        const MonoTime now = clock().now();
        if (now - last_refresh_ >= 300s) {
            last_refresh_ = now;
            set_cli_search_dirs(*context_->host, cli_search_path(home_));
        }
        // Empty until the first prune, so a fresh start prunes at its first tick, then hourly.
        if (!last_prune_ || now - *last_prune_ >= 3600s) {
            prune_session_records(sessions_folder_of(*context_->held), clock().now_unix());
            last_prune_ = now;
        }
        schedule_tick();
    }

    const Clock& clock() const { return timer_.clock(); }

    asio::io_context& io_;
    asio::thread_pool& pool_;
    std::shared_ptr<WorkQueue> work_;
    tcp::acceptor acceptor_;
    // Must stay declared ahead of timer_, retry_ and scheduler_: members are built in declaration
    // order, and those three are built from it.
    std::shared_ptr<AutomationContext> context_;
    ClockTimer timer_;
    ClockTimer retry_;
    std::shared_ptr<DesktopHostState> state_;
    fs::path home_;
    std::shared_ptr<AutomationScheduler> scheduler_;
    MonoTime last_reconcile_, last_refresh_;
    std::optional<MonoTime> last_prune_;
    bool ended_ = false;
};

// The first failure stays in ec and skips the later steps. The address has to be a numeric IP,
// since make_address looks up no names.
Result<tcp::acceptor> bind_listener(asio::io_context& io, const std::string& address, std::uint16_t port) {
    error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(ip, port);
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    // Has to come before bind; it lets a restarted host bind while old connections linger in
    // TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(Error{ec.message(), ec.value()});
    return acceptor;
}

// Points the login item at the bundle when it lies in an Applications folder,
// shows the welcome window and starts the update thread.
std::optional<std::jthread> keep_login_item(DesktopHostStart& start, const std::shared_ptr<DesktopHostState>& state) {
    const fs::path& home = start.config.home;
    if (start.executable) {
        const auto bundle = find_enclosing_app_bundle(canonical_or_same(*start.executable).string());
        if (bundle && is_in_applications_folder(*bundle, home)) {
            start.flags.login_item_written = install_login_item(home, bundle_executable_path(*bundle));
        }
    }
    if (!start.bundle) return std::nullopt;
    start.flags.welcome_recent = welcome_is_recent(state->support_dir);
    show_welcome_window(start.flags, *start.bundle, state->support_dir);
    // The thread runs on after this call, so it holds copies of the paths and a share of the
    // state.
    return std::jthread([bundle = *start.bundle, home, state](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "self-update");
        run_app_update(stop, bundle, home, state);
    });
}

// None does not stop the host: it serves without a responder when an unattended agent holds that
// role or the start fails.
std::optional<WhoamiServer> start_whoami(const std::shared_ptr<DesktopHostState>& state) {
    const auto probe = probe_whoami();
    if (probe && probe->kind == "unattended") {
        log_info("agent host: an unattended agent answers whoami on this Mac - it keeps that port");
        return std::nullopt;
    }
    auto server = start_whoami_server("host", identity_device_id(*state));
    if (!server) {
        log_warn("agent host: whoami not started ({})", server.error().message);
        return std::nullopt;
    }
    {
        std::lock_guard lock(state->whoami_mutex);
        state->whoami_cell = server->device_id;
    }
    sync_whoami_device_id(*state);
    return std::move(*server);
}

}  // namespace

// The lock covers only the copy of the pointer, which keeps the cell alive while the identity is
// read outside it. Without a stored cell nothing happens, and an unchanged id is not written
// again.
void sync_whoami_device_id(DesktopHostState& state) {
    std::shared_ptr<WhoamiDeviceId> cell;
    {
        std::lock_guard lock(state.whoami_mutex);
        cell = state.whoami_cell;
    }
    if (!cell) return;
    auto id = identity_device_id(state);
    if (whoami_device_id(*cell) != id) set_whoami_device_id(*cell, std::move(id));
}

void take_over_cli_choices(const fs::path& support_dir) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as an existing choice
    // file.
    if (fs::exists(fs::symlink_status(cli_choice_path(support_dir), ec))) return;
    Json choices = Json::object();
    for (const std::string_view tool : {"claude", "codex", "gemini"}) {
        const MergedRun run =
            run_with_merged_output("defaults", {"read", std::string(kLoginItemLabel), fmt::format("flutter.agentic.exe.{}", tool)});
        const std::string_view path = trim(run.text);
        // The merged output can hold error text, so the exit code and a leading slash are both
        // required: "/opt/bin/codex" is kept, a bare "codex" dropped.
        if (run.exit_code == 0 && path.starts_with('/')) choices[std::string(tool)] = std::string(path);
    }
    if (choices.empty()) return;
    if (write_cli_choices(cli_choice_path(support_dir), choices.dump(2))) {
        log_info("agent host: took over {} CLI choice(s) of the earlier helper", choices.size());
    }
}

int serve_desktop_host(DesktopHostStart start, const BuildDesktopContext& build_context) {
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const boost::system::system_error& e) {
        log_error("agent host: no runtime: {}", e.what());
        return 70;
    }
    const DesktopHostConfig& config = start.config;
    // Bound before this function changes anything on disk, so the port works as a single-instance
    // lock: a second host ends with 0 and leaves support folder and sessions alone. Early callers
    // wait in the listen queue until the server accepts.
    auto acceptor = bind_listener(*io, config.bind, config.port);
    if (!acceptor) {
        const auto reason = start.options.login_item ? detect_unattended_agent(start.options.whoami_port) : std::nullopt;
        if (reason) end_for_unattended_agent(*reason, config.port, false, start.bundle);
        else log_info("agent host: port {} is taken ({}) - Telvoro Automation runs already", config.port,
                      acceptor.error().message);
        return 0;
    }
    const fs::path support_dir = host_support_dir(config.home);
    std::error_code ec;
    fs::create_directories(support_dir, ec);
    auto state = new_account_checker(support_dir, start.account);
    take_over_cli_choices(support_dir);
    if (start.flags.own_home) remove_old_claude_shims(config.home);
    std::optional<std::jthread> updater;
    if (start.options.login_item) updater = keep_login_item(start, state);
    auto whoami = start_whoami(state);

    auto context = build_context(state, config);
    if (const std::size_t adopted = reconcile_held_sessions(*context->held); adopted > 0) {
        log_info("agent host: adopted {} held session(s)", adopted);
    }
    recover_automation_runs(context);
    stop_on_signals();

    error_code bound_ec;
    // Asked of the socket, not the configuration: with port 0 the system picks the port, and both
    // holders below need the real one.
    const auto bound = acceptor->local_endpoint(bound_ec);
    state->port = bound.port();
    context->host->listener_port = bound.port();
    log_info("agent host listening on {}:{} (this account's sign-in on every request) - Vezoraz Lumo, files and "
             "automations for {}",
             bound.address().to_string(), bound.port(), config.home.string());
    // The pool outlives the runtime: its last tasks post their answers to a
    // stopped runtime, which drops them with the connections.
    asio::thread_pool pool(8);
    // The connections' blocking work, in turn by caller; what is still queued
    // when the runtime ends is dropped, what runs is waited for.
    auto work = std::make_shared<WorkQueue>(WorkQueueSettings{.join_limit = std::nullopt});
    if (!work->start("host-blocking")) {
        log_error("agent host: no runtime: {}", "no thread for its blocking work");
        return 70;
    }
    {
        // The braces drop this pointer, leaving the server to its pending handlers; io.reset()
        // destroys those and with them the server.
        auto server =
            std::make_shared<DesktopServer>(*io, pool, work, std::move(*acceptor), context, state, config.home);
        server->start();
    }
    io->run();
    (void)work->stop();
    // Joined before the reset, because a finishing reconcile still posts to the io_context, which
    // has to exist even when stopped.
    pool.join();
    io.reset();
    // Only asks; the jthread's destructor waits for the thread when this function returns.
    if (updater) updater->request_stop();
    if (whoami) stop_whoami_server(*whoami);
    return 0;
}

}  // namespace telvoro::machost
