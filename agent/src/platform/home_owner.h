#pragma once
// The owner of a home folder, as whom the agent acts there: the file-system
// ids a thread takes, and the identity a program started for the home runs
// with when the agent is root and the home is another user's.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace telvoro {

struct HomeOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // as initgroups would give them
    std::string home;           // HOME of the owner's programs
    std::string user;           // USER and LOGNAME; empty when the user database has no name
    bool operator==(const HomeOwner&) const = default;
};

// The owner of `home` with its primary group and groups from the user
// database (an owner it does not know keeps the folder's group only); none
// when the process is not root or root owns the home, as then nothing changes.
Result<std::optional<HomeOwner>> home_owner_of(const std::string& home);

// Whether a variable of the agent's environment passes to a program started
// for a home: the locale, time zone, shell, temporary folder, proxies and
// certificate bundles (USER and LOGNAME too, which an owner's replace). The
// rest is the agent's own.
bool passes_to_home_programs(std::string_view name);

// HOME, USER and LOGNAME of the owner in a "NAME=value" environment, in
// place of any the caller gave; without a name, no USER or LOGNAME at all.
void put_owner_environment(std::vector<std::string>& env, const HomeOwner& owner);
// The same over (name, value) pairs.
void put_owner_environment(std::vector<std::pair<std::string, std::string>>& env, const HomeOwner& owner);

namespace platform {

// The ids a forked child takes, laid out before the fork.
struct ChildIds {
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    std::size_t group_count = 0;
};

inline ChildIds child_ids_of(const HomeOwner& owner) {
    return {owner.uid, owner.gid, owner.groups.data(), owner.groups.size()};
}

// In a forked child before exec (async-signal-safe): the groups, then the
// group id, then the user id, and no capabilities left in any set. 0, or the
// system's error of the step that failed.
int take_child_ids(const ChildIds& ids);

}  // namespace platform

}  // namespace telvoro
