/*
 * Sends one HTTP/1.1 request over a connection of its own, plain or TLS, and turns the reply into
 * a parsed answer or an error text. The sending functions meet in send_http_request, which checks
 * the request, renders it to bytes and hands both to an Exchange; that object resolves, connects,
 * writes and feeds what it reads to an AnswerReader until an answer is complete. One deadline
 * covers the whole exchange, and whichever of result, deadline or cancel comes first settles it.
 * The blocking calls run the same exchange by turning an io_context until the result is there. At
 * the end, an outcome can be translated into the refusal the bridge acts on.
 */
#include "service/http_client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "base/await.h"
#include "base/text.h"
#include "core/options.h"
#include "service/url.h"

namespace telvoro {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;


// An unsigned decimal number that fits `max`; none for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    // The bound is tested before the multiplication, so `value` can't wrap even when `max` is the
    // largest 64-bit number. With max 999, "999" passes at its last digit because 99 > (999 - 9) /
    // 10 = 99 is false; a fourth digit 0 is refused because 999 > 99.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible text, blanks, tabs and bytes above ASCII; no other control characters.
bool is_field_text(std::string_view text) {
    return std::ranges::all_of(text, [](char ch) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative
        // and fail the 0x20 test.
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

}  // namespace

// ---- reading an answer ----

Result<std::optional<HttpAnswer>> AnswerReader::feed(std::string_view bytes) {
    // Bytes pile up in one buffer that is never trimmed, and progress is kept as offsets into it,
    // since an append may move the storage and leave views dangling.
    buffer_.append(bytes);
    auto answer = advance();
    if (!answer || *answer) return answer;
    // Tested only when the answer is still incomplete, so a piece that completes it is accepted
    // whatever the total. This is what bounds a head that never ends.
    if (buffer_.size() > kMaxAnswerBytes) return fail("answer too large");
    return std::optional<HttpAnswer>{};
}

// To be called when the peer has closed the connection. The end of the stream completes a body
// only when neither chunks nor a length framed it; under those two framings it means data is
// missing.
Result<HttpAnswer> AnswerReader::finish() {
    auto answer = advance();
    if (!answer) return std::unexpected(answer.error());
    if (*answer) return std::move(**answer);
    if (!head_done_) return fail("connection closed before an answer");
    if (framing_ != Framing::until_end) return fail("answer cut short");
    return answer_with(buffer_.substr(body_start_));
}

// Safe to repeat after every piece: each call resumes from the stored offsets, so a finished head
// or chunk isn't parsed twice. An empty optional means that more bytes are needed.
Result<std::optional<HttpAnswer>> AnswerReader::advance() {
    if (!head_done_) {
        auto done = read_head();
        if (!done) return std::unexpected(done.error());
        if (!*done) return std::optional<HttpAnswer>{};
    }
    switch (framing_) {
        case Framing::chunked: {
            auto done = read_chunks();
            if (!done) return std::unexpected(done.error());
            if (!*done) return std::optional<HttpAnswer>{};
            return answer_with(chunked_body_);
        }
        case Framing::length:
            // Can't underflow, because body_start_ is at most the buffer's size once the head is
            // done. Bytes beyond the stated length are left out of the body.
            if (buffer_.size() - body_start_ < length_) return std::optional<HttpAnswer>{};
            return answer_with(buffer_.substr(body_start_, length_));
        case Framing::until_end: break;
    }
    return std::optional<HttpAnswer>{};
}

// True once the head is complete; reads each line as soon as it has arrived.
Result<bool> AnswerReader::read_head() {
    for (;;) {
        auto end = buffer_.find('\n', line_start_);
        if (end == std::string::npos) {
            // Refuse a wrong start without waiting for the line to end.
            std::string_view partial = std::string_view(buffer_).substr(line_start_);
            constexpr std::string_view prefix = "HTTP/1.";
            // Compares only as much as has arrived: "HT" agrees with the prefix so far and waits,
            // while "SS" fails at once.
            auto n = std::min(partial.size(), prefix.size());
            if (!status_read_ && partial.substr(0, n) != prefix.substr(0, n)) {
                return fail("malformed answer");
            }
            return false;
        }
        std::string_view line = std::string_view(buffer_).substr(line_start_, end - line_start_);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line_start_ = end + 1;
        // An empty line ends the head only after a status line. One that comes first goes on to
        // read_head_line and is refused as malformed.
        if (line.empty() && status_read_) break;
        if (auto read = read_head_line(line); !read) return std::unexpected(read.error());
    }
    head_done_ = true;
    body_start_ = line_start_;
    // Chunked framing is looked at first, so a Content-Length sent along with it has no effect.
    if (transfer_encoding_ && to_lower_ascii(*transfer_encoding_).find("chunked") != std::string::npos) {
        framing_ = Framing::chunked;
        chunk_pos_ = body_start_;
    } else if (auto length = content_length_
                                 ? parse_decimal(trim(*content_length_),
                                                 std::numeric_limits<std::uint64_t>::max())
                                 : std::nullopt) {
        // Refused on the announced length alone, before waiting for any of the body.
        if (*length > kMaxBodyBytes) return fail("answer too large");
        framing_ = Framing::length;
        length_ = *length;
    }
    return true;
}

// Takes one line without its line ending. The first must be the status line and each later one a
// field; of the fields only three are kept, and a repeated one keeps its last value.
Status AnswerReader::read_head_line(std::string_view line) {
    if (!status_read_) {
        // "HTTP/1.x 200" with an optional reason phrase.
        bool ok = line.size() >= 12 && line.starts_with("HTTP/1.") && line[7] >= '0' && line[7] <= '9' &&
                  line[8] == ' ' && std::all_of(line.begin() + 9, line.begin() + 12,
                                                [](char c) { return c >= '0' && c <= '9'; }) &&
                  (line.size() == 12 || line[12] == ' ') && is_field_text(line.substr(12));
        if (!ok) return fail("malformed answer");
        // The dereference can't fail: the three characters were just checked to be digits, so the
        // value is at most 999.
        status_ = static_cast<std::uint16_t>(*parse_decimal(line.substr(9, 3), 999));
        status_read_ = true;
        return {};
    }
    auto colon = line.find(':');
    // Allows 64 fields, counting those that are not kept. A colon at position 0 means an empty
    // name, which the token check alone would let through because it holds for an empty range.
    if (++fields_ > 64 || colon == 0 || colon == std::string_view::npos ||
        !std::ranges::all_of(line.substr(0, colon), is_token_char) || !is_field_text(line.substr(colon + 1))) {
        return fail("malformed answer");
    }
    std::string name = to_lower_ascii(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "content-length") content_length_ = std::move(value);
    else if (name == "transfer-encoding") transfer_encoding_ = std::move(value);
    else if (name == "retry-after") retry_after_ = std::move(value);
    return {};
}

// True once the last chunk has been read.
Result<bool> AnswerReader::read_chunks() {
    // chunk_pos_ stays at a chunk's size line until its data and the two bytes after it are all
    // there, so an incomplete chunk is simply read again from its size line on the next call.
    for (;;) {
        auto end = buffer_.find("\r\n", chunk_pos_);
        if (end == std::string::npos) return false;
        std::string_view size_line = std::string_view(buffer_).substr(chunk_pos_, end - chunk_pos_);
        // Whatever follows a semicolon is a chunk extension and is dropped; without one, find
        // gives npos and the whole line is kept.
        size_line = trim(size_line.substr(0, size_line.find(';')));
        // Eight hex digits give at most 0xFFFFFFFF, which fits unsigned long even where that has
        // 32 bits, so stoul below can't throw.
        if (size_line.empty() || size_line.size() > 8 ||
            !std::ranges::all_of(size_line, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            return fail("malformed chunk");
        }
        std::size_t size = std::stoul(std::string(size_line), nullptr, 16);
        if (size == 0) return true;  // trailer fields are not read
        // Decided from the size line, before the data arrives. Testing `size` by itself first also
        // bounds the sum in the second test.
        if (size > kMaxBodyBytes || chunked_body_.size() + size > kMaxBodyBytes) {
            return fail("answer too large");
        }
        std::size_t data = end + 2;
        if (buffer_.size() < data + size + 2) return false;
        chunked_body_.append(buffer_, data, size);
        // For "5\r\nhello\r\n" starting at offset 0, `end` is 1, `data` is 3 and the next size
        // line starts at 3 + 5 + 2 = 10.
        chunk_pos_ = data + size + 2;  // the two bytes after the data are not checked
    }
}

HttpAnswer AnswerReader::answer_with(std::string body) const {
    HttpAnswer answer{.status = status_, .body = std::move(body), .retry_after = std::nullopt};
    if (retry_after_) {
        // Only a number of seconds is understood. The date form of Retry-After, or a number beyond
        // 32 bits, leaves the hint empty without failing the answer.
        if (auto seconds = parse_decimal(trim(*retry_after_), std::numeric_limits<std::uint32_t>::max())) {
            answer.retry_after = static_cast<std::uint32_t>(*seconds);
        }
    }
    return answer;
}

// ---- one exchange on the wire ----

namespace {

// The short description of an error's kind.
std::string kind_words(const error_code& ec) {
    // In these two categories the value is an operating system error number, which is what
    // io_error_words takes. The other categories number their errors differently and need the
    // cases below.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return std::string(io_error_words(ec.value()));
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected end of file";
    // A name that resolves to no address is invalid input.
    if (ec == asio::error::host_not_found) return std::string(io_error_words(EINVAL));
    if (ec.category() == asio::error::get_ssl_category()) {
        // May be null when OpenSSL has no text for the code; the general wording at the end then
        // applies.
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        if (reason != nullptr) return reason;
    }
    return std::string(io_error_words(0));
}

// Asks for the certificate check's own result first, because it names the cause (an expired
// certificate, say) where the handshake error reports only that verification failed.
std::string tls_failure(const error_code& ec, SSL* ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    return kind_words(ec);
}

// Renders the whole request, body included, so that one write sends it. "Connection: close" asks
// the server to end the connection after its answer, which fits one exchange per connection and
// lets a body without a stated length end with the stream. The caller's headers are added after
// the fixed ones and don't replace them.
std::string request_bytes(std::string_view method, const Url& url, const HttpRequest& request) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, url.target);
    out += fmt::format("Host: {}\r\n", host_header_value(url));
    if (request.body) out += "Content-Type: application/json\r\n";
    out += "Accept: application/json\r\n";
    out += fmt::format("User-Agent: telvoro-agent/{}\r\n", kAgentVersion);
    out += "Connection: close\r\n";
    if (request.body) out += fmt::format("Content-Length: {}\r\n", request.body->size());
    for (const auto& [name, value] : request.headers) out += fmt::format("{}: {}\r\n", name, value);
    out += "\r\n";
    if (request.body) out += *request.body;
    return out;
}

// One request from connecting to callback. It must be owned by a shared_ptr, since the pending
// timer wait and the coroutine each hold a reference and so keep it alive without the caller. The
// callback runs at most once: `finished_` is set by finish() or cancel(), and whatever arrives
// later is ignored.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(asio::io_context& io, HttpCallback done)
        : io_(io), resolver_(io), socket_(io), timer_(io), done_(std::move(done)) {}

    void start(Url url, std::string bytes, TlsConfig tls, std::chrono::milliseconds timeout) {
        url_ = std::move(url);
        bytes_ = std::move(bytes);
        tls_ = std::move(tls);
        timer_.expires_after(timeout);
        // A wait cancelled by close() arrives here with an error and is ignored. One that had
        // already expired can't be cancelled any more, which is why on_deadline() checks
        // `finished_` again.
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->on_deadline();
        });
        asio::co_spawn(io_, run(shared_from_this()), asio::detached);
    }

    // Refuses the request without touching the network; the callback still
    // runs from the runtime, never inside the caller's call.
    void refuse(Error error) {
        asio::post(io_, [self = shared_from_this(), error = std::move(error)]() mutable {
            self->finish(std::unexpected(std::move(error)));
        });
    }

    // Drops the callback before closing, so the errors that closing causes in pending operations
    // reach finish() and stop there. The caller hears nothing more.
    void cancel() {
        done_ = nullptr;
        finished_ = true;
        close();
    }

