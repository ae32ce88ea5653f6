#include "automation/capped_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "base/files.h"

namespace telvoro {

std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::nullopt;
    // The size may have grown since fstat: read one byte past the cap to notice.
    auto bytes = read_all(fd.get(), max_bytes + 1);
    if (!bytes || bytes->size() > max_bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace telvoro
