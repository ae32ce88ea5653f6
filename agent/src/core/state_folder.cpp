#include "core/state_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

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

}  // namespace telvoro
