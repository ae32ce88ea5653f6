/*
 * Turns the bytes of successive reads into one checked HTTP request, and holds the rules for its
 * head, query and body size. feed() gathers bytes until the blank line; start_body() then parses
 * the head and applies the limits before memory is set aside for the body. From there a smaller
 * body grows by appending, while one of kSizedOnceBodyBytes or more fills a block made in advance,
 * through feed() or through body_space() and body_arrived(). A paused body waits for resume().
 * Once complete() is true, take_request() moves the request out, so it can be had once.
 */
#include "host/wire/request.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"

namespace telvoro {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Setting bit 0x20 folds upper case onto lower, so one range test covers both: 'A' (0x41) becomes
// 0x61. Bytes from 0x80 up stay above 'z' and are refused.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// Bytes from 0x80 up pass, so a path can hold text that is not valid UTF-8.
bool is_target_char(unsigned char c) {
    return c > 0x20 && c != 0x7F;
}

bool is_value_char(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The head's lines without their CR LF; the blank line ending the head is not one.
std::vector<std::string_view> head_lines(std::string_view head) {
    if (head.ends_with(kBlankLine)) head.remove_suffix(kBlankLine.size());
    // Gets at least one entry, even from an empty head, which is what lets parse_request_head()
    // subtract one from the count and call front().
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = head.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(head.substr(start));
            return lines;
        }
        lines.push_back(head.substr(start, end - start));
        start = end + 2;
    }
}

bool parse_request_line(std::string_view line, RequestHead& request) {
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    // Takes all that follows the second space, so a target with a space in it fails: "GET /a b
    // HTTP/1.1" gives the version "b HTTP/1.1".
    const std::string_view version = line.substr(second + 1);
    if (!is_token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
    for (unsigned char c : target) {
        if (!is_target_char(c)) return false;
    }
    request.method = method;
    request.version = version;
    // "/a?b?c" splits into the path "/a" and the query "b?c". Without a "?" the position is npos
    // and substr() takes the whole target as the path.
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string_view::npos) request.query = target.substr(question + 1);
    return true;
}

bool parse_header_line(std::string_view line, RequestHead& request) {
    const auto colon = line.find(':');
    // The name must be a token right up to the colon, so "Host : x" or a continuation line
    // starting with a space makes the whole head bad.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
    const std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value) {
        if (!is_value_char(c)) return false;
    }
    const std::string lossy = utf8_lossy(value);
    request.headers[to_lower_ascii(line.substr(0, colon))] = std::string(trim(lossy));
    return true;
}

bool asks_for_continue(const RequestHead& head) {
    // An Expect header in an HTTP/1.0 head is passed over rather than refused.
    if (head.version != "HTTP/1.1") return false;
    const auto expect = head.headers.find("expect");
    return expect != head.headers.end() && to_lower_ascii(expect->second) == "100-continue";
}

std::expected<HostRequest, ReadFailure> parse_head(std::string_view head, bool& expects_continue) {
    auto parsed = parse_request_head(head, kMaxHeaderLines);
    if (!parsed) return std::unexpected(ReadFailure::BadHead);
    // Must come before the headers are moved out below; the version it tests is not carried into
    // HostRequest.
    expects_continue = asks_for_continue(*parsed);
    HostRequest request;
    request.method = std::move(parsed->method);
    request.path = std::move(parsed->path);
    request.query = parse_query(parsed->query);
    request.headers = std::move(parsed->headers);
    return request;
}

// Appends without letting the buffer's capacity run far past the announced
// length, so a claimed size is only paid for as its bytes arrive.
void append_within(std::string& body, std::string_view bytes, std::size_t expected) {
    const std::size_t needed = body.size() + bytes.size();
    // Growth doubles up to the announced length, but never asks for less than the bytes at hand
    // need. With 8000 bytes held in a capacity of 8192 and 4096 arriving, 12096 are needed: an
    // expected 500000 reserves 16384, an expected 10000 reserves 12096.
    if (needed > body.capacity()) {
        body.reserve(std::max(needed, std::min(body.capacity() * 2, expected)));
    }
    body.append(bytes);
}

}  // namespace

