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
#include "platform/beneath_open.h"
#include "platform/home_owner.h"
#include "sessions/records.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The identity's folder and files as they stand now, so that one renamed
// into the agent's folders is known by what it is.
std::vector<platform::EntryId> identity_entries(int home_fd, const fs::path& home, const fs::path& identity_dir) {
    std::vector<platform::EntryId> ids;
    if (identity_dir.empty()) return ids;
    const fs::path relative = identity_dir.lexically_normal().lexically_relative(home.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return ids;
    const platform::BeneathHow how{
        .flags = O_PATH | O_NOFOLLOW, .mode = 0, .follow_inside = false, .folder_names = {}};
    for (const char* file : {"", "cloudcerts", "cloudcerts/UserCert.key", "deviceuuid.txt", "useruuid.txt"}) {
        const auto fd = platform::open_beneath(home_fd, (relative / file).string(), how);
        struct stat info {};
        if (fd && ::fstat(fd->get(), &info) == 0) ids.push_back({info.st_dev, info.st_ino});
    }
    return ids;
}

// What the agent itself makes in the folders it makes owner-only.
bool made_in_dot_folder(std::string_view name) {
    return name == "sessions" || name == "bin" || name == "automation-state";
}

bool made_in_sessions(std::string_view name) {
    for (std::string_view suffix : {".json", ".json.tmp", ".log", ".sock"}) {
        if (name.ends_with(suffix)) return is_record_hid(name.substr(0, name.size() - suffix.size()));
    }
    return false;
}

void log_counts(const platform::HandoverCounts& counts) {
    for (const auto& problem : counts.problems) {
        log_warn("files of an earlier version in {} not handed over: {}", problem.folder, error_words(problem.error));
    }
    for (const auto& left : counts.left) {
        log_info("files of an earlier version in {} left as they were: {}", left.folder, left.why);
    }
    if (counts.left_unnamed != 0) {
        log_info("files of an earlier version in {} more folders left as they were", counts.left_unnamed);
    }
    if (counts.handed != 0 || counts.kept != 0) {
        log_info("files of an earlier version handed to the home's owner: {}, kept as they were: {}", counts.handed,
                 counts.kept);
    }
}

}  // namespace

std::vector<platform::OwnerOnlyFolder> agent_owner_only_folders() {
    return {{".telvoro", made_in_dot_folder}, {".telvoro/sessions", made_in_sessions}};
}

void hand_over_earlier_root_files(const fs::path& home, const fs::path& identity_dir) {
    const auto owner = home_owner_of(home.string());
    if (!owner || !*owner) return;
    const UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    // The owner is the one of the folder now open, not of whatever the name held before.
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != (*owner)->uid) {
        log_warn("files of an earlier version not handed over: the home folder {} changed", home.string());
        return;
    }
    const platform::HandoverTo to{.uid = (*owner)->uid,
                                  .gid = (*owner)->gid,
                                  .groups = (*owner)->groups,
                                  .identity = identity_entries(fd.get(), home, identity_dir),
                                  .owner_only = agent_owner_only_folders()};
    const std::vector<std::string> folders(std::begin(kAgentHomeFolders), std::end(kAgentHomeFolders));
    auto counts = platform::hand_over_root_entries(fd.get(), to, folders, [] { return stop_requested(); });
    // ".telvoro" itself, which holds the sessions folder; only the folder
    // changes, as what else it holds is not the agent's.
    platform::hand_over_root_folder(fd.get(), to, ".telvoro", counts);
    log_counts(counts);
}

}  // namespace telvoro
