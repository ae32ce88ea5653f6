#pragma once
// File operations every subsystem needs: an owned descriptor, reading a file
// whole, and replacing one whole through a temporary file and a rename.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvoro {

// Owns one descriptor and closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte, going on after short writes and interruptions.
// The error is the system's (Error::from_errno).
Status write_all(int fd, std::string_view bytes);

// Reads to the end of input, or until `limit` bytes are in.
// The error is the system's (Error::from_errno).
Result<std::string> read_all(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Up to `length` bytes from `offset`, fewer where the file ends (or shrank
// meanwhile). The error is the system's (Error::from_errno).
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length);

// Files the agent keeps are small; anything larger is not one of them.
inline constexpr std::size_t kMaxReadFileBytes = 16 * 1024 * 1024;

struct ReadFileOptions {
    // More bytes than this fail with EFBIG ("file too large").
    std::size_t max_bytes = kMaxReadFileBytes;
    // When false, a link at the path itself fails with ELOOP.
    bool follow_links = true;
    // When true, a file with more than one name fails with EMLINK: a hard link
    // placed in a folder is not that folder's own file.
    bool single_link = false;
};

// The whole file as bytes, through the one reader every kept file goes
// through: the open never waits (a FIFO planted at the path cannot hold the
// agent), only a regular file is read (a folder fails with EISDIR, a FIFO,
// device or socket with EINVAL "not a regular file", so a link to /dev/zero
// cannot flood it), and at most `max_bytes` are taken. The error keeps the
// system error number: ENOENT for a missing file.
Result<std::string> read_file(const std::filesystem::path& path, ReadFileOptions options = {});

// The same, when the bytes are UTF-8 text; otherwise the error
// "stream did not contain valid UTF-8" with the number EILSEQ.
Result<std::string> read_text_file(const std::filesystem::path& path, ReadFileOptions options = {});

// The longest file name (in bytes) common file systems take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The name limit of the folder's file system (pathconf), at most
// kMaxFileNameBytes; kMaxFileNameBytes when it cannot be asked.
std::size_t file_name_limit(const std::filesystem::path& folder);
std::size_t file_name_limit(int folder_fd);

// A name the agent makes from a given one (a trash entry, an upload's part
// file, a temporary file): `prefix`, `name` and `suffix` joined. When that
// would pass `limit`, `name` is cut at a UTF-8 character boundary and followed
// by "~" and 16 hex digits of its SHA-256, so the result fits, the same name
// always gives the same result and different long names different ones.
std::string generated_file_name(std::string_view prefix, std::string_view name, std::string_view suffix,
                                std::size_t limit = kMaxFileNameBytes);

struct ReplaceOptions {
    mode_t mode = 0666;  // of the temporary file, before the umask
    // Brings the bytes to stable storage before the rename (platform::full_sync);
    // a failure stops the write. None skips the step.
    Status (*sync)(int fd) = nullptr;
    // Removes the temporary file when a step fails; otherwise it stays behind
    // for the next write to replace.
    bool remove_temp_on_failure = false;
};

// Replaces `target` with `bytes` through `temp` (beside it) and a rename, so a
// reader sees the old content or the new, never a torn file. A stale `temp`, or
// a link planted at its name, is removed first and the new one is created
// exclusively without following links, so the bytes cannot land anywhere else.
// A failure leaves the target as it was; the error is the system's.
Status replace_file_via_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view bytes, const ReplaceOptions& options);
// The same with both names relative to the folder open at `dir_fd`.
Status replace_file_via_temp_at(int dir_fd, const std::filesystem::path& target, const std::filesystem::path& temp,
                                std::string_view bytes, const ReplaceOptions& options);

}  // namespace telvoro
