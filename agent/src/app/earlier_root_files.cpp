#include "app/earlier_root_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/stop_flag.h"
#include "core/log.h"
#include "platform/home_handover.h"
#include "platform/home_owner.h"

namespace telvoro {

namespace {

// ".telvoro" itself, which holds the sessions folder: an earlier root agent
// made it root's and owner-only, so its owner could reach nothing inside.
// Only the folder changes; what else it holds is not the agent's.
std::size_t hand_over_dot_folder(int home, const HomeOwner& owner) {
    const UniqueFd dot(::openat(home, ".telvoro", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!dot || ::fstat(dot.get(), &info) != 0 || info.st_uid != 0) return 0;
    const gid_t group = info.st_gid == 0 ? owner.gid : info.st_gid;
    return ::fchown(dot.get(), owner.uid, group) == 0 ? 1 : 0;
}

}  // namespace

void hand_over_earlier_root_files(const std::filesystem::path& home) {
    const auto owner = home_owner_of(home.string());
    if (!owner || !*owner) return;
    const UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    // The owner is the one of the folder now open, not of whatever the name held before.
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != (*owner)->uid) {
        log_warn("files of an earlier version not handed over: the home folder {} changed", home.string());
        return;
    }
    const std::vector<std::string> folders(std::begin(kAgentHomeFolders), std::end(kAgentHomeFolders));
    auto counts = platform::hand_over_root_entries(fd.get(), (*owner)->uid, (*owner)->gid, folders,
                                                   [] { return stop_requested(); });
    counts.handed += hand_over_dot_folder(fd.get(), **owner);
    for (const auto& problem : counts.problems) {
        log_warn("files of an earlier version in {} not handed over: {}", problem.folder, error_words(problem.error));
    }
    if (counts.handed != 0 || counts.kept != 0) {
        log_info("files of an earlier version handed to the home's owner: {}, kept as they were: {}", counts.handed,
                 counts.kept);
    }
}

}  // namespace telvoro
