/*
 * Opens a TCP port and takes its connections one at a time: an accept is issued only once the
 * previous socket's continuation, `next`, has been called. Each socket passes from the accept loop
 * to take(), which judges its source, and then to admit(), which serves it, refuses it or parks it
 * in held_ for another try. Parking keeps `next` as well, so accepting stands still until the
 * parked socket is settled. Handlers hold the listener by shared pointer, and close() ends the
 * chain by setting closed_ and cancelling what waits. A listener must come from open() before
 * start() is called.
 */
#include "host/listener.h"

#include <boost/asio/ip/address.hpp>

#include "core/log.h"
#include "host/connection_socket.h"

namespace telvoro {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

Error socket_error(const error_code& ec) {
    Error error{ec.message(), ec.value()};
    return error;
}

// Shared by the handlers of one accept chain. It only refers to the acceptor and the timer, so
// whoever starts the chain must keep both alive; Listener does it by capturing itself in `ended`
// and `take`.
struct AcceptLoop {
    tcp::acceptor& acceptor;
    ClockTimer& retry;
    std::chrono::milliseconds retry_after;
    std::function<bool()> ended;
    std::function<void(tcp::socket, std::function<void()>)> take;
};

void accept_next(std::shared_ptr<const AcceptLoop> loop) {
    // Taken before loop is moved into the handler, which leaves the parameter empty.
    auto& acceptor = loop->acceptor;
    acceptor.async_accept([loop = std::move(loop)](const error_code& ec, tcp::socket socket) {
        if (loop->ended()) return;
        if (ec) {
            // A failed accept can fail again at once, so the loop pauses instead of spinning.
            loop->retry.expires_after(loop->retry_after);
            loop->retry.async_wait([loop](const error_code& wait_ec) {
                // Cancelling the timer sets wait_ec; ended() also catches an expiry that was
                // already queued when the listener closed.
                if (!wait_ec && !loop->ended()) accept_next(loop);
            });
            return;
        }
        // The taker must call this continuation once: a second call would put two accepts in
        // flight, and dropping it uncalled ends the chain.
        loop->take(std::move(socket), [loop] {
            if (!loop->ended()) accept_next(loop);
        });
    });
}

}  // namespace

void accept_connections_paced(tcp::acceptor& acceptor, ClockTimer& retry, std::chrono::milliseconds retry_after,
                              std::function<bool()> ended,
                              std::function<void(tcp::socket, std::function<void()>)> take) {
    accept_next(std::make_shared<const AcceptLoop>(
        AcceptLoop{acceptor, retry, retry_after, std::move(ended), std::move(take)}));
}

void accept_connections(tcp::acceptor& acceptor, ClockTimer& retry, std::chrono::milliseconds retry_after,
                        std::function<bool()> ended, std::function<void(tcp::socket)> take) {
    accept_connections_paced(acceptor, retry, retry_after, std::move(ended),
                             [take = std::move(take)](tcp::socket socket, std::function<void()> next) {
                                 take(std::move(socket));
                                 next();
                             });
}

Listener::Listener(asio::io_context& io, asio::thread_pool::executor_type blocking,
                   std::shared_ptr<HostContext> context_in, Options options)
    : context_(std::move(context_in)),
      acceptor_(io),
      retry_timer_(io.get_executor(), context_->clock),
      held_timer_(io.get_executor(), context_->clock),
      blocking_(std::move(blocking)),
      options_(options) {}

// Once a step sets ec the later ones are skipped, so the single check after listen() reports the
// first failure, and the half-open acceptor goes with the listener.
Result<std::shared_ptr<Listener>> Listener::open(asio::io_context& io, asio::thread_pool::executor_type blocking,
                                                 std::shared_ptr<HostContext> context, std::string_view address,
                                                 std::uint16_t port, Options options) {
    error_code ec;
    const auto ip = asio::ip::make_address(std::string(address), ec);
    if (ec) return std::unexpected(socket_error(ec));
    auto listener = std::make_shared<Listener>(io, std::move(blocking), std::move(context), options);
    const tcp::endpoint endpoint(ip, port);
    auto& acceptor = listener->acceptor_;
    acceptor.open(endpoint.protocol(), ec);
    // Lets the port be bound again while old connections on it linger in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(socket_error(ec));
    // Read back from the socket because port 0 asks the system to choose one.
    listener->port_ = acceptor.local_endpoint(ec).port();
    return listener;
}

