#pragma once
// One request of the local host, read whole before it is answered: the head in
// 4096-byte reads up to 16384 bytes and 64 header lines, then exactly
// Content-Length body bytes up to the body limit.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace telvoro {

struct HostRequest {
    std::string method;  // as sent
    std::string path;    // the target before its first "?", not decoded
    std::string body;    // exactly Content-Length bytes
    std::map<std::string, std::string> query;    // percent-decoded
    std::map<std::string, std::string> headers;  // lower-case names, trimmed values

    // The value of a header given its lower-case name.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

inline constexpr std::size_t kHeadReadSize = 4096;
inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kMaxHeaderLines = 64;
inline constexpr std::size_t kBodyReadSize = 8192;
inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::size_t kMaxUploadBodyBytes = 8454144;  // 8 MiB + 64 KiB
// A body of at least this size gets its memory once, from Content-Length, and
// is read straight into it. Blocks this large are mapped on their own (see
// agent_main), so only the pages that bytes arrive in become resident.
inline constexpr std::size_t kSizedOnceBodyBytes = 1048576;
inline constexpr std::string_view kUploadPath = "/files/v1/content";

// LengthRequired: a Transfer-Encoding (chunked) body, which this reader does
// not decode; refused rather than taken as empty.
enum class ReadFailure { Closed, Read, HeadTooLarge, BadHead, BodyTooLarge, Deadline, LengthRequired };

// "closed", "read", "head too large", "bad head", "body too large", "deadline",
// "length required".
std::string_view read_failure_text(ReadFailure failure);

// The reader without its connection: fed the bytes of each read in turn, so
// the limits hold whatever the transport.
class RequestParser {
public:
    // `allow_large_upload`: a PUT of the upload path may carry the larger body.
    // `pause_bodies`: a body of which more is to come after the head is left
    // for the caller (paused()), who judges the head first and then reads the
    // body on with resume() or takes it elsewhere.
    explicit RequestParser(bool allow_large_upload, bool pause_bodies = false)
        : allow_large_upload_(allow_large_upload), pause_bodies_(pause_bodies) {}

    // The most bytes the next read may take.
    [[nodiscard]] std::size_t read_size() const { return in_body_ ? kBodyReadSize : kHeadReadSize; }
    // Where the rest of a large body goes, for reading into directly; empty
    // when the next bytes go through feed().
    [[nodiscard]] std::span<char> body_space();
    // `count` bytes were read into body_space(); 0 means the peer ended.
    std::expected<void, ReadFailure> body_arrived(std::size_t count);
    // The peer asked to be told to send its body ("Expect: 100-continue" in an
    // HTTP/1.1 head) and the body is still to come.
    [[nodiscard]] bool awaits_continue() const { return expects_continue_ && in_body_ && !complete_; }
    // True once the head is read whole and passed (the body may be to come).
    [[nodiscard]] bool head_read() const { return in_body_ || complete_; }
    // True once the request is complete (possibly already before any body read).
    [[nodiscard]] bool complete() const { return complete_; }
    // The head is read and its body left unread (see pause_bodies).
    [[nodiscard]] bool paused() const { return paused_; }
    // While paused: the request without its body, its Content-Length, and the
    // body bytes that came with the head (taken once).
    [[nodiscard]] HostRequest head() const { return request_; }
    [[nodiscard]] std::size_t content_length() const { return content_length_; }
    std::string take_body_start() { return std::move(body_start_); }
    // Reads the paused body on into memory like any other.
    void resume();
    // The bytes of one read; empty means the peer ended the connection.
    std::expected<void, ReadFailure> feed(std::string_view bytes);
    // The finished request; only once complete.
    HostRequest take_request();

private:
    std::expected<void, ReadFailure> start_body(std::size_t head_end);
    void begin_body_in_memory(std::string_view start);
    void check_body_complete();
    void take_body_bytes(std::string_view bytes);

    bool allow_large_upload_;
    bool pause_bodies_;
    bool paused_ = false;
    std::string body_start_;       // while paused
    bool in_body_ = false;
    bool complete_ = false;
    bool expects_continue_ = false;
    bool sized_once_ = false;      // the body's memory is all there; body_filled_ of it holds bytes
    std::size_t body_filled_ = 0;
    std::string head_;
    std::size_t content_length_ = 0;
    HostRequest request_;
};

// A request head as both local APIs read it: a request line of a token method,
// a target of visible bytes and "HTTP/1.1" or "HTTP/1.0", then header lines of
// a token name, ":" and a value with no control byte but the tab.
struct RequestHead {
    std::string method;
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    std::string path;   // the target before its first "?", not decoded
    std::string query;  // the target after it, not decoded; empty when none
    // Lower-case names, trimmed lossy UTF-8 values; of a repeated name the last.
    std::map<std::string, std::string> headers;
};

// The head up to and including its blank line; none when any line breaks the
// rules above or there are more than `max_header_lines` header lines.
std::optional<RequestHead> parse_request_head(std::string_view head, std::size_t max_header_lines);

// "%" and two hex digits become their byte, any other "%" stays, "+" stays;
// the result is read as UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text);

// The pairs after the target's first "?", later keys replacing earlier ones.
std::map<std::string, std::string> parse_query(std::string_view query);

// The trimmed value of a header (name as stored, lower case), or "" when absent.
std::string request_header(const std::map<std::string, std::string>& headers, std::string_view name);

// The Content-Length of a request head's headers: 0 when absent or not a number.
std::size_t request_content_length(const std::map<std::string, std::string>& headers);

// The body limit for a request.
std::size_t body_limit_for(std::string_view method, std::string_view path, bool allow_large_upload);

// A request that may carry an upload part's larger body: exactly a PUT of
// the upload path, where large uploads are allowed.
bool is_large_upload(std::string_view method, std::string_view path, bool allow_large_upload);

}  // namespace telvoro
