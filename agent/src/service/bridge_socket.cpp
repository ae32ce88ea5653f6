/*
 * Opens the deviceControl WebSocket and wraps it as a ControlSocket, over plain TCP or TLS from
 * one template. After the URL and headers are checked, lookup, TCP connect, TLS handshake and
 * upgrade run as one coroutine raced against a deadline and a stop. The attempt object is shared,
 * so steps that lose the race can be cut off and still find their objects alive. The outcome is an
 * open socket, a stop or a refusal. An open socket allows one read at a time, since its reads
 * share one buffer.
 */
#include "service/bridge_socket.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/await.h"
#include "base/clock_timer.h"
#include "base/text.h"
#include "core/config.h"
#include "core/log.h"
#include "core/options.h"
#include "service/refusal.h"
#include "service/url.h"

namespace telvoro {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Frames above the decoding limit are read and dropped; only beyond this does
// the socket give up (and the session with it).
constexpr std::size_t kMaxReadMessage = 16 * 1024 * 1024;
// How long a closing handshake may take before the connection is cut.
constexpr auto kCloseLimit = 5s;

BridgeRefusal network_down() {
    return {BridgeRefusal::Transient{TransientCause::NetworkDown, std::nullopt}};
}

template <class Next>
class BeastSocket final : public ControlSocket, public std::enable_shared_from_this<BeastSocket<Next>> {
public:
    template <class... Args>
    explicit BeastSocket(const Clock& clock, Args&&... args) : clock_(clock), ws_(std::forward<Args>(args)...) {
        // Capturing the bare `this` holds because the stream that keeps the callback is a member
        // of this object.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) close_seen_ = true;
            if (seen_) seen_();
        });
    }

    websocket::stream<Next>& ws() { return ws_; }

    void read(std::function<void(SocketRead)> done) override {
        // The handler keeps a reference to the socket, so the stream and buffer stay alive until
        // the read completes, even if the session has let go of them.
        ws_.async_read(buffer_, [self = this->shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
            done(self->finish_read(ec));
        });
    }

    asio::awaitable<error_code> write_text(std::string text) override {
        // asio::buffer only points at `text`, which as a parameter lives in this coroutine's frame
        // until the write ends; `self` does the same for the socket.
        auto self = this->shared_from_this();
        auto [ec, written] = co_await ws_.async_write(asio::buffer(text), kAwait);
        co_return ec;
    }

    asio::awaitable<void> close_normally() override {
        auto self = this->shared_from_this();
        ClockTimer limit(ws_.get_executor(), clock_);
        limit.expires_after(kCloseLimit);
        // If the peer never answers the close, shut_down() cuts the connection after kCloseLimit
        // and async_close ends with an error. The timer holds the socket weakly, so waiting does
        // not prolong its life.
        limit.async_wait([weak = this->weak_from_this()](error_code ec) {
            if (auto alive = weak.lock(); alive && !ec) alive->shut_down();
        });
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal), kAwait);
        limit.cancel();
        shut_down();
    }

    // Acts on the TCP socket below any TLS layer, which makes pending operations end with an
    // error. It can be called again, because errors such as that of an already closed socket are
    // ignored.
    void shut_down() override {
        error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void on_control_frame(std::function<void()> seen) override { seen_ = std::move(seen); }

private:
    SocketRead finish_read(const error_code& ec) {
        SocketRead read;
        // A close frame counts as such even when tearing the connection down
        // afterwards failed (a peer that resets instead of closing).
        if (ec == websocket::error::closed || (ec && close_seen_)) {
            const auto& reason = ws_.reason();
            read.kind = SocketRead::Kind::Close;
            // A close frame without a code leaves close_code empty, and the session then
            // classifies it as 1006.
            if (reason.code != websocket::close_code::none) read.close_code = reason.code;
            read.close_reason.assign(reason.reason.data(), reason.reason.size());
        } else if (ec) {
            read.kind = SocketRead::Kind::Error;
            read.error = ec;
        } else {
            read.kind = ws_.got_text() ? SocketRead::Kind::Text : SocketRead::Kind::Binary;
            read.text = beast::buffers_to_string(buffer_.data());
        }
        // Emptied after failures too; otherwise the next message would be appended to this one.
        buffer_.consume(buffer_.size());
        return read;
    }

    const Clock& clock_;
    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    std::function<void()> seen_;
    bool close_seen_ = false;
};

