#pragma once
// The open of base/files' one reader for callers that read a kept file their
// own way: from a folder descriptor, or only its end.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace telvoro {

// The open of read_file: the same checks and errors (it never waits, only a
// regular file, links and extra names as the options say); `max_bytes` is
// not looked at.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, ReadFileOptions options = {});
// The same for `name` inside the folder open at `dir_fd` (openat).
Result<UniqueFd> open_regular_file_at(int dir_fd, const std::filesystem::path& name, ReadFileOptions options = {});

// The checks of that open on a file already open: only a regular file (EISDIR
// for a folder, EINVAL for anything else), one name when the options ask it.
Result<UniqueFd> regular_file_only(UniqueFd fd, const ReadFileOptions& options = {});

struct FileTail {
    std::string bytes;         // at most the last `max_bytes` bytes
    std::uint64_t length = 0;  // the file's length when it was read
};
// The last `max_bytes` bytes of the file as it was when looked at (all of it
// when shorter), through the same checks as read_file.
Result<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes, ReadFileOptions options = {});

}  // namespace telvoro
