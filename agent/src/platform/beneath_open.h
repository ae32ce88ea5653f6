#pragma once
// Opening a path with the kernel doing the resolving, so that no name on the
// way can lead where the caller did not mean to go: beneath a folder's
// descriptor (no "..", no link out of it), and never through one of /proc's
// links that jump to another process's files or mount namespace. openat2
// where the kernel has it, else a walk of one name at a time with O_NOFOLLOW.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace telvoro::platform {

struct BeneathHow {
    int flags = 0;  // open(2) flags of the last name; O_CLOEXEC is added
    mode_t mode = 0;
    // False: no symbolic link at all (ELOOP or ENOTDIR). True: a link is
    // followed while it stays beneath the folder.
    bool follow_inside = true;
    // The folder's absolute names: a link to an absolute path under one of
    // them is inside. Any other absolute link leads out (EXDEV).
    std::vector<std::string> folder_names;
};

// `relative` beneath the folder open at `folder` ("" or "." is the folder
// itself). A step out fails with EXDEV, a magic link with ELOOP, otherwise
// the system's error.
Result<UniqueFd> open_beneath(int folder, std::string_view relative, const BeneathHow& how);

// The folder at `path` (links followed, but none of /proc's magic ones), as
// an O_PATH descriptor; a folder of /proc itself fails with EACCES.
Result<UniqueFd> open_folder_without_magic_links(const std::string& path);

// The folder at `path`, absolute, with no symbolic link on the way (ELOOP or
// ENOTDIR for one).
Result<UniqueFd> open_folder_without_links(const std::string& path);

// The target of the symbolic link `name` in `folder`; none when it is no link.
std::optional<std::string> link_target(int folder, const std::string& name);

// How a walk of an absolute path through the kernel, refusing every symbolic
// link on the way, ended: every component is there and none is a link; a
// component is missing or is not a folder where one was needed (ENOENT,
// ENOTDIR); or anything else (a link, no access, no openat2), which the
// caller must settle with a full resolution.
enum class PlainWalk { Plain, Missing, Unsettled };

PlainWalk walk_without_links(const std::string& path);

// Resolution by opening one component at a time even where the kernel offers
// openat2, so tests cover the path older kernels take.
void use_component_walk_for_tests(bool on);

}  // namespace telvoro::platform
