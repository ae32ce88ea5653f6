/*
 * Runs a loopback HTTP server for the automation API, open to callers that present the token kept
 * in a file. An accepted socket is counted, its request read, its token, access level and path
 * checked in that order, and the call then passed to the automation routes. Beside this, a
 * one-second timer drives the automation scheduler, rereads the token file and refreshes the tool
 * search folders. When the token file changes or can't be read, the timer stops the event loop and
 * the serve call returns.
 */
#include "machost/helper_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "automation/api/api.h"
#include "automation/context.h"
#include "automation/runs/scheduler.h"
#include "base/clock.h"
#include "base/clock_timer.h"
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "host/admission/source_admission.h"
#include "host/cli_search_path.h"
#include "host/routes/router.h"
#include "host/routes/router_checks.h"
#include "host/wire/answers.h"
#include "host/wire/connection_socket.h"
#include "host/wire/listener.h"
#include "host/work_queue.h"
#include "machost/desktop_state.h"
#include "sessions/agent_sessions.h"

namespace telvoro::machost {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMaxTokenFile = 512;
// Also the work queue's limit per caller, so a full set of connections can each hold one job
// there.
constexpr std::size_t kMaxConnections = 64;

// A wrong token and a missing access level go out with the same status and code; the message alone
// tells them apart.
void refuse_helper_caller(const std::shared_ptr<HostConnection>& connection, std::string_view text) {
    write_json_response(connection, 403, Json{{"error", "AGENT-HELPER-TOKEN"}, {"message", text}});
}

// No request, or the peer went: closed without an answer.
void answer_unread(const std::shared_ptr<HostConnection>& connection, ReadFailure failure) {
    if (failure == ReadFailure::Closed || failure == ReadFailure::Deadline) return;
    write_json_response(connection, 400, agent_error_json("AGENT-BAD-REQUEST", read_failure_text(failure)));
}

// The running server's state. Its callbacks hold a shared_ptr to it, so it lives as long as an
// accept, a timer wait, a request or a pool task still refers to it; it must therefore be created
// through make_shared before accept_next or schedule_tick is called. It keeps mere references to
// the event loop and the pool, which have to outlive it.
struct HelperService : std::enable_shared_from_this<HelperService> {
    HelperService(asio::io_context& io, asio::thread_pool& pool, std::shared_ptr<WorkQueue> work, tcp::acceptor acceptor,
                  std::shared_ptr<AutomationContext> context, std::string token, fs::path token_file)
        : io(io),
          pool(pool),
          work(std::move(work)),
          acceptor(std::move(acceptor)),
          context(std::move(context)),
          timer(io.get_executor(), this->context->host->clock),
          retry(io.get_executor(), this->context->host->clock),
          token(std::move(token)),
          token_file(std::move(token_file)),
          scheduler(new_automation_scheduler(this->context)),
          last_token_check(timer.clock().now()),
          last_refresh(last_token_check) {
        neighbours.serve_automation_request = automation_request_handler(this->context);
    }

    void accept_next() {
        auto self = shared_from_this();
        // The ended flag is handed over as a question, so the accept loop can see that the close
        // in tick was meant and not a failure to retry after 100 ms.
        accept_connections(acceptor, retry, 100ms, [self] { return self->ended; },
                           [self](tcp::socket socket) { self->take(std::move(socket)); });
    }