private:
    // Static, with the owner passed by value, so that the coroutine's frame holds a reference for
    // as long as it is suspended; a member coroutine would keep only a bare `this`.
    static asio::awaitable<void> run(std::shared_ptr<Exchange> self) {
        auto result = co_await self->exchange();
        self->finish(std::move(result));
    }

    asio::awaitable<Result<HttpAnswer>> exchange() {
        std::vector<tcp::endpoint> endpoints;
        error_code ec;
        // An address literal is used directly and skips the resolver; a parse error here only
        // means that the host is a name.
        auto address = asio::ip::make_address(url_.host, ec);
        if (!ec) {
            endpoints.emplace_back(address, url_.port);
        } else {
            auto [rec, found] = co_await resolver_.async_resolve(
                url_.host, std::to_string(url_.port), tcp::resolver::numeric_service, kAwait);
            if (rec) co_return fail("connect: " + kind_words(rec));
            for (const auto& entry : found) endpoints.push_back(entry.endpoint());
            if (endpoints.empty()) co_return fail("connect: " + std::string(io_error_words(EINVAL)));
        }
        // Tries the endpoints in order until one connects, so a name with several addresses fails
        // only when all of them do.
        auto [cec, endpoint] = co_await asio::async_connect(socket_, endpoints, kAwait);
        if (cec) co_return fail("connect: " + kind_words(cec));
        if (!url_.https()) co_return co_await talk(socket_);

        try {
            // From here the stream owns the connection and socket_ is only a moved-from shell. The
            // constructor reports failure by throwing, which is turned into an ordinary error
            // result here.
            tls_stream_.emplace(std::move(socket_), *tls_);
        } catch (const std::exception& e) {
            co_return fail(fmt::format("tls: {}", e.what()));
        }
        if (auto ready = prepare_tls_client(tls_stream_->native_handle(), url_.host); !ready) {
            co_return std::unexpected(ready.error());
        }
        auto [hec] = co_await tls_stream_->async_handshake(asio::ssl::stream_base::client, kAwait);
        if (hec) co_return fail("tls: " + tls_failure(hec, tls_stream_->native_handle()));
        co_return co_await talk(*tls_stream_);
    }

    // Shared by the plain socket and the TLS stream: writes the request, then reads until the
    // reader has a whole answer, without waiting for the server to close.
    template <class Stream>
    asio::awaitable<Result<HttpAnswer>> talk(Stream& stream) {
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(bytes_), kAwait);
        if (wec) co_return fail("write: " + kind_words(wec));
        if (written != bytes_.size()) co_return fail("write: " + std::string(io_error_words(0)));
        AnswerReader reader;
        std::array<char, 8192> piece{};
        for (;;) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(piece), kAwait);
            // Bytes are used before the error is looked at, since a read may deliver both. When
            // the stream ends, the reader decides from the framing whether what it has is an
            // answer.
            if (n > 0) {
                auto answer = reader.feed(std::string_view(piece.data(), n));
                if (!answer) co_return std::unexpected(answer.error());
                if (*answer) co_return std::move(**answer);
            }
            if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) co_return reader.finish();
            if (rec) co_return fail("read: " + kind_words(rec));
        }
    }

    // The request is advanced before the deadline is looked at: a completion
    // already queued in this turn runs before the posted timeout does.
    void on_deadline() {
        if (finished_) return;
        // Closing makes the pending operation fail with an abort error; the flag lets finish()
        // report that as "timeout". The posted call settles the matter if the coroutine hasn't
        // done so by then.
        timed_out_ = true;
        close();
        asio::post(io_, [self = shared_from_this()] { self->finish(fail("timeout")); });
    }

    void finish(Result<HttpAnswer> result) {
        if (finished_) return;
        finished_ = true;
        // Only failures are renamed, so an answer that was completed before the posted timeout ran
        // is still delivered.
        if (!result && timed_out_) result = fail("timeout");
        close();
        // The callback is moved out before it runs, so a cancel() made from inside it can't
        // destroy the function being executed.
        if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
    }

    void close() {
        error_code ignored;
        timer_.cancel();
        resolver_.cancel();
        // Before the TLS stream exists socket_ holds the connection, afterwards the stream's
        // lowest layer does, so both are closed. Errors are ignored because either may already be
        // closed.
        socket_.close(ignored);
        if (tls_stream_) tls_stream_->lowest_layer().close(ignored);
    }

    // Held by reference, so the context must outlive the exchange.
    asio::io_context& io_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    std::optional<asio::ssl::stream<tcp::socket>> tls_stream_;
    asio::steady_timer timer_;
    HttpCallback done_;
    Url url_;
    // A member because the asynchronous write reads from it until it completes.
    std::string bytes_;
    // Empty for plain http; exchange() dereferences it only on the https path.
    TlsConfig tls_;
    bool finished_ = false;
    bool timed_out_ = false;
};

