#pragma once
// The one way the automation code reads a file it keeps or consults: links
// followed, only a regular file, never more than a cap, opened non-blocking so
// a FIFO planted at the path cannot hold the reader up.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace telvoro {

// The whole file, or none when it is missing, not a regular file, larger than
// `max_bytes` or cannot be read.
std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace telvoro
