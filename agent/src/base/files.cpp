#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_all(int fd, std::size_t limit) {
    std::string text;
    std::array<char, 8192> buffer{};
    while (text.size() < limit) {
        const std::size_t want = std::min(buffer.size(), limit - text.size());
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
}

Result<std::string> read_file(const fs::path& path, ReadFileOptions options) {
    const int flags = O_RDONLY | O_CLOEXEC | (options.nonblocking ? O_NONBLOCK : 0);
    const UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    return read_all(fd.get());
}

Result<std::string> read_text_file(const fs::path& path, ReadFileOptions options) {
    auto bytes = read_file(path, options);
    if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(Error{"stream did not contain valid UTF-8", EILSEQ});
    return bytes;
}

Status replace_file_via_temp(const fs::path& target, const fs::path& temp, std::string_view bytes,
                             const ReplaceOptions& options) {
    const auto give_up = [&](Error error) -> Status {
        if (options.remove_temp_on_failure) ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::from_errno(errno));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    // Nothing of ours is at the name when the exclusive create fails, so nothing is removed.
    if (!fd) return std::unexpected(Error::from_errno(errno));

    Status done = write_all(fd.get(), bytes);
    if (done && options.sync != nullptr) done = options.sync(fd.get());
    if (!done) {
        fd.reset();
        return give_up(std::move(done.error()));
    }
    // A close that reports an error may mean the bytes never reached the file.
    if (::close(fd.release()) != 0 && errno != EINTR) return give_up(Error::from_errno(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(Error::from_errno(errno));
    return {};
}

}  // namespace telvoro
