/*
 * Turns a path that admission has passed into an open folder descriptor plus one last name, so
 * that later system calls start from the descriptor and not from the whole text. anchor_beneath
 * does the walk, and stat_at and open_at act on what it returns. change_mode_held needs no path at
 * all: it works on a descriptor the caller already holds.
 */
#include "host/files/beneath.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace telvoro {

namespace {

// O_PATH is enough because the folder only serves as a starting point for other calls, and it asks
// for no read permission on the folder itself.
const platform::BeneathHow kFolderWithoutLinks{
    .flags = O_PATH | O_DIRECTORY, .follow_inside = false, .folder_names = {}};

// {"srv", "data"} gives "srv/data". No parts give an empty string, so putting "/" in front yields
// the file system's root.
std::string joined(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::string_view part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

}  // namespace

bool is_absent_error(int err) { return err == ENOENT || err == ELOOP || err == ENXIO || err == ENOTDIR; }

Status change_mode_held(int fd, mode_t mode) {
    // fchmod refuses an O_PATH descriptor; fchmodat2 takes one, and older
    // kernels reach the same file through the descriptor's entry in /proc.
    if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return {};
    // EPERM goes on to the fallback too, since a system call filter may answer it for a call it
    // does not know. A genuine refusal comes back from chmod below.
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
    // The root's components lead the admitted path, so skipping that many leaves the part below
    // it: root "/srv" and path "/srv/a/b" leave "a" and "b".
    std::vector<std::string_view> inner(all_parts.begin() + static_cast<long>(root_parts.size()), all_parts.end());

    const bool plain = std::ranges::none_of(all_parts, [](std::string_view part) { return part == "." || part == ".."; });
    if (!inner.empty() && plain) {
        // Without "." or "..", one walk from "/" that refuses every link
        // cannot leave the root: it reaches what the walk below reaches.
        std::vector<std::string_view> folder(all_parts.begin(), all_parts.end() - 1);
        auto opened = platform::open_folder_without_links("/" + joined(folder));
        if (!opened) return std::unexpected(opened.error());
        return AnchoredPath{std::move(*opened), std::string(inner.back())};
    }
    // Reached for the root itself, or when "." or ".." occurs. The root is opened first, so the
    // remaining parts are resolved from its descriptor.
    auto root_dir = platform::open_folder_without_links("/" + joined(root_parts));
    if (!root_dir) return std::unexpected(root_dir.error());
    if (inner.empty()) return AnchoredPath{std::move(*root_dir), "."};

    const std::string name(inner.back());
    inner.pop_back();
    auto dir = platform::open_beneath(root_dir->get(), joined(inner), kFolderWithoutLinks);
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
    // Combined with O_PATH, O_NOFOLLOW opens a final symbolic link itself instead of failing with
    // ELOOP, so such a caller must check the type of what it got.
    UniqueFd fd(::openat(path.dir.get(), path.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    return fd;
}

}  // namespace telvoro
