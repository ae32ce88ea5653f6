#include "core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> os_error(int err) {
    return std::unexpected(Error::from_errno(err));
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes, bool owner_only) {
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_error(ec.value());

    const fs::path temp = parent / fmt::format(".{}.{}.tmp", utf8_lossy(target.filename().string()), ::getpid());
    // A stale temporary file (or a link planted at its name) is removed, and the new one is
    // created exclusively without following links, so the write cannot land anywhere else.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    const mode_t mode = owner_only ? 0600 : 0666;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return os_error(errno);

    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return written;
    }
    if (auto synced = platform::full_sync(fd); !synced) {
        ::close(fd);
        return synced;
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) return os_error(errno);
    return {};
}

Status write_file_atomically_default(const fs::path& target, std::string_view bytes) {
    return write_file_atomically(target, bytes, false);
}

Status write_json_file(const fs::path& target, const OrderedJson& value) {
    return write_file_atomically_default(target, to_pretty_json(value));
}

Status write_json_file(const fs::path& target, const Json& value) {
    return write_file_atomically_default(target, to_pretty_json(value));
}

}  // namespace telvoro
