#pragma once
// The agent's own small HTTP/1.1 client over TCP and TLS: one request per
// connection ("Connection: close"), one answer held whole in memory, and one
// deadline over resolution, connect, handshake, write and read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/refusal.h"
#include "service/tls.h"

namespace boost::asio {
class io_context;
}

namespace telvoro {

struct HttpRequest {
    std::string url{};
    // Names are the program's own texts; values may come from data and are
    // refused when they hold a line break.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> body{};  // JSON when present
    std::chrono::milliseconds timeout{20'000};
};

struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body{};                         // the raw body bytes
    std::optional<std::uint32_t> retry_after{};  // seconds, from Retry-After
};

// Limits of one answer.
inline constexpr std::size_t kMaxAnswerBytes = 1'114'112;  // received in all
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;

// Reads one answer from the bytes as they arrive. Errors: "malformed answer",
// "malformed chunk", "answer too large", and at the end of the stream
// "connection closed before an answer" or "answer cut short".
class AnswerReader {
public:
    // Adds received bytes; the answer once it is complete, none while more is needed.
    Result<std::optional<HttpAnswer>> feed(std::string_view bytes);
    // The peer ended the stream.
    Result<HttpAnswer> finish();

private:
    enum class Framing { until_end, length, chunked };

    Result<bool> read_head();
    Status read_head_line(std::string_view line);
    Result<bool> read_chunks();
    Result<std::optional<HttpAnswer>> advance();
    HttpAnswer answer_with(std::string body) const;

    std::string buffer_;
    std::size_t line_start_ = 0;  // start of the first head line not yet read
    bool status_read_ = false;
    bool head_done_ = false;
    std::size_t body_start_ = 0;
    int fields_ = 0;
    std::uint16_t status_ = 0;
    std::optional<std::string> content_length_, transfer_encoding_, retry_after_;
    Framing framing_ = Framing::until_end;
    std::uint64_t length_ = 0;
    std::size_t chunk_pos_ = 0;  // start of the next chunk-size line
    std::string chunked_body_;
    bool complete_ = false;
};

using HttpCallback = std::function<void(Result<HttpAnswer>)>;

// A request in flight. cancel(), called on the runtime's thread, drops it and
// its connection; the callback is then never called. Dropping the handle does
// not cancel.
class HttpCall {
public:
    HttpCall() = default;
    explicit HttpCall(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    void cancel() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }

private:
    std::function<void()> cancel_;
};

// Starts one request on `io`; `done` runs once on the thread running `io`.
// `method` is "POST" or "GET"; the deadline is now + `timeout`, and when it
// passes first the result is "timeout". Errors besides the reader's:
// "invalid url", "unsupported url scheme", "url without host", "connect: {}",
// "invalid server name", "tls: {}", "header value with a line break",
// "write: {}", "read: {}". `tls` defaults to bridge_tls_config().
HttpCall send_http_request(boost::asio::io_context& io, std::string_view method, const HttpRequest& request,
                           HttpCallback done, TlsConfig tls = nullptr);

// A POST of the request's URL, headers and body on the caller's runtime.
HttpCall request_with_timeout(boost::asio::io_context& io, const HttpRequest& request, HttpCallback done,
                              TlsConfig tls = nullptr);

// Runs request_with_timeout to completion on `io`, blocking the calling thread;
// a `stop` ends it early with ECANCELED. Only for plain threads: never from
// inside a handler running on a runtime.
Result<HttpAnswer> block_on_bridge_request(boost::asio::io_context& io, const HttpRequest& request,
                                           TlsConfig tls = nullptr, const std::stop_token& stop = {});

// A GET without a body on a runtime of its own, blocking the calling thread.
Result<HttpAnswer> http_get_blocking(std::chrono::milliseconds timeout, const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     TlsConfig tls = nullptr);

// The refusal a failed bridge call stands for: no answer at all is a transient
// network_down; an answer is classified by its status and its JSON body's
// "code", "reason" and "retry_after" (else the Retry-After header).
BridgeRefusal refusal_of_answer(const Result<HttpAnswer>& result);

}  // namespace telvoro