    // Drops a socket without an answer when its peer has already gone, is not a loopback address,
    // or finds the limit reached.
    void take(tcp::socket socket) {
        error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec) return;
        const IpAddress peer = ip_address_of(remote.address());
        if (!is_loopback_address(peer)) return;
        // fetch_add returns the count before this connection: with 63 open it gives 63 and the
        // socket is taken as the 64th, with 64 open it gives 64 and the increment is undone.
        // Counting first and checking after leaves no gap between the two.
        if (open_connections.fetch_add(1) >= kMaxConnections) {
            open_connections.fetch_sub(1);
            return;
        }
        // The counter goes down when the connection's last holder lets it go.
        auto counter = std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
            self->open_connections.fetch_sub(1);
        });
        auto connection = std::make_shared<HostConnection>(std::move(socket), context->host, work, peer,
                                                           peer, nullptr);
        serve_helper_request(connection, counter);
    }

    // The read callback holds the counter, so the slot stays taken while the request is being
    // read, even if nothing else refers to it.
    void serve_helper_request(const std::shared_ptr<HostConnection>& connection, std::shared_ptr<void> counter) {
        read_request_within_timeout(connection, [self = shared_from_this(), connection, counter](const ReadOutcome& request) {
            if (!request) return answer_unread(connection, request.error());
            // Admission comes before the path check, so a caller without the token gets 403 for
            // any path and can't learn which ones exist.
            auto caller = admit_helper_caller(self->token, request->header("x-telvoro-helper-token"),
                                              request->header("x-telvoro-helper-access"),
                                              request->header("x-telvoro-helper-user"));
            if (!caller) return refuse_helper_caller(connection, caller.error());
            if (!is_automation_path(request->path)) {
                return write_json_response(
                    connection, 404,
                    agent_error_json("AGENT-NOT-FOUND", "automation-serve serves the automation API only"));
            }
            AutomationCall call{request->method, request->path, request->query, request->body, caller->user,
                                caller->access};
            dispatch_automation_request(connection, std::move(call), self->neighbours);
        });
    }

    // Arms a single wait. The next one is set by after_reconcile, so ticks never overlap, and a
    // slow reconcile delays the next tick instead of piling up behind it.
    void schedule_tick() {
        timer.expires_after(1s);
        timer.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->tick();
        });
    }

    void tick() {
        tick_automation_scheduler(scheduler, timer.clock().now_unix());
        const MonoTime now = timer.clock().now();
        // With one-second ticks this holds on about every second tick: at 1 s the check is
        // skipped, at 2 s it runs.
        if (now - last_token_check >= 2s) {
            last_token_check = now;
            const auto current = read_helper_token_file(token_file);
            // An unreadable file counts like a changed token, so deleting it, loosening its mode
            // or writing a new token ends the server within a few seconds.
            if (!current || *current != token) {
                log_info("automation-serve: the Ruzur Azad's token changed or went - ending (held runs go on)");
                // Set before the acceptor closes, so that the accept loop already finds it true
                // when its pending accept is cancelled.
                ended = true;
                error_code ignored;
                acceptor.close(ignored);
                retry.cancel();
                io.stop();
                return;
            }
            // Reconciling may block, so it runs on the pool and the event loop goes on serving.
            // The follow-up is posted back to the loop because it touches the timer and
            // last_refresh, which tick uses there too.
            asio::post(pool, [self = shared_from_this()] {
                reconcile_held_sessions(*self->context->held);
                asio::post(self->io, [self] { self->after_reconcile(); });
            });
            return;
        }
        after_reconcile();
    }

    // The common end of both tick paths, with or without a reconcile. It must run once per tick,
    // or the timer chain stops and with it the scheduler and the token check.
    void after_reconcile() {
        const MonoTime now = timer.clock().now();
        if (now - last_refresh >= 300s) {
            last_refresh = now;
            set_cli_search_dirs(*context->host, cli_search_path(context->host->home_dir));
        }
        schedule_tick();
    }

    asio::io_context& io;
    asio::thread_pool& pool;
    std::shared_ptr<WorkQueue> work;
    tcp::acceptor acceptor;
    // Declared ahead of the timers and the scheduler because members are initialised in this order
    // and those read this->context; the constructor's parameter of the same name has been moved
    // from by then.
    std::shared_ptr<AutomationContext> context;
    ClockTimer timer;
    ClockTimer retry;
    std::string token;
    fs::path token_file;
    std::shared_ptr<AutomationScheduler> scheduler;
    RouteNeighbours neighbours;
    // Atomic because the last holder of a connection's counter may let go on another thread than
    // the one accepting.
    std::atomic<std::size_t> open_connections{0};
    MonoTime last_token_check;
    // Starts as a copy of last_token_check, so it has to stay declared after it.
    MonoTime last_refresh;
    bool ended = false;
};

// Codes 33 to 126 are the printable ASCII characters without the space, so a token with a blank or
// line break inside is refused.
bool is_token_text(std::string_view token) {
    return token.size() >= 32 && std::ranges::all_of(token, [](unsigned char c) { return c >= 33 && c <= 126; });
}