// Everything that can be refused before a connection is opened.
Result<std::pair<Url, TlsConfig>> prepare(const HttpRequest& request, TlsConfig tls) {
    auto url = parse_url(request.url);
    if (!url) return std::unexpected(url.error());
    for (const auto& header : request.headers) {
        // Values come from data: a line break would smuggle in further fields.
        if (!is_field_text(header.second)) return fail("header value with a line break");
    }
    // Plain http drops any TLS configuration the caller passed. The checks below concern only
    // https, where the host is also the name given to the TLS setup.
    if (!url->https()) return std::pair{std::move(*url), TlsConfig{}};
    if (!is_ip_literal(url->host) && !is_valid_dns_name(url->host)) return fail("invalid server name");
    // The shared configuration is fetched only when the caller brought none, so its failure can't
    // affect a request with its own.
    if (!tls) {
        auto shared = bridge_tls_config();
        if (!shared) return fail(fmt::format("tls: {}", shared.error().message));
        tls = *shared;
    }
    return std::pair{std::move(*url), std::move(tls)};
}

// Blocks the calling thread and runs handlers of `io` on it until the result is in, including
// handlers that have nothing to do with this request.
Result<HttpAnswer> run_to_completion(asio::io_context& io, std::string_view method, const HttpRequest& request,
                                     TlsConfig tls, const std::stop_token& stop = {}) {
    std::optional<Result<HttpAnswer>> out;
    auto call = send_http_request(
        io, method, request,
        [&out](Result<HttpAnswer> result) {
            if (!out) out = std::move(result);
        },
        std::move(tls));
    // The stop is handled on `io` itself, as the exchange is.
    std::stop_callback on_stop(stop, [&io, &call, &out] {
        // A stop may be requested from another thread, so the work is posted; the post also wakes
        // a run_one() that is waiting. If a result is already there it is kept, otherwise the
        // caller gets ECANCELED, as cancel() itself reports nothing.
        asio::post(io, [&call, &out] {
            if (out) return;
            call.cancel();
            out = std::unexpected(Error::from_errno(ECANCELED));
        });
    });
    while (!out) {
        // A context that has run out of work, perhaps before this call, stays stopped, and
        // run_one() would then return at once without running anything. The restart keeps this
        // loop from spinning.
        if (io.stopped()) io.restart();
        io.run_one();
    }
    return std::move(*out);
}

}  // namespace

