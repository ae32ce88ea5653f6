/*
 * Reads files through checked descriptors and replaces them through a temporary file and a rename.
 * The opens by path or folder meet in one helper, which hands the new descriptor to the file type
 * checks before a byte is read. Ownership moves along in UniqueFd, so an early error return closes
 * the file. Reads and writes share loops that go on after interruptions and short transfers, and
 * errno is captured right after the failing call.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/crypto.h"
#include "base/file_open.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

// The source is emptied before the old descriptor here is closed, so the two objects never own the
// same number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// After this the caller must close the descriptor; the destructor will find -1 and do nothing.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Must not be given the descriptor already held, as that one is closed first. The result of close
// is dropped here, so code that needs it calls release and closes by itself.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted write took no bytes, so the same range is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A limit of 0 returns an empty string without touching the descriptor. On an error the bytes read
// so far are dropped.
Result<std::string> read_all(int fd, std::size_t limit) {
    std::string text;
    std::array<char, 8192> buffer{};
    while (text.size() < limit) {
        // Never asks past the limit: with a limit of 10000, a full first read takes 8192 bytes and
        // the next asks for 1808.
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

// pread leaves the descriptor's file position alone, so this does not disturb sequential reads on
// it. The full length is allocated up front, even when the file turns out shorter.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the zero filling that no read replaced.
    bytes.resize(got);
    return bytes;
}

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one. O_NOFOLLOW covers only the last path component; links in the
// folders above are still followed.
Result<UniqueFd> checked_open(int dir_fd, const fs::path& path, const ReadFileOptions& options) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
    UniqueFd fd(::openat(dir_fd, path.c_str(), flags));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    return regular_file_only(std::move(fd), options);
}

}  // namespace

// Asks the open descriptor, not the path, so the file checked is the file later read even if the
// name changes hands. The descriptor is taken by value and closed on each error return.
Result<UniqueFd> regular_file_only(UniqueFd fd, const ReadFileOptions& options) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(Error::from_errno(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(Error{"not a regular file", EINVAL});
    if (options.single_link && info.st_nlink != 1) return std::unexpected(Error{"more than one link", EMLINK});
    return fd;
}

Result<UniqueFd> open_regular_file(const fs::path& path, ReadFileOptions options) {
    return checked_open(AT_FDCWD, path, options);
}

// openat ignores dir_fd when the name is absolute.
Result<UniqueFd> open_regular_file_at(int dir_fd, const fs::path& name, ReadFileOptions options) {
    return checked_open(dir_fd, name, options);
}

Result<std::string> read_file(const fs::path& path, ReadFileOptions options) {
    const auto fd = open_regular_file(path, options);
    if (!fd) return std::unexpected(fd.error());
    // One byte past the cap tells a file that is too large from one that fits.
    const std::size_t limit = options.max_bytes == std::numeric_limits<std::size_t>::max() ? options.max_bytes
                                                                                            : options.max_bytes + 1;
    // With max_bytes 100, up to 101 bytes are asked for: a result of 100 passes and 101 is
    // refused. The largest size_t gets no extra byte, since adding one would wrap to 0 and read
    // nothing.
    auto bytes = read_all(fd->get(), limit);
    if (bytes && bytes->size() > options.max_bytes) return std::unexpected(Error{"file too large", EFBIG});
    return bytes;
}

Result<FileTail> read_file_tail(const fs::path& path, std::size_t max_bytes, ReadFileOptions options) {
    const auto fd = open_regular_file(path, options);
    if (!fd) return std::unexpected(fd.error());
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    const auto length = static_cast<std::uint64_t>(info.st_size);
    // Compared before subtracting because the values are unsigned. Length 1000 with max_bytes 300
    // starts at 700; length 200 starts at 0.
    const std::uint64_t start = length > max_bytes ? length - max_bytes : 0;
    if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(Error::from_errno(errno));
    // Only what was there when we looked: a file that keeps growing cannot keep the read going.
    auto bytes = read_all(fd->get(), static_cast<std::size_t>(length - start));
    if (!bytes) return std::unexpected(bytes.error());
    // The length comes from fstat, so the bytes can be fewer than it promises if the file shrank
    // before the read.
    return FileTail{std::move(*bytes), length};
}

Result<std::string> read_text_file(const fs::path& path, ReadFileOptions options) {
    auto bytes = read_file(path, options);
    if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(Error{"stream did not contain valid UTF-8", EILSEQ});
    return bytes;
}

namespace {

// pathconf gives -1 both on failure and for "no limit"; both end as kMaxFileNameBytes.
std::size_t clamp_name_limit(long asked) {
    if (asked <= 0) return kMaxFileNameBytes;
    return std::min(static_cast<std::size_t>(asked), kMaxFileNameBytes);
}

// The longest start of `text` of at most `bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
    // This return also guarantees that text[cut] below is inside the text.
    if (text.size() <= bytes) return text;
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Example: "aé" is the bytes 61 C3 A9. With room for 2, A9 at index 2 is a continuation byte,
    // so the cut moves back to 1 and leaves "a".
    return text.substr(0, cut);
}

}  // namespace

std::size_t file_name_limit(const fs::path& folder) { return clamp_name_limit(::pathconf(folder.c_str(), _PC_NAME_MAX)); }

std::size_t file_name_limit(int folder_fd) { return clamp_name_limit(::fpathconf(folder_fd, _PC_NAME_MAX)); }

std::string generated_file_name(std::string_view prefix, std::string_view name, std::string_view suffix,
                                std::size_t limit) {
    if (prefix.size() + name.size() + suffix.size() <= limit) {
        return std::string(prefix) + std::string(name) + std::string(suffix);
    }
    // Hashes the whole name, not the cut one, so long names with the same start still get
    // different marks. The mark is 17 bytes long.
    const std::string mark = "~" + sha256_hex(name).substr(0, 16);
    const std::size_t fixed = prefix.size() + mark.size() + suffix.size();
    // Limit 255 with a 1-byte prefix and a 5-byte suffix leaves 255 - 23 = 232 bytes for the name.
    // The comparison keeps the unsigned subtraction from wrapping; with no room, only the mark
    // stands for the name.
    const std::size_t room = limit > fixed ? limit - fixed : 0;
    return std::string(prefix) + std::string(utf8_prefix(name, room)) + mark + std::string(suffix);
}

Status replace_file_via_temp(const fs::path& target, const fs::path& temp, std::string_view bytes,
                             const ReplaceOptions& options) {
    return replace_file_via_temp_at(AT_FDCWD, target, temp, bytes, options);
}

Status replace_file_via_temp_at(int dir_fd, const fs::path& target, const fs::path& temp, std::string_view bytes,
                                const ReplaceOptions& options) {
    // The Error is built before this runs, so a failing unlinkat cannot overwrite the errno being
    // reported.
    const auto give_up = [&](Error error) -> Status {
        if (options.remove_temp_on_failure) ::unlinkat(dir_fd, temp.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    // ENOENT is the normal case of no leftover. Other failures return directly, as nothing has
    // been created yet.
    if (::unlinkat(dir_fd, temp.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(Error::from_errno(errno));
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    // Nothing of ours is at the name when the exclusive create fails, so nothing is removed.
    if (!fd) return std::unexpected(Error::from_errno(errno));

    Status done = write_all(fd.get(), bytes);
    // Runs only once all bytes are written, and before the rename, so the target name never points
    // at content whose sync failed.
    if (done && options.sync != nullptr) done = options.sync(fd.get());
    if (!done) {
        fd.reset();
        return give_up(std::move(done.error()));
    }
    // A close that reports an error may mean the bytes never reached the file.
    if (::close(fd.release()) != 0 && errno != EINTR) return give_up(Error::from_errno(errno));
    // The rename swaps the name in one step, replacing an existing target. Both names must be on
    // one file system, or it fails with EXDEV.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) return give_up(Error::from_errno(errno));
    return {};
}

}  // namespace telvoro
