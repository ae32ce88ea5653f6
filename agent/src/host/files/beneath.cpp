#include "host/files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace telvoro {

namespace {

std::atomic<bool> walk_only{false};
std::atomic<bool> openat2_missing{false};

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string joined(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::string_view part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// openat2 without symbolic links; none when the kernel does not offer it.
std::optional<Result<UniqueFd>> open_folder_openat2(int base, const std::string& relative, bool beneath) {
    if (walk_only.load() || openat2_missing.load()) return std::nullopt;
    open_how how{};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof(how));
        if (fd >= 0) return Result<UniqueFd>(UniqueFd(static_cast<int>(fd)));
        const int err = errno;
        if (err == EINTR || err == EAGAIN) continue;  // a rename raced the lookup
        if (err == ENOSYS || err == EPERM) {
            // Old kernel, or a filter that refuses unknown calls.
            openat2_missing.store(true);
            return std::nullopt;
        }
        return Result<UniqueFd>(std::unexpected(Error::from_errno(err)));
    }
    return Result<UniqueFd>(std::unexpected(Error::from_errno(EAGAIN)));
}

// One component at a time, each opened with O_NOFOLLOW: a link on the way
// fails with ENOTDIR.
Result<UniqueFd> open_folder_walk(int base, const std::vector<std::string_view>& parts) {
    UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(Error::from_errno(errno));
    for (std::string_view part : parts) {
        if (part == "." || part == "..") return std::unexpected(Error::from_errno(EXDEV));
        const std::string name(part);
        UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!next) return std::unexpected(Error::from_errno(errno));
        current = std::move(next);
    }
    return current;
}

Result<UniqueFd> open_folder(int base, const std::vector<std::string_view>& parts, bool beneath) {
    if (parts.empty()) return open_folder_walk(base, parts);
    if (auto opened = open_folder_openat2(base, joined(parts), beneath)) return std::move(*opened);
    return open_folder_walk(base, parts);
}

}  // namespace

bool is_absent_error(int err) { return err == ENOENT || err == ELOOP || err == ENXIO || err == ENOTDIR; }

void use_component_walk_for_tests(bool on) { walk_only.store(on); }

PlainWalk walk_without_links(const std::string& path) {
    if (walk_only.load() || openat2_missing.load()) return PlainWalk::Unsettled;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return PlainWalk::Plain;
    }
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return PlainWalk::Missing;
    if (err == ENOSYS || err == EPERM) openat2_missing.store(true);
    return PlainWalk::Unsettled;
}

Status change_mode_held(int fd, mode_t mode) {
    // fchmod refuses an O_PATH descriptor; fchmodat2 takes one, and older
    // kernels reach the same file through the descriptor's entry in /proc.
    if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return std::unexpected(Error::from_errno(errno));
    const std::string held = fmt::format("/proc/self/fd/{}", fd);
    if (::chmod(held.c_str(), mode) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

Result<AnchoredPath> anchor_beneath(const FileSandbox& sandbox, std::string_view admitted) {
    if (!sandbox.slash_style || !admitted.starts_with('/')) return std::unexpected(Error::from_errno(ENOTSUP));
    const std::string* root = nullptr;
    for (const std::string& candidate : sandbox.roots) {
        if (path_within(admitted, candidate, true)) {
            root = &candidate;
            break;
        }
    }
    if (root == nullptr) return std::unexpected(Error::from_errno(EXDEV));

    const auto root_parts = path_components(*root, true);
    const auto all_parts = path_components(admitted, true);
    std::vector<std::string_view> inner(all_parts.begin() + static_cast<long>(root_parts.size()), all_parts.end());

    const bool plain = std::ranges::none_of(all_parts, [](std::string_view part) { return part == "." || part == ".."; });
    if (!inner.empty() && plain) {
        // Without "." or "..", one walk from "/" that refuses every link
        // cannot leave the root: it reaches what the walk below reaches.
        std::vector<std::string_view> folder(all_parts.begin(), all_parts.end() - 1);
        if (auto opened = open_folder_openat2(AT_FDCWD, "/" + joined(folder), false)) {
            if (!*opened) return std::unexpected(opened->error());
            return AnchoredPath{std::move(**opened), std::string(inner.back())};
        }
    }
    UniqueFd top(::open("/", kFolderFlags));
    if (!top) return std::unexpected(Error::from_errno(errno));
    auto root_dir = open_folder(top.get(), root_parts, false);
    if (!root_dir) return std::unexpected(root_dir.error());
    if (inner.empty()) return AnchoredPath{std::move(*root_dir), "."};

    const std::string name(inner.back());
    inner.pop_back();
    auto dir = open_folder(root_dir->get(), inner, true);
    if (!dir) return std::unexpected(dir.error());
    return AnchoredPath{std::move(*dir), name};
}

Result<struct stat> stat_at(const AnchoredPath& path, bool follow) {
    struct stat info {};
    if (::fstatat(path.dir.get(), path.name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(Error::from_errno(errno));
    }
    return info;
}

Result<UniqueFd> open_at(const AnchoredPath& path, int flags, mode_t mode) {
    UniqueFd fd(::openat(path.dir.get(), path.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    return fd;
}

}  // namespace telvoro
