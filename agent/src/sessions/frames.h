#pragma once
// The frames of a session socket: one compact JSON object per line, at most
// 1 MiB of JSON plus its newline. Both ends read and write them here: the
// holder with its clients, and every client of a holder (the agent's mirror,
// the WebSocket attach, the console).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/files.h"
#include "sessions/sessions_folder.h"

namespace telvoro {

using FrameJson = nlohmann::json;

// The longest line a reader takes, newline included.
inline constexpr std::size_t kMaxFrameLineBytes = 1'048'577;

inline constexpr std::string_view kFrameTooLong = "frame too long";
inline constexpr std::string_view kFramesAreObjects = "frames are JSON objects";

// Splits the bytes of one connection into frame lines, for readers that
// fill it themselves (the holder reads its clients without blocking).
class FrameLineBuffer {
public:
    // Room for `size` more bytes at the end; `commit` then keeps the first
    // `used` of them.
    char* prepare(std::size_t size);
    void commit(std::size_t used);
    // The next whole line without its newline (valid until the buffer
    // changes); none while the line is incomplete; "frame too long" once
    // more than the longest line has come without a newline.
    Result<std::optional<std::string_view>> take_line();
    // Bytes held that are not yet handed out.
    [[nodiscard]] std::size_t pending() const { return size_ - start_; }
    // Gives back the memory of a large, drained buffer.
    void release_if_drained();

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;      // bytes held
    std::size_t capacity_ = 0;  // bytes of data_
    std::size_t start_ = 0;     // first byte not yet handed out
    std::size_t scanned_ = 0;   // bytes from start_ known to hold no newline
    std::size_t prepared_ = 0;  // room made by the last prepare()
};

// One line (without its newline) as a frame: a JSON object, or the error
// "frames are JSON objects".
Result<FrameJson> parse_frame_line(std::string_view line);

// Reads frames from one descriptor through its own buffer. The descriptor
// stays the caller's.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    // The next frame; none when the peer closed (a partial last line is
    // dropped); or the error "frame too long", "frames are JSON objects" or
    // the system's. An interrupted read is repeated.
    Result<std::optional<FrameJson>> next();
    // The next whole line without its newline (valid until the next read);
    // none when the stream ended; errors as above, but for the frame's own.
    Result<std::optional<std::string_view>> next_line();

private:

    int fd_;
    FrameLineBuffer lines_;
};

// The compact JSON of the frame (keys sorted) and its newline.
std::string frame_line(const FrameJson& frame);
// Writes the whole line; a peer that went away is an error, never a signal.
Status send_frame(int fd, const FrameJson& frame);
Status send_line(int fd, std::string_view line);

// {"type":"error","code":code,"message":message}
FrameJson error_frame(std::string_view code, std::string_view message);
// {"type":"output","seq":seq,"data":text}
FrameJson output_frame(std::uint64_t seq, std::string_view data);
// Appends the wire line of that frame, newline included, without building
// the JSON value: output is most of what a holder sends.
void append_output_frame_line(std::string& out, std::uint64_t seq, std::string_view data);

// A member read as a whole number the way clients may send it: whole numbers
// as they are, fractions cut toward zero (saturating), texts trimmed and
// parsed as signed numbers (0 when they do not parse), anything else 0.
std::int64_t frame_whole_number(const FrameJson& frame, std::string_view key);
// The member's text, or empty when it is missing or not a text.
std::string frame_text(const FrameJson& frame, std::string_view key);

// ---------------------------------------------------------------- client side

// A connection to a holder, made only after the peer proved to run as this
// user: a socket under /tmp may have been re-created by someone else.
struct SessionConnection {
    UniqueFd fd;
    FrameReader reader{-1};
};

// Connects (at most `limit` while the holder's queue is full; the limit then
// stays on the connection's writes), checks the peer's user id (SO_PEERCRED)
// before anything is sent and gives the connection; another user's socket
// counts as unreachable and is left alone. Across a boundary the holder is
// reached beneath its folder as the home's owner and must run as that owner
// (or be a holder of this very process); a refused socket is not reached at all.
Result<SessionConnection> connect_session_socket(const HolderSocket& socket,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(5));
Status write_session_frame(SessionConnection& connection, const FrameJson& frame);
// The next frame, none at the end of the stream, or the reader's error.
Result<std::optional<FrameJson>> read_session_frame(SessionConnection& connection);
// Sets how long a read may wait (zero: without limit).
Status set_read_limit(int fd, std::chrono::milliseconds limit);
Status set_write_limit(int fd, std::chrono::milliseconds limit);
// The holder's "info" frame, within 3 s; none on any failure.
std::optional<FrameJson> query_holder_info(const HolderSocket& socket);
// The "info" frames of many holders, asked all at once, each within the same
// 3 s; none for a holder that fails (in the order of `paths`).
std::vector<std::optional<FrameJson>> query_holders_info(std::span<const HolderSocket> sockets);
std::vector<std::optional<FrameJson>> query_holders_info(std::span<const std::filesystem::path> paths);

}  // namespace telvoro
