/*
 * Opens a sessions folder as a handle in one of two ways. sessions_folder_in compares path texts
 * and keeps the home only when the folder lies beneath it. open() follows that choice, going down
 * from the home's handle or opening the folder by name.
 */
#include "sessions/sessions_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/run_as_owner.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// `dir` below `home`, or none when it does not lie in it.
std::optional<fs::path> below(const fs::path& dir, const fs::path& home) {
    // Works on the text alone, without touching the disk. For home /home/a, /home/a/x gives "x",
    // while /home/ab gives "../ab" and so none.
    const fs::path rest = dir.lexically_normal().lexically_relative(home.lexically_normal());
    if (rest.empty() || rest == "." || *rest.begin() == "..") return std::nullopt;
    return rest;
}

}  // namespace

SessionsFolder sessions_folder_in(const fs::path& dir, const fs::path& home, std::optional<HomeOwner> owner) {
    if (!home.empty() && below(dir, home)) return SessionsFolder(dir, home, std::move(owner));
    return SessionsFolder(dir, {}, std::move(owner));
}

Result<HomeFolder> SessionsFolder::open(bool make) const {
    if (!home.empty()) {
        const auto rest = below(dir, home);
        if (!rest) return fail(dir.string() + " is not in the home folder");
        auto top = HomeFolder::open(home, owner);
        if (!top) return std::unexpected(top.error());
        return top->folder(rest->string(), make, 0700);
    }
    if (make) {
        const auto acting = RunAsOwner::enter(owner);
        if (!acting) return std::unexpected(acting.error());
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()));
    }
    auto opened = HomeFolder::open(dir, owner);
    if (!opened || !acting_users_only) return opened;
    struct stat info {};
    const uid_t user = owner ? owner->uid : ::geteuid();
    // Judged on the opened descriptor, so the folder checked is the one returned, even if its name
    // is changed meanwhile.
    if (::fstat(opened->fd(), &info) != 0 || info.st_uid != user || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(Error{dir.string() + " is not this user's folder", EACCES});
    }
    return opened;
}

}  // namespace telvoro
