#pragma once
// Whole files in and out: ranged downloads, uploads in parts beside their
// target and the commit that puts the finished part in place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "host/files/beneath.h"
#include "host/files/file_answer.h"
#include "host/files/path_admission.h"
#include "host/files/run_as.h"

namespace telvoro {

// A download is sent in chunks of at most this many bytes.
inline constexpr std::size_t kDownloadChunkBytes = 262144;

// The part file of an upload: the target's admitted path and ".telpart"; for a
// name too long to take the suffix, a shortened name (see generated_file_name).
std::string upload_part_path(std::string_view target);

// The open file of one download, shared with the blocking reads.
struct DownloadFile {
    std::mutex lock;
    UniqueFd fd;
};

struct DownloadState {
    std::shared_ptr<DownloadFile> file;
    std::uint64_t size = 0;    // from the open file's metadata
    std::uint64_t offset = 0;  // where sending starts
    bool ranged = false;       // answered 206 with Content-Range
    std::uint64_t remaining = 0;
};

using DownloadOpening = std::expected<DownloadState, FileAnswer>;

// GET "content": the file of the query's "path" opened and positioned, or the
// answer to send instead. Runs as the owner of the account's home folder.
DownloadOpening open_download(const FileHostDescription& description, const FileAccount& account,
                              const QueryMap& query, std::optional<std::string_view> range);
DownloadOpening open_download_admitted(const FileSandbox& sandbox, const std::string& path,
                                       std::optional<std::string_view> range);

// The offset of "bytes=N-"; none for every other form (closed, suffix and
// multiple ranges, other units, bad numbers), which sends the whole file.
std::optional<std::uint64_t> parse_range_offset(std::string_view header);

// The answer head, up to and including the blank line.
std::string download_head(const DownloadState& state);

// One read of at most `count` bytes under the file's lock; empty at the end.
Result<std::string> read_download_chunk(DownloadFile& file, std::size_t count);

// How one step of sending a download straight from the file ended.
enum class SendStop {
    Done,        // `count` bytes went out
    WouldBlock,  // the socket is full: wait until it can take more
    End,         // the file ended early, or reading or sending failed
    Unsupported  // nothing sent: the file cannot be sent this way
};

struct SendStep {
    std::uint64_t sent = 0;
    SendStop stop = SendStop::Done;
};

// Sends up to `count` bytes from the file's position to the non-blocking
// socket `socket_fd` without copying them through our memory, under the
// file's lock. Blocks on the file's reads; when the socket is full, waits for
// room for at most `patience` each time and stops waiting once `in_all` has
// passed since the call, so a client that keeps reading is served without a
// round through the event loop and a slow one holds no thread for long.
SendStep send_download_bytes(DownloadFile& file, int socket_fd, std::uint64_t count,
                             std::chrono::milliseconds patience = std::chrono::milliseconds(0),
                             std::chrono::milliseconds in_all = std::chrono::milliseconds(0));

// How long a part's lock is waited for before the part answers 409 "busy".
// A writer of ours holds it only while its body arrives, but anyone who may
// open the part can take it and never let go: the lock is tried without
// blocking, with a short pause between tries that a stop signal cuts short
// and after which the end of the caller's work is seen, so no pool thread is
// held past the patience.
inline constexpr std::chrono::milliseconds kPartLockPatience{3000};
inline constexpr std::chrono::milliseconds kPartLockPause{50};

struct PartLockWait {
    std::chrono::milliseconds patience = kPartLockPatience;
    std::chrono::milliseconds pause = kPartLockPause;
    const Clock* clock = nullptr;  // none: the system's
};

// PUT "content": appends the body to the part file when the query's "offset"
// is the part's length. Runs as the owner of the account's home folder.
FileAnswer upload_file_part(const FileHostDescription& description, const FileAccount& account,
                            const QueryMap& query, std::string_view body);
FileAnswer upload_part_admitted(const FileSandbox& sandbox, const std::string& target,
                                std::string_view offset_text, std::string_view body, const PartLockWait& wait = {});

// An upload's part file that passed every check of PUT "content", open for
// appending and locked for this writer, so its body can be stored as it
// arrives. Ends with finish_upload_part or abandon_upload_part.
struct UploadPart {
    AnchoredPath path;
    UniqueFd fd;
    std::string home;           // whose rights an abandoned part is cut back with
    std::uint64_t offset = 0;   // the part's length before this body
    std::uint64_t stored = 0;   // bytes of this body stored so far
    bool created = false;       // this request made the part file
    int write_error = 0;        // the first failed write; later bytes are dropped
    std::unique_ptr<char[]> buffer;  // what receive_part_bytes reads into
};

using UploadOpening = std::expected<UploadPart, FileAnswer>;

// The checks and the opening of upload_file_part without the body; the answer
// it would give instead when one of them fails.
UploadOpening open_upload_part(const FileHostDescription& description, const FileAccount& account,
                               const QueryMap& query);
UploadOpening open_upload_part_admitted(const FileSandbox& sandbox, const std::string& target,
                                        std::string_view offset_text, const PartLockWait& wait = {});

// Appends bytes of the body; after a failed write the rest is dropped (the
// error is answered once the whole body has arrived).
void store_part_bytes(UploadPart& part, std::string_view bytes);

// How one step of receiving a body straight into its part ended.
enum class ReceiveStop {
    Done,        // `count` bytes arrived and were stored
    WouldBlock,  // nothing more has arrived yet: wait until the socket is readable
    Closed,      // the peer ended the connection
    Failed       // reading the socket failed
};

struct ReceiveStep {
    std::uint64_t received = 0;
    ReceiveStop stop = ReceiveStop::Done;
};

// Receives up to `count` bytes from the socket `socket_fd` without blocking
// on it, storing each read before the next, through a buffer small enough to
// stay in the processor's cache. Waits for more bytes for at most `patience`
// in all, so a steady sender is served without a round through the event
// loop and a slow one holds no thread.
ReceiveStep receive_part_bytes(UploadPart& part, int socket_fd, std::uint64_t count,
                               std::chrono::milliseconds patience);

// The whole body arrived: the lock is let go and the answer is 200 {"size"},
// or the failed write's error ("write"; bytes stored before it stay).
FileAnswer finish_upload_part(UploadPart part);

// The body did not arrive whole: the part is cut back to its length before
// this body (a part this request made is removed), as if nothing had come.
void abandon_upload_part(UploadPart part);

// GET "item": {"size": the part's length}, 0 when there is none.
FileAnswer upload_item_admitted(const FileSandbox& sandbox, const std::string& target);

// POST "commit": checks the part against the digest when one is given and
// renames it onto the target; never replaces anything unless `replace`.
FileAnswer commit_admitted(const FileSandbox& sandbox, const std::string& target, bool replace,
                           const std::optional<std::string>& sha256);

}  // namespace telvoro