HttpCall send_http_request(asio::io_context& io, std::string_view method, const HttpRequest& request,
                           HttpCallback done, TlsConfig tls) {
    // Created even for a request that will be refused, so the caller learns of every failure in
    // one way, through the callback.
    auto exchange = std::make_shared<Exchange>(io, std::move(done));
    auto prepared = prepare(request, std::move(tls));
    if (!prepared) {
        exchange->refuse(prepared.error());
    } else {
        auto& [url, config] = *prepared;
        // Rendered before the next line moves `url` away.
        std::string bytes = request_bytes(method, url, request);
        exchange->start(std::move(url), std::move(bytes), std::move(config), request.timeout);
    }
    // The handle holds only a weak reference: it doesn't prolong the exchange, and cancelling
    // after the end does nothing.
    return HttpCall([weak = std::weak_ptr<Exchange>(exchange)] {
        if (auto alive = weak.lock()) alive->cancel();
    });
}

HttpCall request_with_timeout(asio::io_context& io, const HttpRequest& request, HttpCallback done, TlsConfig tls) {
    return send_http_request(io, "POST", request, std::move(done), std::move(tls));
}

Result<HttpAnswer> block_on_bridge_request(asio::io_context& io, const HttpRequest& request, TlsConfig tls,
                                           const std::stop_token& stop) {
    return run_to_completion(io, "POST", request, std::move(tls), stop);
}