std::optional<std::string> HostRequest::header(std::string_view name) const {
    const auto found = headers.find(std::string(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::optional<RequestHead> parse_request_head(std::string_view head, std::size_t max_header_lines) {
    const auto lines = head_lines(head);
    if (lines.size() - 1 > max_header_lines) return std::nullopt;
    RequestHead request;
    if (!parse_request_line(lines.front(), request)) return std::nullopt;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!parse_header_line(lines[i], request)) return std::nullopt;
    }
    return request;
}

std::string_view read_failure_text(ReadFailure failure) {
    switch (failure) {
        case ReadFailure::Closed: return "closed";
        case ReadFailure::Read: return "read";
        case ReadFailure::HeadTooLarge: return "head too large";
        case ReadFailure::BadHead: return "bad head";
        case ReadFailure::BodyTooLarge: return "body too large";
        case ReadFailure::Deadline: return "deadline";
        case ReadFailure::LengthRequired: return "length required";
    }
    return "read";
}

std::expected<void, ReadFailure> RequestParser::feed(std::string_view bytes) {
    // Tested before the empty read, so a peer that closes after its whole request has arrived
    // causes no failure.
    if (complete_) return {};
    if (bytes.empty()) return std::unexpected(ReadFailure::Closed);
    if (in_body_) {
        take_body_bytes(bytes);
        return {};
    }
    // The blank line can be split between two reads, so the search steps back three bytes. With
    // "\r\n\r" already held and "\n" arriving it is still found, without scanning the whole head
    // again.
    const std::size_t search_from = head_.size() < 3 ? 0 : head_.size() - 3;
    head_.append(bytes);
    const auto end = head_.find(kBlankLine, search_from);
    if (end == std::string::npos) {
        if (head_.size() > kMaxHeadBytes) return std::unexpected(ReadFailure::HeadTooLarge);
        return {};
    }
    return start_body(end + kBlankLine.size());
}

std::expected<void, ReadFailure> RequestParser::start_body(std::size_t head_end) {
    auto parsed = parse_head(std::string_view(head_).substr(0, head_end), expects_continue_);
    if (!parsed) return std::unexpected(parsed.error());
    request_ = std::move(*parsed);
    if (request_.headers.contains("transfer-encoding")) return std::unexpected(ReadFailure::LengthRequired);
    content_length_ = request_content_length(request_.headers);
    if (content_length_ > body_limit_for(request_.method, request_.path, allow_large_upload_)) {
        return std::unexpected(ReadFailure::BodyTooLarge);
    }
    in_body_ = true;
    const std::string_view start = std::string_view(head_).substr(head_end);
    // Pauses just when body bytes are still missing. A body that came whole with the head, or a
    // length of 0, goes to the other branch and completes at once.
    if (pause_bodies_ && start.size() < content_length_) {
        paused_ = true;
        body_start_ = start;
    } else {
        begin_body_in_memory(start);
    }
    // `start` is a view into head_, so head_ may be released only now that both branches have
    // copied what they need.
    head_.clear();
    head_.shrink_to_fit();
    return {};
}

void RequestParser::begin_body_in_memory(std::string_view start) {
    // Below this size body.size() tells how much has arrived. From it up, body.size() is the full
    // length from the start and body_filled_ is the count to go by.
    if (content_length_ >= kSizedOnceBodyBytes) {
        // Left unwritten: each byte is filled by the read that brings it.
        request_.body.resize_and_overwrite(content_length_, [](char*, std::size_t size) { return size; });
        sized_once_ = true;
    }
    take_body_bytes(start);
}

// Puts the bytes that came with the head in first, so while paused it must run before the next
// feed(); otherwise later bytes would land ahead of them.
void RequestParser::resume() {
    if (!paused_) return;
    paused_ = false;
    const std::string start = std::move(body_start_);
    begin_body_in_memory(start);
}

void RequestParser::take_body_bytes(std::string_view bytes) {
    if (!sized_once_) {
        append_within(request_.body, bytes, content_length_);
        return check_body_complete();
    }
    // What the peer sent beyond the body is dropped.
    const std::size_t count = std::min(bytes.size(), content_length_ - body_filled_);
    std::copy_n(bytes.data(), count, request_.body.data() + body_filled_);
    body_filled_ += count;
    check_body_complete();
}

void RequestParser::check_body_complete() {
    if (sized_once_) {
        complete_ = body_filled_ == content_length_;
        return;
    }
    if (request_.body.size() < content_length_) return;
    request_.body.resize(content_length_);  // what the peer sent beyond is dropped
    complete_ = true;
}

// Starts at the first unfilled byte, so each read must be reported through body_arrived() before
// the next one, or that read would overwrite it.
std::span<char> RequestParser::body_space() {
    if (!sized_once_ || complete_) return {};
    return {request_.body.data() + body_filled_, content_length_ - body_filled_};
}

std::expected<void, ReadFailure> RequestParser::body_arrived(std::size_t count) {
    if (count == 0) return std::unexpected(ReadFailure::Closed);
    // The clamp keeps body_filled_ from passing content_length_; the subtractions here, in
    // body_space() and in take_body_bytes() would wrap otherwise.
    body_filled_ += std::min(count, content_length_ - body_filled_);
    check_body_complete();
    return {};
}

HostRequest RequestParser::take_request() {
    return std::move(request_);
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present, so the "%" in "100%" and "a%2" stays. Decoding is done
        // once: "%2541" becomes "%41", as the loop goes on after the digits it used.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    // Checked as UTF-8 only after all bytes are joined, because one character can span several
    // escapes, as in "%C3%A9".
    return utf8_lossy(bytes);
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    // Splitting comes before decoding, so an encoded "&" or "=" stays part of its key or value.
    // "a=1&&b&a=2" gives a = "2" and b = "".
    for (std::string_view piece : split(query, '&')) {
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        std::string key = percent_decode(piece.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string() : percent_decode(piece.substr(equals + 1));
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

// An absent header and an empty one look the same here; HostRequest::header() tells them apart.
std::string request_header(const std::map<std::string, std::string>& headers, std::string_view name) {
    const auto found = headers.find(std::string(name));
    if (found == headers.end()) return {};
    return std::string(trim(found->second));
}

std::size_t request_content_length(const std::map<std::string, std::string>& headers) {
    const auto found = headers.find("content-length");
    if (found == headers.end()) return 0;
    const auto value = parse_u64_saturating(found->second);
    // A number too large for the type becomes the largest value instead of wrapping to a small
    // one, so start_body() refuses it as over the limit.
    return value ? saturating_cast<std::size_t>(*value) : 0;
}

std::size_t body_limit_for(std::string_view method, std::string_view path, bool allow_large_upload) {
    return is_large_upload(method, path, allow_large_upload) ? kMaxUploadBodyBytes : kMaxBodyBytes;
}

bool is_large_upload(std::string_view method, std::string_view path, bool allow_large_upload) {
    // The path is compared as sent, without its query, so a percent-encoded spelling of
    // kUploadPath gets the ordinary limit.
    return allow_large_upload && method == "PUT" && path == kUploadPath;
}

}  // namespace telvoro