struct WsTarget {
    Url url;
    bool secure = false;
};

// ws:// and wss:// in any letter case, read with the HTTP client's URL rules.
std::optional<WsTarget> parse_ws_target(std::string_view text) {
    auto colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme = to_lower_ascii(text.substr(0, colon));
    if (scheme != "ws" && scheme != "wss") return std::nullopt;
    bool secure = scheme == "wss";
    auto url = parse_url(fmt::format("{}{}", secure ? "https" : "http", text.substr(colon)));
    if (!url) return std::nullopt;
    return WsTarget{std::move(*url), secure};
}

bool has_line_break(std::string_view value) {
    return value.find_first_of("\r\n") != std::string_view::npos;
}

struct Declined {
    unsigned status = 0;
    std::string body;
    std::optional<std::uint32_t> retry_after;
};

// How the steps of a connect ended: open, refused with an HTTP answer, or failed.
struct AttemptResult {
    // A refused upgrade sets both fields, so `declined` has to be looked at first.
    error_code error;
    std::optional<Declined> declined;
};

std::optional<std::uint32_t> retry_after_seconds(std::string_view value) {
    value = trim(value);
    auto seconds = parse_u64_saturating(value);
    // Values above 4294967295 give none instead of wrapping in the cast; 120 gives 120.
    if (!seconds || *seconds > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*seconds);
}

template <class Next>
struct Attempt {
    // Members are initialised in declaration order, so the resolver takes the executor from `s`
    // before the socket member moves it away. Swapping the two fields would dereference a null
    // pointer.
    explicit Attempt(std::shared_ptr<BeastSocket<Next>> s)
        : resolver(s->ws().get_executor()), socket(std::move(s)) {}
    tcp::resolver resolver;
    std::shared_ptr<BeastSocket<Next>> socket;
};

template <class Next>
asio::awaitable<AttemptResult> connect_steps(std::shared_ptr<Attempt<Next>> attempt, WsTarget target,
                                             UpgradeHeaders headers) {
    auto& ws = attempt->socket->ws();
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    // A literal IP address needs no lookup and becomes the single endpoint.
    auto address = asio::ip::make_address(target.url.host, ec);
    if (!ec) {
        endpoints.emplace_back(address, target.url.port);
    } else {
        auto [rec, found] = co_await attempt->resolver.async_resolve(
            target.url.host, std::to_string(target.url.port), tcp::resolver::numeric_service, kAwait);
        if (rec) co_return AttemptResult{rec, std::nullopt};
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) co_return AttemptResult{asio::error::host_not_found, std::nullopt};
    }
    auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, kAwait);
    if (cec) co_return AttemptResult{cec, std::nullopt};

    if constexpr (!std::is_same_v<Next, tcp::socket>) {
        // The TLS setup for this host has to be on the handle before the handshake starts. Its
        // failure is reported as stream_truncated, which describe_ws_error() words as `tls`.
        if (!prepare_tls_client(ws.next_layer().native_handle(), target.url.host)) {
            co_return AttemptResult{asio::ssl::error::stream_truncated, std::nullopt};
        }
        auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
        if (hec) co_return AttemptResult{hec, std::nullopt};
    }

    // The decorator edits the upgrade request, so it must be installed before async_handshake.
    // `set` replaces an existing field while `insert` adds one, so repeated names in `headers` are
    // all sent.
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        req.set(http::field::user_agent, fmt::format("telvoro-agent/{}", kAgentVersion));
        for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    ws.read_message_max(kMaxReadMessage);
    websocket::response_type response;
    auto [wec] = co_await ws.async_handshake(response, host_header_value(target.url), target.url.target, kAwait);
    // The server gave an ordinary HTTP answer instead of switching protocols; its status, body and
    // retry hint are kept for run_attempt() to classify.
    if (wec == websocket::error::upgrade_declined) {
        co_return AttemptResult{wec, Declined{response.result_int(), response.body(),
                                              retry_after_seconds(response[http::field::retry_after])}};
    }
    if (wec) co_return AttemptResult{wec, std::nullopt};
    ws.text(true);
    // Bounds the closing handshake; the session keeps its own time otherwise.
    ws.set_option(websocket::stream_base::timeout{kCloseLimit, websocket::stream_base::none(), false});
    co_return AttemptResult{};
}

