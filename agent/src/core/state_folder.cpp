#include "core/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "core/log.h"
#include "platform/folder_entries.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Links followed on the way before it is taken for a loop, as the kernel counts.
constexpr int kMostLinks = 40;

// Whether an account other than root may add, rename or remove entries;
// root's group counts as root.
bool others_may_write(const struct stat& info) {
    return (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0);
}

std::optional<std::string> check(const fs::path& path, int links) {
    if (links > kMostLinks) return fmt::format("{}: too many links on the way", path.string());
    const std::vector<fs::path> parts(path.begin(), path.end());
    fs::path at = "/";
    struct stat above {};
    if (::lstat("/", &above) != 0 || above.st_uid != 0 || others_may_write(above)) {
        return std::string("/ is not root's alone");
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == ".") continue;
        if (parts[i] == "..") {
            // Every level so far is a folder with no link, so its parent is the real one.
            at = at.parent_path();
            if (::lstat(at.c_str(), &above) != 0) return fmt::format("{}: {}", at.string(), io_error_words(errno));
            continue;
        }
        const fs::path parent = at;
        at /= parts[i];
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) {
            if (errno != ENOENT) return fmt::format("{}: {}", at.string(), io_error_words(errno));
            // Root makes what is missing; nobody else may put something there first.
            if (others_may_write(above)) return fmt::format("{} may be written by other accounts", parent.string());
            return std::nullopt;
        }
        if (info.st_uid != 0) return fmt::format("{} belongs to uid {}", at.string(), info.st_uid);
        if (S_ISLNK(info.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(at, ec);
            if (ec) return fmt::format("{}: {}", at.string(), io_error_words(ec.value()));
            fs::path rest = target.is_absolute() ? target : parent / target;
            for (std::size_t j = i + 1; j < parts.size(); ++j) rest /= parts[j];
            return check(rest, links + 1);
        }
        // Root's file in the way: making the folder fails, and says so.
        if (!S_ISDIR(info.st_mode)) return std::nullopt;
        // In a sticky folder others may not rename or remove root's entries.
        if (others_may_write(above) && (above.st_mode & S_ISVTX) == 0) {
            return fmt::format("{} may be written by other accounts", parent.string());
        }
        above = info;
    }
    if (others_may_write(above)) return fmt::format("{} may be written by other accounts", at.string());
    return std::nullopt;
}

// Whether an existing folder is the agent's own to close: empty, or holding
// the lock file every agent run makes there. A folder given as --state-dir
// that others share (/var/lib) keeps its mode.
bool agents_own_folder(int fd) {
    struct stat lock {};
    if (::fstatat(fd, "telvoro-agent.lock", &lock, AT_SYMLINK_NOFOLLOW) == 0) return S_ISREG(lock.st_mode);
    platform::FolderEntries entries;
    return !entries.next(fd);
}

}  // namespace

std::optional<std::string> folder_not_roots_alone(const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    if (ec) return fmt::format("{}: {}", folder.string(), io_error_words(ec.value()));
    return check(absolute, 0);
}

std::optional<std::string> state_folder_not_roots_alone(const fs::path& state_dir) {
    if (::geteuid() != 0) return std::nullopt;
    return folder_not_roots_alone(state_dir);
}

Status make_state_folder(const fs::path& state_dir) { return make_state_folder(state_dir, ::geteuid() == 0); }

Status make_state_folder(const fs::path& state_dir, bool as_root) {
    std::error_code ec;
    if (!as_root) {
        fs::create_directories(state_dir, ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()));
        return {};
    }
    // Made closed, so nobody opens it in the moment before its mode is set.
    fs::path folder = state_dir.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    const bool made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(Error::from_errno(errno));
    // Judged and changed through one descriptor: the start has found the way
    // to it root's alone, so a link of root's there is followed.
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    // Another account's folder is not made root's here: the start refuses it.
    if (info.st_uid != 0 || (info.st_mode & 077) == 0) return {};
    if (!made && !agents_own_folder(fd.get())) {
        log_warn("{} is readable by others and holds more than the agent's state: its mode is left as it is",
                 state_dir.string());
        return {};
    }
    if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
    if (!made) log_warn("{} was readable by others - now 0700", state_dir.string());
    return {};
}

}  // namespace telvoro
