// The relay's thread: the accept loop, the helper's handshake with the token
// check, the signed bridge connection and the frame pump between the two.

#include "devicelumo/relay.h"

#include <fcntl.h>

#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/await.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"
#include "service/tls.h"
#include "service/url.h"
#include "vip/varnet_client.h"

namespace telvoro::devicelumo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Each wait for a connection is cut after this long so that the accept loop gets back to its stop
// flag; a set flag is noticed within about a quarter of a second.
constexpr auto kAcceptPass = 250ms;
// One budget for name lookup, TCP connect, TLS handshake and WebSocket upgrade together, not for
// each of them.
constexpr auto kConnectLimit = 20s;
// A helper that opens a connection and says nothing is not waited for longer.
constexpr auto kHandshakeLimit = 20s;
// How long a closing handshake may take before the connection is cut.
constexpr auto kCloseLimit = 5s;

using HelperWs = websocket::stream<tcp::socket>;

// The reason of a close frame has to be UTF-8, so the text is cut with truncate_utf8 and not at a
// bare byte offset.
websocket::close_reason to_close_reason(const LocalClose& close) {
    websocket::close_reason reason(close.code);
    // A close frame holds at most 123 bytes of reason.
    reason.reason = std::string(truncate_utf8(close.reason, 123));
    return reason;
}

