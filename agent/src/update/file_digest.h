#pragma once
// A file on disk checked against what a release manifest says of it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/manifest.h"

namespace telvoro {

struct FileDigest {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
};

// Hashes the file in 64 KiB blocks. Only a regular file is read: a folder gives
// EISDIR and anything else (a pipe, a device) EINVAL, so nothing can hold the
// reader up. The error keeps the system error number.
Result<FileDigest> sha256_file_hex(const std::filesystem::path& path);

// Success when the file has exactly the expected size and SHA-256 (the digest
// compared without regard to case); else "read: {}", "size {} != {}" (actual,
// expected) or "sha256 mismatch".
Status verify_staged_file(const std::filesystem::path& path, std::string_view expected_sha256,
                          std::uint64_t expected_size);

// The same against a manifest entry's sha256 and size.
Status verify_download(const std::filesystem::path& path, const ReleaseFile& entry);

}  // namespace telvoro