template <class Next>
asio::awaitable<ConnectOutcome> run_attempt(BridgeRuntime& runtime, const WatchReader<ConnectionView>& view,
                                            std::shared_ptr<BeastSocket<Next>> socket, WsTarget target,
                                            UpgradeHeaders headers) {
    auto attempt = std::make_shared<Attempt<Next>>(socket);
    // One deadline covers all steps together: with a connect_timeout of 15 s, a lookup of 10 s
    // leaves 5 s for TCP, TLS and the upgrade.
    const MonoTime deadline = runtime.clock.now() + runtime.settings.timings.connect_timeout;
    std::function<void()> abandon = [attempt] {  // named: see run_blocking
        // Cancelling the lookup and closing the socket between them end whichever network step is
        // waiting.
        attempt->resolver.cancel();
        attempt->socket->shut_down();
    };
    auto [end, result] = co_await race_with_stop<AttemptResult>(
        runtime, view, connect_steps(attempt, std::move(target), std::move(headers)), deadline, std::move(abandon));
    // `result` is empty unless the race ended as Done, so the other two ends must return before it
    // is dereferenced.
    if (end == RaceEnd::Stopped) co_return ConnectStopped{};
    if (end == RaceEnd::Timeout) co_return network_down();
    if (result->declined) {
        const auto& declined = *result->declined;
        log_warn("deviceControl upgrade refused: HTTP {}", declined.status);
        HttpAnswer answer{static_cast<std::uint16_t>(declined.status), declined.body, declined.retry_after};
        co_return refusal_of_answer(Result<HttpAnswer>(std::move(answer)));
    }
    if (result->error) {
        log_warn("deviceControl not reached: {}", describe_ws_error(result->error));
        co_return network_down();
    }
    co_return std::shared_ptr<ControlSocket>(std::move(socket));
}

}  // namespace

std::string describe_ws_error(const error_code& error) {
    const auto& category = error.category();
    // System errors such as a refused connection are worded here; Asio's end-of-file and lookup
    // errors belong to other categories and need the tests below.
    if (category == boost::system::system_category() || category == boost::system::generic_category()) {
        return fmt::format("io {}", io_error_words(error.value()));
    }
    if (error == asio::error::eof) return "io unexpected end of file";
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
        error == asio::error::no_data) {
        // Lookup errors carry resolver codes, not errno values, so they all get the words of one
        // fixed errno.
        return fmt::format("io {}", io_error_words(EINVAL));
    }
    if (category == asio::error::get_ssl_category() || error == asio::ssl::error::stream_truncated) return "tls";
    const std::string message = error.message();
    return std::string(truncate_utf8(message, 120));
}

asio::awaitable<ConnectOutcome> open_control_socket(BridgeRuntime& runtime, const WatchReader<ConnectionView>& view,
                                                    const std::string& url, UpgradeHeaders headers) {
    auto target = parse_ws_target(url);
    const char* insecure = std::getenv(std::string(kAllowInsecureUrlsEnv).c_str());
    if (!target || (!target->secure && !insecure_urls_allowed(insecure ? std::optional<std::string_view>(insecure)
                                                                       : std::nullopt))) {
        log_warn("deviceControl not reached: url");
        co_return network_down();
    }
    for (const auto& header : headers) {
        // Values come from the service; a line break would forge further fields.
        if (has_line_break(header.second)) co_return network_down();
    }
    if (!target->secure) {
        auto socket = std::make_shared<BeastSocket<tcp::socket>>(runtime.clock, runtime.io);
        co_return co_await run_attempt(runtime, view, std::move(socket), std::move(*target), std::move(headers));
    }
    // A configuration in the settings wins; otherwise the shared one is used, and without either
    // no connection is tried.
    TlsConfig tls = runtime.settings.tls;
    if (!tls) {
        auto shared = bridge_tls_config();
        if (!shared) {
            log_warn("deviceControl not reached: tls");
            co_return network_down();
        }
        tls = *shared;
    }
    auto socket = std::make_shared<BeastSocket<asio::ssl::stream<tcp::socket>>>(runtime.clock, runtime.io, *tls);
    co_return co_await run_attempt(runtime, view, std::move(socket), std::move(*target), std::move(headers));
}

}  // namespace telvoro