// An empty or unknown level gives none and not a default, so a caller is never granted access it
// did not name.
std::optional<CallerAccess> access_level(std::string_view text) {
    const std::string level = to_lower_ascii(trim(text));
    if (level == "owner") return CallerAccess::Owner;
    if (level == "drive") return CallerAccess::Drive;
    if (level == "read-only" || level == "readonly") return CallerAccess::ReadOnly;
    return std::nullopt;
}

}  // namespace

Result<std::string> read_helper_token_file(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(fmt::format("token file: {}", io_error_words(errno)));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxTokenFile) {
        return fail("token file: not a small regular file");
    }
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if ((info.st_mode & 077) != 0) return fail("token file: readable by others (must be 0600)");
    // The one capped reader: a file swapped for a FIFO or a larger one meanwhile is refused.
    auto text = read_text_file(path, {.max_bytes = kMaxTokenFile});
    if (!text) return fail(fmt::format("token file: {}", text.error().sys_errno != 0
                                                              ? io_error_words(text.error().sys_errno)
                                                              : std::string_view(text.error().message)));
    const std::string_view token = trim(*text);
    if (!is_token_text(token)) return fail("token file: not a token");
    // Copied because the view points into the text read above, which ends with this function.
    return std::string(token);
}

// Drops characters outside the allowed set instead of refusing the name, so "Ann Lee!" becomes
// "AnnLee". At most 128 characters are kept, and a name with none left falls back to "agent-host".
std::string helper_user_name(std::string_view header) {
    std::string name;
    for (const char c : trim(header)) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_' || c == '.' || c == '@';
        if (!allowed) continue;
        name += c;
        if (name.size() == 128) break;
    }
    return name.empty() ? "agent-host" : name;
}

std::expected<HelperCaller, std::string> admit_helper_caller(std::string_view token,
                                                             const std::optional<std::string>& token_header,
                                                             const std::optional<std::string>& access_header,
                                                             const std::optional<std::string>& user_header) {
    const std::string header = token_header.value_or("");
    const std::string_view given = trim(header);
    // The empty case is tested by itself, since same_secret would call two empty texts equal.
    if (given.empty() || !same_secret(given, token)) {
        return std::unexpected("only the Telvoro Ruzur Azad may call this port");
    }
    const auto access = access_level(access_header.value_or(""));
    if (!access) return std::unexpected("the Ruzur Azad did not say what this caller may do");
    return HelperCaller{helper_user_name(user_header.value_or("")), *access};
}

// Blocks until the event loop ends. Gives 75 when the port can't be opened or the work queue can't
// start, and 0 after the loop has run.
int run_automation_serve(asio::io_context& runtime, const std::shared_ptr<AutomationContext>& context,
                         const fs::path& token_file, std::uint16_t port, std::string token,
                         const fs::path& automation_dir) {
    error_code ec;
    tcp::acceptor acceptor(runtime);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    // Has to be set before bind to take effect; it lets a restarted server take the port while old
    // connections still linger on it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        log_warn("automation-serve: 127.0.0.1:{} cannot be opened ({})", port, ec.message());
        return 75;
    }
    log_info("automation-serve: listening on 127.0.0.1:{} for the Telvoro Ruzur Azad (automations of {})", port,
             automation_dir.string());
    // Outlives the service's tasks: the runtime's owner drops what they posted last.
    asio::thread_pool pool(8);
    // The requests' blocking work. Every caller here is the app with the
    // token, as one caller not shown to the queue: it may use every thread and
    // hold a job per connection. What is still queued when the runtime ends
    // is dropped, what runs is waited for.
    auto work = std::make_shared<WorkQueue>(WorkQueueSettings{.owner_threads = 0,
                                                              .per_caller = kMaxConnections,
                                                              .others = kMaxConnections,
                                                              .join_limit = std::nullopt});
    if (!work->start("host-blocking")) {
        log_warn("automation-serve: no thread for its blocking work");
        return 75;
    }
    {
        // The local pointer goes at the end of this block; from then on the pending accept and
        // timer callbacks alone keep the service alive.
        auto service = std::make_shared<HelperService>(runtime, pool, work, std::move(acceptor), context,
                                                       std::move(token), token_file);
        service->accept_next();
        service->schedule_tick();
    }
    runtime.run();
    (void)work->stop();
    // Waits for a reconcile still running, which uses the service and posts to the loop, so the
    // pool must be done before this function returns.
    pool.join();
    return 0;
}

}  // namespace telvoro::machost