// Cuts the TCP socket below the WebSocket and any TLS layer, with no close frame. Operations still
// pending on the stream then complete with an error, which is how a Deadline or the other pump
// gets a waiting coroutine moving again.
template <class Stream>
void shut(Stream& ws) {
    // Errors do not matter here: the socket may never have connected or may already be closed.
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Meant for a stream whose opening handshake is done. Beast uses the first value for the closing
// handshake too, so async_close cannot wait forever on a silent peer. There is no idle limit and
// no keep-alive ping, so a quiet session stays open.
template <class Stream>
void limit_closing(Stream& ws) {
    ws.set_option(websocket::stream_base::timeout{kCloseLimit, websocket::stream_base::none(), false});
}

// Runs `on_expiry` when `limit` passes while the object lives.
class Deadline {
public:
    Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration limit, std::function<void()> on_expiry)
        : timer_(executor), state_(std::make_shared<State>()) {
        timer_.expires_after(limit);
        // The handler holds its own pointer to the state because it still runs, with an error,
        // after the cancel in the destructor, when the Deadline itself is gone.
        timer_.async_wait([state = state_, on_expiry = std::move(on_expiry)](error_code ec) {
            // A handler queued just before the cancel must not act after the scope ended.
            if (ec || !state->active) return;
            // Lets the caller tell a timeout from the errors that `on_expiry` itself provokes in
            // the pending operations.
            state->expired = true;
            on_expiry();
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // Cancelling cannot call back a handler that is already queued with a success code, so the
    // flag is cleared as well.
    ~Deadline() {
        state_->active = false;
        timer_.cancel();
    }
    [[nodiscard]] bool expired() const { return state_->expired; }

private:
    // Plain bools are enough: the handler and the owning coroutine both run on the relay's single
    // io_context thread.
    struct State {
        bool active = true;
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// Shared by the two pumps of a session. The one that sets `ended` first closes the opposite side
// and cuts both sockets; the other sees the flag when it wakes and returns without touching either
// stream.
struct PumpState {
    bool ended = false;
};

// Copies one side's messages to the other until something ends the session.
// `on_close` records a close frame that came from this side.
template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to, std::shared_ptr<PumpState> state,
                           std::function<void(const websocket::close_reason&)> on_close) {
    beast::flat_buffer buffer;
    for (;;) {
        // Completes with one whole message, so the buffer never holds parts of two.
        auto [ec, size] = co_await from->async_read(buffer, kAwait);
        // The other pump has ended the session, and this read finished because of that. Going on
        // would send a second close.
        if (state->ended) co_return;
        // Beast has already answered the close frame on this side, so only the other side still
        // needs one. The close is recorded before the wait below: a helper that reconnects at once
        // then already meets it in replay_answer.
        if (ec == websocket::error::closed) {
            state->ended = true;
            const websocket::close_reason reason = from->reason();
            if (on_close) on_close(reason);
            co_await to->async_close(reason, kAwait);
            break;
        }
        // The connection broke without a close frame. There is no code to pass on, so the other
        // side gets an empty close and `on_close` is not called.
        if (ec) {
            state->ended = true;
            co_await to->async_close(websocket::close_reason(), kAwait);
            break;
        }
        // Set before each write, since text and binary messages may alternate and the type has to
        // survive the relay.
        to->binary(from->got_binary());
        // The next read waits for this write, so a slow receiver slows the sender down and
        // messages do not pile up here.
        auto [wec, written] = co_await to->async_write(buffer.data(), kAwait);
        // Without this the next read would append to the message just sent and forward it again.
        buffer.consume(buffer.size());
        if (state->ended) co_return;
        if (wec) {
            state->ended = true;
            co_await from->async_close(websocket::close_reason(), kAwait);
            break;
        }
    }
    // Also wakes the other pump if it is still waiting on one of these sockets.
    shut(*from);
    shut(*to);
}

struct BridgeTarget {
    Url url;
    bool secure = false;
};

std::optional<BridgeTarget> parse_bridge_target(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string scheme = to_lower_ascii(text.substr(0, colon));
    if (scheme != "ws" && scheme != "wss") return std::nullopt;
    const bool secure = scheme == "wss";
    auto url = parse_url(fmt::format("{}{}", secure ? "https" : "http", text.substr(colon)));
    if (!url) return std::nullopt;
    return BridgeTarget{std::move(*url), secure};
}

struct Declined {
    std::uint16_t status = 0;
    std::string body;
};

// With `error` clear the bridge is open. `declined` is set only along with an error, when the
// bridge answered the upgrade with an ordinary HTTP response.
struct ConnectResult {
    error_code error;
    std::optional<Declined> declined;
};

// The resolver belongs to the caller so that its Deadline can cancel a lookup in progress. The
// steps build on each other, and the first that fails ends the attempt.
template <class Bridge>
asio::awaitable<ConnectResult> connect_bridge(Bridge& ws, tcp::resolver& resolver, const BridgeTarget& target,
                                              std::vector<std::pair<std::string, std::string>> headers) {
    auto [rec, found] = co_await resolver.async_resolve(target.url.host, std::to_string(target.url.port),
                                                         tcp::resolver::numeric_service, kAwait);
    if (rec) co_return ConnectResult{rec, std::nullopt};
    auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(ws), found, kAwait);
    if (cec) co_return ConnectResult{cec, std::nullopt};
    // The plain stream has no TLS layer, so this block would not even compile for it.
    if constexpr (!std::is_same_v<Bridge, websocket::stream<tcp::socket>>) {
        if (!prepare_tls_client(ws.next_layer().native_handle(), target.url.host)) {
            // Only the fact that an error is set counts; carry_to_bridge does not look at which
            // one.
            co_return ConnectResult{asio::ssl::error::stream_truncated, std::nullopt};
        }
        auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
        if (hec) co_return ConnectResult{hec, std::nullopt};
    }
    // Has to be set before async_handshake, which applies the decorator while it builds the
    // upgrade request.
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    websocket::response_type response;
    auto [wec] = co_await ws.async_handshake(response, host_header_value(target.url), target.url.target, kAwait);
    if (wec == websocket::error::upgrade_declined) {
        std::string body = response.body();
        // An unreadable body is dropped but the status is kept, so a bare 403 can still be
        // classified by its code.
        if (!is_valid_utf8(body)) body.clear();
        co_return ConnectResult{wec, Declined{static_cast<std::uint16_t>(response.result_int()), std::move(body)}};
    }
    co_return ConnectResult{wec, std::nullopt};
}

// From the bridge connection on: connect within the limit, then pump.
template <class Bridge>
asio::awaitable<void> carry_to_bridge(std::shared_ptr<HelperWs> helper, std::shared_ptr<Bridge> bridge,
                                      BridgeTarget target, std::vector<std::pair<std::string, std::string>> headers,
                                      std::shared_ptr<RelayShared> shared) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    ConnectResult result;
    bool timed_out = false;
    {
        // Cancelling the resolver ends a lookup; closing the socket ends the later steps. The
        // resolver is captured by reference, so the Deadline must go out of scope before it.
        Deadline deadline(executor, kConnectLimit, [&resolver, bridge] {
            resolver.cancel();
            shut(*bridge);
        });
        result = co_await connect_bridge(*bridge, resolver, target, std::move(headers));
        // Read inside the block, because the Deadline is gone after it.
        timed_out = deadline.expired();
    }
    // A refusal with an answer is recorded first and then told to the helper. A 403 reaches it as
    // close code 1008, with the bridge's reason and detail as JSON.
    if (!timed_out && result.declined) {
        const BridgeClose close = parse_bridge_close(result.declined->status, result.declined->body);
        report_relay_error(*shared, close);
        co_await helper->async_close(to_close_reason(build_local_close(close)), kAwait);
        co_return;
    }
    // No answer came from the bridge, so nothing is recorded and this failure does not hold back
    // the next helper connection.
    if (timed_out || result.error) {
        co_await helper->async_close(websocket::close_reason(), kAwait);
        co_return;
    }
    limit_closing(*bridge);
    auto state = std::make_shared<PumpState>();
    // Given only to the pump that reads from the bridge. A close frame without a code says nothing
    // to classify and is skipped.
    auto record = [shared](const websocket::close_reason& reason) {
        if (reason.code == websocket::close_code::none) return;
        report_relay_error(*shared, parse_bridge_close(reason.code, std::string_view(reason.reason.data(), reason.reason.size())));
    };
    // Both directions must run at once, so one is spawned and the other awaited. Each pump holds
    // shared pointers to both streams, which keeps them alive until the later one returns.
    asio::co_spawn(executor, pump(helper, bridge, state, nullptr), asio::detached);
    co_await pump(bridge, helper, state, record);
}

// The helper's upgrade: any path, but the query must carry the relay's token.
asio::awaitable<bool> accept_relay_websocket(HelperWs& helper, const std::string& token) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    {
        Deadline deadline(co_await asio::this_coro::executor, kHandshakeLimit, [&helper] { shut(helper); });
        // The request is read by hand, below the WebSocket layer, so that the token can be checked
        // before the upgrade is accepted.
        auto [rec, size] = co_await http::async_read(helper.next_layer(), buffer, request, kAwait);
        if (rec) co_return false;
    }
    // A request that is no upgrade passes by this branch; async_accept turns it down and the
    // function returns false.
    if (websocket::is_upgrade(request) && !query_has_token(request.target(), token)) {
        http::response<http::string_body> refusal(http::status::forbidden, request.version());
        refusal.set(http::field::content_type, "text/plain");
        refusal.body() = "forbidden";
        refusal.prepare_payload();
        co_await http::async_write(helper.next_layer(), refusal, kAwait);
        shut(helper);
        co_return false;
    }
    auto [aec] = co_await helper.async_accept(request, kAwait);
    co_return !aec;
}

// Takes its arguments by value because it is spawned detached and outlives the accept loop's pass
// that started it.
asio::awaitable<void> run_relay_session(tcp::socket socket, std::string token, std::shared_ptr<const RelayParams> params,
                                        std::shared_ptr<RelayShared> shared) {
    auto helper = std::make_shared<HelperWs>(std::move(socket));
    if (!co_await accept_relay_websocket(*helper, token)) co_return;
    limit_closing(*helper);

    // Comes before any contact with the bridge: a final close or a running retry gate is answered
    // from the record, and `attempts` does not rise.
    if (auto answer = replay_answer(*shared, std::chrono::steady_clock::now())) {
        co_await helper->async_close(to_close_reason(build_local_close(*answer)), kAwait);
        co_return;
    }
    auto target = parse_bridge_target(bridge_signal_url(*params));
    if (!target) co_return;
    // Made anew for each connection, since the signature covers the current time and a one-time
    // nonce.
    auto headers = bridge_signal_headers(*params, unix_now_unsigned(), random_token());
    {
        // The connector shares this counter from outside the relay's thread. The lock is released
        // before the next co_await, so it is not held while the coroutine is suspended.
        std::lock_guard lock(shared->mutex);
        ++shared->attempts;
    }
    auto executor = co_await asio::this_coro::executor;
    if (!target->secure) {
        auto bridge = std::make_shared<websocket::stream<tcp::socket>>(executor);
        co_await carry_to_bridge(helper, bridge, std::move(*target), std::move(headers), shared);
        co_return;
    }
    auto tls = bridge_tls_config();
    if (!tls) {
        co_await helper->async_close(websocket::close_reason(), kAwait);
        co_return;
    }
    auto bridge = std::make_shared<websocket::stream<asio::ssl::stream<tcp::socket>>>(executor, **tls);
    co_await carry_to_bridge(helper, bridge, std::move(*target), std::move(headers), shared);
}

// For IPv4 the whole 127 block counts: 0x7F000001 shifted right by 24 gives 127. For IPv6 only the
// one loopback address does.
bool is_loopback(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<void> accept_relay_clients(tcp::acceptor& acceptor, std::string token,
                                           std::shared_ptr<const RelayParams> params,
                                           std::shared_ptr<RelayShared> shared, StopFlag stop) {
    auto executor = co_await asio::this_coro::executor;
    while (!stop->load()) {
        tcp::socket socket(executor);
        error_code ec;
        {
            // Cancelling makes async_accept complete with an error, which leads back to the stop
            // check.
            Deadline pass(executor, kAcceptPass, [&acceptor] {
                error_code ignored;
                acceptor.cancel(ignored);
            });
            std::tie(ec) = co_await acceptor.async_accept(socket, kAwait);
        }
        // Not only a fault: a pass that ran out without a client takes this way too.
        if (ec) continue;
        error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        // The peer may have left already, in which case its address cannot be read and it is
        // refused as well. `continue` destroys the socket and so closes it.
        if (peer_error || !is_loopback(peer)) {
            log_warn("devicelumo relay: a connect from another user was refused");
            continue;
        }
        // Detached, so a slow session does not keep the next client from being accepted.
        asio::co_spawn(executor, run_relay_session(std::move(socket), token, params, shared), asio::detached);
    }
}

void run_relay_thread(std::shared_ptr<const RelayParams> params, int listener, std::string token,
                      std::shared_ptr<RelayShared> shared, StopFlag stop, const std::stop_token& ending) {
    // Takes the descriptor at once, so that each early way out closes it.
    UniqueFd owned(listener);
    try {
        asio::io_context io(1);
        // Runs on the thread that asks for the stop, which io.stop() permits. If the stop was
        // requested earlier, it fires right here and run() returns immediately. Declared after
        // `io` so that it is unregistered before `io` is destroyed.
        const std::stop_callback on_end(ending, [&io] { io.stop(); });
        tcp::acceptor acceptor(io);
        error_code ec;
        acceptor.assign(tcp::v4(), owned.get(), ec);
        if (ec) return;
        // The acceptor owns the descriptor from here on; keeping it here too would close it twice.
        owned.release();
        // When the accept loop ends, by the flag or by an exception, the whole runtime stops.
        // Otherwise run() would go on until the last session had finished.
        asio::co_spawn(io, accept_relay_clients(acceptor, std::move(token), params, shared, stop),
                       [&io](std::exception_ptr) { io.stop(); });
        io.run();
        // Dropping the runtime closes the sessions still open, without close frames.
    } catch (const std::exception&) {
        // A runtime that cannot be built ends the relay; the connector times out.
    }
}

}  // namespace

// The last handle must not be dropped on the relay's own thread, since a thread cannot join
// itself.
class RelayThread {
public:
    explicit RelayThread(std::jthread thread) : thread_(std::move(thread)) {}
    RelayThread(const RelayThread&) = delete;
    RelayThread& operator=(const RelayThread&) = delete;
    ~RelayThread() { stop(); }

    // May be called repeatedly and from several threads: the mutex makes a second caller wait for
    // the join, after which joinable() is false.
    void stop() {
        std::lock_guard lock(mutex_);
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::jthread thread_;
};

Result<RelayHandle> start_relay(RelayParams params) {
    auto listener = vip::probe_free_local_port();
    if (!listener) return std::unexpected(listener.error());
    ::fcntl(listener->fd.get(), F_SETFL, ::fcntl(listener->fd.get(), F_GETFL) | O_NONBLOCK);
    RelayHandle handle{random_token(), std::make_shared<RelayShared>(), std::make_shared<std::atomic<bool>>(false),
                       listener->port, nullptr};
    // Built before `params` is moved from in the next statement.
    const std::string name = fmt::format("devicelumo-relay-{}", params.deviceid);
    auto shared_params = std::make_shared<const RelayParams>(std::move(params));
    // Keeps the listener owned until the thread releases it; if the thread does not start, the
    // last pointer to go closes it.
    auto fd = std::make_shared<UniqueFd>(std::move(listener->fd));
    auto thread = spawn_named_thread(name, [shared_params, fd, token = handle.token, shared = handle.shared,
                                            stop = handle.stop](std::stop_token ending) mutable {
        run_relay_thread(shared_params, fd->release(), std::move(token), shared, stop, ending);
    });
    if (!thread) return std::unexpected(thread.error());
    handle.thread = std::make_shared<RelayThread>(std::move(*thread));
    return handle;
}

// The stop request ends the runtime at once, without waiting for the accept pass to run out.
// Members that are not set are skipped, and a second call does nothing more.
void stop_relay(const RelayHandle& relay) {
    if (relay.stop) relay.stop->store(true);
    if (relay.thread) relay.thread->stop();
}

}  // namespace telvoro::devicelumo
