#pragma once
// Acting on an admitted path without trusting its text a second time: the
// folder it lies in is opened beneath its served root with no symbolic link
// followed on the way, and the operation then names only the last component
// relative to that folder. A folder swapped for a link after admission makes
// the open fail instead of leading outside the root.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "host/files/path_admission.h"
#include "platform/beneath_open.h"

namespace telvoro {

// An admitted path held as its folder and its last component ("." when the
// path is a served root itself).
struct AnchoredPath {
    UniqueFd dir;
    std::string name;
};

// Opens the folder of an admitted path beneath the first root that holds it.
// Fails with the system's error (ELOOP or ENOTDIR for a link on the way).
Result<AnchoredPath> anchor_beneath(const FileSandbox& sandbox, std::string_view admitted);

// The entry's metadata; `follow` reads what a symbolic link points to.
Result<struct stat> stat_at(const AnchoredPath& path, bool follow);

// openat of the last component with O_NOFOLLOW and O_CLOEXEC added.
Result<UniqueFd> open_at(const AnchoredPath& path, int flags, mode_t mode = 0);

// Sets the permission bits of the file held by `fd` (an O_PATH descriptor
// will do), so the mode changes on the very file that was judged, whatever
// its name now holds.
Status change_mode_held(int fd, mode_t mode);

// The errors of opening an admitted path that mean "not there as a plain
// entry": missing, a symbolic link where admission saw none, a FIFO without
// its other end, or a file where a folder was.
bool is_absent_error(int err);

// The walks themselves belong to the platform layer.
using platform::PlainWalk;
using platform::use_component_walk_for_tests;
using platform::walk_without_links;

}  // namespace telvoro
