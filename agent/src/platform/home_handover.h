#pragma once
// Handing to a home's owner what an earlier root process made in the
// agent's own folders of that home, without ever leaving the home: every
// step is a descriptor opened beneath the one before it with no link
// followed, and every change is made on the entry itself, never through a
// name the home's user could swap in between.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace telvoro::platform {

struct HandoverFolderProblem {
    std::string folder;  // as the caller named it
    Error error;
};

struct HandoverCounts {
    std::size_t handed = 0;  // root's entries that became the owner's
    // Root's entries kept as they are: a file with a second name (it may be
    // anything of the system's), a device, another file system's entry, an
    // entry too deep to walk, or one whose change failed.
    std::size_t kept = 0;
    std::vector<HandoverFolderProblem> problems;  // a folder that could not be walked at all
};

// Levels below a folder the walk enters; what lies deeper stays as it is.
inline constexpr std::size_t kHandoverMaxDepth = 64;

// Each of `folders` (names relative to the home open at `home`, the folder
// itself included) and everything in it, one entry at a time: what root owns
// becomes `uid`'s, with `gid` for root's group (another group stays). A
// folder that is not there is no problem; a link anywhere on the way to it
// is one. Links inside are handed over themselves and never followed; a
// folder is read a buffer at a time, so a folder of any size costs the same.
// `stopped` is asked as it goes; once true, the walk ends where it is.
HandoverCounts hand_over_root_entries(int home, uid_t uid, gid_t gid, std::span<const std::string> folders,
                                      const std::function<bool()>& stopped = {});

}  // namespace telvoro::platform
