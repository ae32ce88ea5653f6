/*
 * Opens a listening TCP socket and takes connections from it one at a time until it is closed. An
 * accepted socket has its source judged, is admitted under the context's limits, and goes to the
 * main port's handler or the compat one. The loop lives in its own pending accept or retry wait,
 * whose closures also keep the listener alive. open comes before start, and close ends the loop.
 */
#include "host/wire/listener.h"

#include <boost/asio/ip/address.hpp>

#include "core/log.h"
#include "host/wire/connection_socket.h"
#include "platform/socket_owner.h"

namespace telvoro {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

Error socket_error(const error_code& ec) {
    Error error{ec.message(), ec.value()};
    return error;
}

// Holds the acceptor and the timer by reference, so their owner must outlive the loop; Listener
// ensures this by capturing itself in the closures.
struct AcceptLoop {
    tcp::acceptor& acceptor;
    ClockTimer& retry;
    std::chrono::milliseconds retry_after;
    std::function<bool()> ended;
    std::function<void(tcp::socket)> take;
    std::function<bool()> free_descriptors;
};

// Covers both the process's own descriptor limit and the system-wide one.
bool out_of_descriptors(const error_code& ec) {
    return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

void accept_next(std::shared_ptr<const AcceptLoop> loop) {
    auto& acceptor = loop->acceptor;
    acceptor.async_accept([loop = std::move(loop)](const error_code& ec, tcp::socket socket) {
        // Checked before the error: closing the acceptor completes the pending accept with one,
        // which must not arm the retry timer.
        if (loop->ended()) return;
        if (ec) {
            // Descriptors freed here let the next accept go at once; the
            // freeing runs once per stock of them, so this cannot spin.
            if (out_of_descriptors(ec) && loop->free_descriptors && loop->free_descriptors()) {
                return accept_next(loop);
            }
            // Other errors, or a shortage nothing could be freed for, wait before the next try, so
            // a lasting failure does not spin.
            loop->retry.expires_after(loop->retry_after);
            loop->retry.async_wait([loop](const error_code& wait_ec) {
                if (!wait_ec && !loop->ended()) accept_next(loop);
            });
            return;
        }
        loop->take(std::move(socket));
        // Asked again because take has run since the last check and may have ended the loop.
        if (!loop->ended()) accept_next(loop);
    });
}

}  // namespace

// free_descriptors may be empty; ended and take are called unchecked and must be set.
void accept_connections(tcp::acceptor& acceptor, ClockTimer& retry, std::chrono::milliseconds retry_after,
                        std::function<bool()> ended, std::function<void(tcp::socket)> take,
                        std::function<bool()> free_descriptors) {
    accept_next(std::make_shared<const AcceptLoop>(
        AcceptLoop{acceptor, retry, retry_after, std::move(ended), std::move(take), std::move(free_descriptors)}));
}

Listener::Listener(asio::io_context& io, std::shared_ptr<WorkQueue> blocking,
                   std::shared_ptr<HostContext> context_in, Options options)
    : context_(std::move(context_in)),
      acceptor_(io),
      retry_timer_(io.get_executor(), context_->clock),
      blocking_(std::move(blocking)),
      options_(options) {}

// Takes a literal address, not a host name. Each step runs only while ec is clear, so the first
// failure is the one returned. Peers can queue in the system's backlog from here until start
// accepts them.
Result<std::shared_ptr<Listener>> Listener::open(asio::io_context& io, std::shared_ptr<WorkQueue> blocking,
                                                 std::shared_ptr<HostContext> context, std::string_view address,
                                                 std::uint16_t port, Options options) {
    error_code ec;
    const auto ip = asio::ip::make_address(std::string(address), ec);
    if (ec) return std::unexpected(socket_error(ec));
    auto listener = std::make_shared<Listener>(io, std::move(blocking), std::move(context), options);
    const tcp::endpoint endpoint(ip, port);
    auto& acceptor = listener->acceptor_;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(socket_error(ec));
    // Read back from the socket, because port 0 lets the system choose one.
    listener->port_ = acceptor.local_endpoint(ec).port();
    return listener;
}

void Listener::start() {
    accept_settings_ = accept_settings_from_env();
    if (accept_settings_.varnet_only && options_.kind == ListenerKind::Main) {
        log_info("agentic lumo host: Varnet-only (a LAN peer's direct connection is dropped)");
    }
    auto self = shared_from_this();
    // Out of descriptors, the drains of others' answers are the first to go.
    accept_connections(
        acceptor_, retry_timer_, options_.accept_retry, [self] { return self->closed_; },
        [self](tcp::socket socket) { self->take(std::move(socket)); },
        [self] { return self->context_->descriptors.shed_others() > 0; });
}

// Connections already admitted are left alone; only the accept and the retry wait end.
void Listener::close() {
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
}

void Listener::take(tcp::socket socket) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    const auto local = socket.local_endpoint(ec);
    if (ec) return;
    const IpAddress peer = ip_address_of(remote.address());
    const MonoTime now = context_->clock->now();
    // The uid look-up captures the local socket by reference, so it is valid only during this
    // call.
    const SourceDecision source =
        decide_source(peer, ip_address_of(local.address()), accept_settings_, notices_, now,
                      options_.cgnat_notice_every, [&socket] { return connected_peer_uid(socket.native_handle()); });
    if (!source.keep) return;
    // A refused socket closes as it goes out of scope here, unread.
    auto admitted = admit_host_connection(socket, context_, blocking_, peer, source.canonical);
    if (!admitted) return note_refusal(admitted.error());
    auto connection = std::move(*admitted);
    if (context_->memory_backstop) context_->memory_backstop->note_connection();
    // A newcomer taken on probation or in place of another leaves a run of
    // refusals going: the host is still full.
    if (!connection->admitted_while_full()) refusing_ = false;

    // Without an enabled compat handler nobody serves the connection, and the reference held here
    // is dropped on return.
    if (options_.kind == ListenerKind::Main) {
        serve_agentic_host_connection(connection);
    } else if (context_->compat.enabled && context_->compat.serve) {
        context_->compat.serve(connection);
    }
}

// Logs once per run of refusals: three in a row give one line, and the next line needs an ordinary
// admission in between to clear refusing_.
void Listener::note_refusal(ConnectionRefusal refusal) {
    if (refusing_) return;
    const auto& limits = context_->peer_limits.settings();
    log_warn("agentic lumo host: refusing connections ({}; at most {}, {} per address)",
             connection_refusal_name(refusal), limits.max_total, limits.max_per_address);
    refusing_ = true;
}

}  // namespace telvoro
