/*
 * Hands the path and cap to read_file and turns any failure into an empty optional.
 */
#include "base/capped_read.h"

#include "base/files.h"

namespace telvoro {

std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    auto bytes = read_file(path, {.max_bytes = max_bytes});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace telvoro
