#include "platform/home_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "platform/beneath_open.h"
#include "platform/folder_entries.h"

namespace telvoro::platform {

namespace {

struct HandoverLevel {
    UniqueFd fd;
    FolderEntries entries;
};

class HandoverWalk {
public:
    HandoverWalk(uid_t uid, gid_t gid, HandoverCounts& counts) : uid_(uid), gid_(gid), counts_(counts) {}

    void folder(int home, const std::string& relative, const std::function<bool()>& stopped) {
        const BeneathHow how{.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK,
                             .mode = 0,
                             .follow_inside = false,
                             .folder_names = {}};
        auto top = open_beneath(home, relative, how);
        if (!top) {
            if (top.error().sys_errno != ENOENT) counts_.problems.push_back({relative, top.error()});
            return;
        }
        struct stat info {};
        if (::fstat(top->get(), &info) != 0) {
            counts_.problems.push_back({relative, Error::from_errno(errno)});
            return;
        }
        device_ = info.st_dev;
        hand(top->get(), info);
        std::vector<HandoverLevel> levels;
        levels.push_back({std::move(*top), {}});
        std::size_t seen = 0;
        while (!levels.empty()) {
            if (stopped && ++seen % 256 == 0 && stopped()) return;
            HandoverLevel& level = levels.back();
            const auto entry = level.entries.next(level.fd.get());
            if (!entry) {
                levels.pop_back();
                continue;
            }
            const std::string name(entry->name);
            if (auto below = enter(level.fd.get(), name, entry->type)) {
                if (levels.size() > kHandoverMaxDepth) {
                    ++counts_.kept;
                    continue;
                }
                levels.push_back({std::move(*below), {}});
                continue;
            }
            if (entry->type != DT_DIR) other(level.fd.get(), name);
        }
    }

private:
    // The folder `name` of `parent`, handed over when root's; none when it is
    // no folder of this file system (a link is no folder here).
    std::optional<UniqueFd> enter(int parent, const std::string& name, unsigned char type) {
        if (type != DT_DIR && type != DT_UNKNOWN) return std::nullopt;
        UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            if (type == DT_DIR && errno != ENOENT) ++counts_.kept;
            return std::nullopt;
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || info.st_dev != device_) {
            if (info.st_uid == 0) ++counts_.kept;
            return std::nullopt;
        }
        hand(fd.get(), info);
        return fd;
    }

    // Any other entry, the link itself for a link, never what it names.
    void other(int parent, const std::string& name) {
        struct stat info {};
        // The owner's entries, nearly all of them after the first start, cost one look.
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != 0) return;
        UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != 0) return;
        // A folder here was swapped in since the listing; it is not walked.
        if (S_ISDIR(info.st_mode) || info.st_dev != device_ || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ||
            (!S_ISLNK(info.st_mode) && info.st_nlink > 1)) {
            ++counts_.kept;
            return;
        }
        change(fd.get(), info);
    }

    void hand(int fd, const struct stat& info) {
        if (info.st_uid == 0) change(fd, info);
    }

    void change(int fd, const struct stat& info) {
        const gid_t group = info.st_gid == 0 ? gid_ : static_cast<gid_t>(-1);
        if (::fchownat(fd, "", uid_, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) {
            ++counts_.handed;
        } else {
            ++counts_.kept;
        }
    }

    uid_t uid_;
    gid_t gid_;
    HandoverCounts& counts_;
    dev_t device_ = 0;
};

}  // namespace

HandoverCounts hand_over_root_entries(int home, uid_t uid, gid_t gid, std::span<const std::string> folders,
                                      const std::function<bool()>& stopped) {
    HandoverCounts counts;
    HandoverWalk handover(uid, gid, counts);
    for (const std::string& folder : folders) {
        if (stopped && stopped()) break;
        handover.folder(home, folder, stopped);
    }
    return counts;
}

}  // namespace telvoro::platform