Result<HttpAnswer> http_get_blocking(std::chrono::milliseconds timeout, const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     TlsConfig tls) {
    // A private context, so no other handlers run during the call. No stop token is passed either,
    // which leaves the timeout as the limit on the wait.
    asio::io_context io(1);
    HttpRequest request{.url = url, .headers = headers, .body = std::nullopt, .timeout = timeout};
    return run_to_completion(io, "GET", request, std::move(tls));
}

// A failure of any kind, a timeout or a malformed answer included, counts as the network being
// down and carries no retry hint. Otherwise the status goes to the classifier with whatever
// details the body yields.
BridgeRefusal refusal_of_answer(const Result<HttpAnswer>& result) {
    if (!result) return {BridgeRefusal::Transient{TransientCause::NetworkDown, std::nullopt}};
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    std::optional<std::uint32_t> hint;
    // With exceptions turned off, text that isn't JSON gives a discarded value, which is not an
    // object, so such an answer is judged by its status and header alone.
    auto body = nlohmann::json::parse(result->body, nullptr, false);
    if (body.is_object()) {
        auto member = [&body](const char* key) { return body.contains(key) ? &body[key] : nullptr; };
        // A member of the wrong type or out of range is treated as absent: 65535 is taken, while
        // 65536, -1 and "12" are not.
        if (auto* c = member("code"); c && c->is_number_unsigned() && c->get<std::uint64_t>() < 65536) {
            code = static_cast<std::uint16_t>(c->get<std::uint64_t>());
        }
        if (auto* r = member("reason"); r && r->is_string()) reason = r->get<std::string>();
        if (auto* h = member("retry_after"); h && h->is_number_unsigned() && h->get<std::uint64_t>() < (1ULL << 32)) {
            hint = static_cast<std::uint32_t>(h->get<std::uint64_t>());
        }
    }
    // The body's hint wins over the header's: retry_after 5 in the body with Retry-After: 30 gives
    // 5.
    if (!hint) hint = result->retry_after;
    return classify_bridge_refusal(result->status, code, reason, hint);
}

}  // namespace telvoro
