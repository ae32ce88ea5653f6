#include "platform/run_as_owner.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace telvoro {

namespace {

// The raw calls change only the calling thread; the C library's setgroups
// would change every thread of the process.
long set_fs_uid(uid_t uid) { return ::syscall(SYS_setfsuid, uid); }
long set_fs_gid(gid_t gid) { return ::syscall(SYS_setfsgid, gid); }
constexpr uid_t kQueryId = static_cast<uid_t>(-1);  // an invalid id changes nothing and returns the current one

Result<std::vector<gid_t>> thread_groups() {
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    if (count < 0) return std::unexpected(Error::from_errno(errno, "groups"));
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const long got = ::syscall(SYS_getgroups, groups.size(), groups.data());
    if (got < 0) return std::unexpected(Error::from_errno(errno, "groups"));
    groups.resize(static_cast<std::size_t>(got));
    return groups;
}

Status set_thread_groups(const std::vector<gid_t>& groups) {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
        return std::unexpected(Error::from_errno(errno, "groups"));
    }
    return {};
}

}  // namespace

uid_t acting_uid() { return static_cast<uid_t>(set_fs_uid(kQueryId)); }

Result<RunAsOwner> RunAsOwner::enter(const std::string& home) {
    auto owner = home_owner_of(home);
    if (!owner) return std::unexpected(owner.error());
    return enter(*owner);
}

Result<RunAsOwner> RunAsOwner::enter(const std::optional<HomeOwner>& owner) {
    RunAsOwner guard;
    if (!owner) return guard;
    auto saved_groups = thread_groups();
    if (!saved_groups) return std::unexpected(saved_groups.error());
    guard.saved_groups_ = std::move(*saved_groups);
    guard.saved_uid_ = static_cast<uid_t>(set_fs_uid(kQueryId));
    guard.saved_gid_ = static_cast<gid_t>(set_fs_gid(kQueryId));

    if (auto set = set_thread_groups(owner->groups); !set) return std::unexpected(set.error());
    guard.active_ = true;  // from here the destructor puts everything back
    set_fs_gid(owner->gid);
    set_fs_uid(owner->uid);
    if (static_cast<gid_t>(set_fs_gid(kQueryId)) != owner->gid ||
        static_cast<uid_t>(set_fs_uid(kQueryId)) != owner->uid) {
        return fail("the file-system identity of the home folder's owner could not be taken");
    }
    return guard;
}

RunAsOwner::RunAsOwner(RunAsOwner&& other) noexcept
    : active_(other.active_),
      saved_uid_(other.saved_uid_),
      saved_gid_(other.saved_gid_),
      saved_groups_(std::move(other.saved_groups_)) {
    other.active_ = false;
}

RunAsOwner::~RunAsOwner() {
    if (!active_) return;
    set_fs_uid(saved_uid_);
    set_fs_gid(saved_gid_);
    const bool groups_back = set_thread_groups(saved_groups_).has_value();
    if (!groups_back || static_cast<uid_t>(set_fs_uid(kQueryId)) != saved_uid_ ||
        static_cast<gid_t>(set_fs_gid(kQueryId)) != saved_gid_) {
        // A pool thread that kept a user's identity would run later work
        // with the wrong rights; stopping is the only safe answer.
        std::fputs("agentic lumo: the file-system identity of a worker thread could not be restored\n", stderr);
        std::abort();
    }
}

}  // namespace telvoro
