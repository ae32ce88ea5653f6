#pragma once
// Handing to a home's owner what an earlier root process made in the
// agent's own folders of that home, without ever leaving the home: every
// step is a descriptor opened beneath the one before it with no link
// followed, and every change is made on the entry itself, never through a
// name the home's user could swap in between. A name there proves nothing
// (the home's user may rename any root folder it cannot enter into one of
// the agent's), so only what the owner could already read is handed over.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace telvoro::platform {

struct EntryId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const EntryId&) const = default;
};

// One of the agent's own folders that it makes owner-only, at its place in
// the home: an earlier root agent's is handed (and passed through) though the
// owner could not list it, when every name in it is one `made_there` takes,
// so handing it shows the owner no name of anything else. What those names
// hold is judged as any entry is.
struct OwnerOnlyFolder {
    std::string folder;  // relative to the home
    std::function<bool(std::string_view)> made_there;
};

// Whom the entries go to, and what never goes.
struct HandoverTo {
    uid_t uid = 0;
    gid_t gid = 0;  // takes the place of root's group
    std::vector<gid_t> groups;  // the owner's groups, for judging what it may read
    // The install's identity folder and files: never handed, never entered,
    // wherever they are found.
    std::vector<EntryId> identity;
    std::vector<OwnerOnlyFolder> owner_only;
};

struct HandoverFolderProblem {
    std::string folder;  // as the caller named it
    Error error;
};

// A root folder left as it is, and why; what it holds is neither walked nor named.
struct HandoverLeftFolder {
    std::string folder;  // relative to the home
    std::string_view why;
};

// Folders named in `HandoverCounts::left`; the others are only counted.
inline constexpr std::size_t kHandoverLeftNamed = 16;

struct HandoverCounts {
    std::size_t handed = 0;  // root's entries that became the owner's
    // Root's entries kept as they are: one the owner could not read, an
    // identity file, a file with a second name (it may be anything of the
    // system's), a device, another file system's entry, a folder too deep
    // to walk, or one whose change failed.
    std::size_t kept = 0;
    std::vector<HandoverLeftFolder> left;  // the first kHandoverLeftNamed root folders kept
    std::size_t left_unnamed = 0;          // and how many more
    std::vector<HandoverFolderProblem> problems;  // a folder that could not be walked at all
};

// Levels below a folder the walk enters; what lies deeper stays as it is.
inline constexpr std::size_t kHandoverMaxDepth = 64;

// Each of `folders` (names relative to the home open at `home`, the folder
// itself included) and everything in it, one entry at a time: what root owns
// becomes `to.uid`'s, with `to.gid` for root's group (another group stays).
// A root folder is entered and handed only when the owner could already
// reach, enter and list it by its mode bits, a root file only when the owner
// could already read it, and never an identity entry or one named like the
// identity's files. A folder that is not there is no problem; a link
// anywhere on the way to it is one. Links inside are handed over themselves
// and never followed; a folder is read a buffer at a time, so a folder of any
// size costs the same. `stopped` is asked as it goes; once true, the walk
// ends where it is.
HandoverCounts hand_over_root_entries(int home, const HandoverTo& to, std::span<const std::string> folders,
                                      const std::function<bool()>& stopped = {});

// The folder `folder` itself, on the same terms, counted into `counts`;
// nothing in it changes.
void hand_over_root_folder(int home, const HandoverTo& to, const std::string& folder, HandoverCounts& counts);

// A name the identity's files and folders have in any layout.
bool is_identity_name(std::string_view name);

}  // namespace telvoro::platform