void Listener::start() {
    accept_settings_ = accept_settings_from_env();
    if (accept_settings_.varnet_only && options_.kind == ListenerKind::Main) {
        log_info("agentic lumo host: Varnet-only (a LAN peer's direct connection is dropped)");
    }
    auto self = shared_from_this();
    accept_connections_paced(acceptor_, retry_timer_, options_.accept_retry, [self] { return self->closed_; },
                             [self](tcp::socket socket, std::function<void()> next) {
                                 self->take(std::move(socket), std::move(next));
                             });
}

void Listener::close() {
    // Set before the cancels: a handler already queued with success still runs, and this flag is
    // what stops it.
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    held_timer_.cancel();
    // Closes the parked socket and drops its `next` uncalled, so no further accept follows.
    held_.reset();
}

// Every way out either calls next or leaves it in held_ through admit(); a path that did neither
// would stop accepting for good.
void Listener::take(tcp::socket socket, std::function<void()> next) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // A peer that has already gone has no remote endpoint; its socket is dropped and accepting
    // goes on.
    if (ec) return next();
    const auto local = socket.local_endpoint(ec);
    if (ec) return next();
    const IpAddress peer = ip_address_of(remote.address());
    const MonoTime now = context_->clock->now();
    const SourceDecision source =
        decide_source(peer, ip_address_of(local.address()), accept_settings_, notices_, now,
                      options_.cgnat_notice_every);
    if (!source.keep) return next();
    if (admit(socket, peer, source.canonical, next)) next();
}

// Returns true when the caller should call next, false when the socket was parked and hold() has
// taken a copy of next. held_since is empty on the first try and carries the first try's time on
// later ones, so retries do not extend the wait. With give_way_after at 1 s and a first try at
// 10.0 s, a retry at 10.3 s may park again, but one at 11.0 s is refused.
bool Listener::admit(tcp::socket& socket, const IpAddress& peer, const IpAddress& canonical,
                     const std::function<void()>& next, std::optional<MonoTime> held_since) {
    auto admitted = admit_host_connection(socket, context_, blocking_, peer, canonical);
    if (!admitted) {
        // Full while a connection that shows no caller is too young to give
        // way: the newcomer waits for it (a second at most), and the next
        // ones wait their turn in the kernel's queue.
        const MonoTime now = context_->clock->now();
        const MonoTime since = held_since.value_or(now);
        const auto until = context_->peer_limits.next_give_way();
        // Without a time in `until` there is nothing to wait for, and a refusal other than Full is
        // final at once.
        if (admitted.error() == ConnectionRefusal::Full && until &&
            now - since < context_->peer_limits.settings().give_way_after) {
            hold(Held{std::move(socket), peer, canonical, next, since}, *until);
            return false;
        }
        note_refusal(admitted.error());
        return true;
    }
    auto connection = std::move(*admitted);
    // A newcomer taken on probation leaves a run of refusals going: the host is still full.
    if (!connection->on_probation()) refusing_ = false;

    if (options_.kind == ListenerKind::Main) {
        serve_agentic_host_connection(connection);
    } else if (context_->compat.enabled && context_->compat.serve) {
        context_->compat.serve(connection);
    }
    return true;
}

// One slot is enough, since no accept is in flight while a socket is parked. The timer takes the
// shorter of the two waits, so room that frees early is noticed: with `until` 400 ms away and
// held_retry at 100 ms, the next try comes after 100 ms.
void Listener::hold(Held held, MonoTime until) {
    held_.emplace(std::move(held));
    const MonoTime now = context_->clock->now();
    held_timer_.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, options_.held_retry));
    held_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->closed_ || !self->held_) return;
        Held held = std::move(*self->held_);
        // Emptied before admit(), which may park the same socket again; a reset afterwards would
        // throw that away.
        self->held_.reset();
        if (self->admit(held.socket, held.peer, held.canonical, held.next, held.since)) held.next();
    });
}

// Warns once per run of refusals, naming only the first reason; admit() ends the run when it takes
// a connection that is not on probation.
void Listener::note_refusal(ConnectionRefusal refusal) {
    if (refusing_) return;
    const auto& limits = context_->peer_limits.settings();
    log_warn("agentic lumo host: refusing connections ({}; at most {}, {} per address)",
             connection_refusal_name(refusal), limits.max_total, limits.max_per_address);
    refusing_ = true;
}

}  // namespace telvoro
