#pragma once
// Acting on files as the owner of a home folder on the calling thread only.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/home_owner.h"

namespace telvoro {

// While alive, the calling thread acts on files as the owner of a home folder
// when the process runs as root: its file-system user and group ids and its
// supplementary groups are the owner's, so nothing is made or changed with
// root's rights on a user's behalf (a set-user-id root program by upload and
// chmod, root-owned folders in the user's home). Only this thread changes; the
// destructor restores what it had. A process that is not root acts with its
// own rights and the guard does nothing.
// The user id whose file-system rights the calling thread acts with.
uid_t acting_uid();

class RunAsOwner {
public:
    static Result<RunAsOwner> enter(const std::string& home);
    // For a caller that acts as one owner many times: its ids looked up once.
    static Result<RunAsOwner> enter(const std::optional<HomeOwner>& owner);

    RunAsOwner(RunAsOwner&& other) noexcept;
    RunAsOwner& operator=(RunAsOwner&&) = delete;
    RunAsOwner(const RunAsOwner&) = delete;
    RunAsOwner& operator=(const RunAsOwner&) = delete;
    ~RunAsOwner();

    [[nodiscard]] bool active() const { return active_; }

private:
    RunAsOwner() = default;

    bool active_ = false;
    uid_t saved_uid_ = 0;
    gid_t saved_gid_ = 0;
    std::vector<gid_t> saved_groups_;
};

}  // namespace telvoro
