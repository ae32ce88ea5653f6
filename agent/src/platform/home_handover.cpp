#include "platform/home_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <variant>

#include "base/files.h"
#include "platform/folder_entries.h"

namespace telvoro::platform {

namespace {

constexpr std::string_view kNotReachable = "the owner could not reach it";
constexpr std::string_view kNotListable = "the owner could not enter and list it";
constexpr std::string_view kIdentity = "it is the install's identity";
constexpr std::string_view kIdentityName = "it is named as the identity's files are";

// Permission bits of one class of a mode.
constexpr unsigned kRead = 4;
constexpr unsigned kWrite = 2;
constexpr unsigned kSearch = 1;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct HandoverLevel {
    UniqueFd fd;
    FolderEntries entries;
    std::string path;  // relative to the home, for the log
};

// What entering a listed name came to: a folder to walk, a folder settled
// (handed, left or gone), or no folder at all.
struct Settled {};
struct NoFolder {};
using Entered = std::variant<UniqueFd, Settled, NoFolder>;

class HandoverWalk {
public:
    HandoverWalk(const HandoverTo& to, HandoverCounts& counts) : to_(to), counts_(counts) {}

    void folder(int home, const std::string& relative, bool whole, const std::function<bool()>& stopped) {
        struct stat info {};
        auto top = open_top(home, relative, info);
        if (!top) return;
        device_ = info.st_dev;
        if (const auto why = refusal(top->get(), info, {}, relative); !why.empty()) {
            leave(relative, why, info);
            return;
        }
        hand(top->get(), info);
        if (!whole) return;
        std::vector<HandoverLevel> levels;
        levels.push_back({std::move(*top), {}, relative});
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
            Entered below = enter(level, name, entry->type, levels.size());
            if (auto* fd = std::get_if<UniqueFd>(&below)) {
                levels.push_back({std::move(*fd), {}, level.path + "/" + name});
            } else if (std::holds_alternative<NoFolder>(below)) {
                other(level.fd.get(), name);
            }
        }
    }

private:
    // `relative` opened one name at a time from the home, no link followed,
    // each folder on the way judged as it is opened (one the owner could not
    // pass through ends the walk there); none when it is not there or may
    // not be reached.
    std::optional<UniqueFd> open_top(int home, const std::string& relative, struct stat& info) {
        UniqueFd at;
        struct stat above {};
        std::string walked;  // the names opened so far
        std::size_t from = 0;
        while (from < relative.size()) {
            const std::size_t slash = std::min(relative.find('/', from), relative.size());
            const std::string name = relative.substr(from, slash - from);
            from = slash + 1;
            if (name.empty()) continue;
            if (name == "." || name == "..") {
                counts_.problems.push_back({relative, Error::from_errno(EXDEV)});
                return std::nullopt;
            }
            UniqueFd next(::openat(at ? at.get() : home, name.c_str(), kFolderFlags));
            if (!next) {
                if (errno != ENOENT) counts_.problems.push_back({relative, Error::from_errno(errno)});
                return std::nullopt;
            }
            if (::fstat(next.get(), &info) != 0) {
                counts_.problems.push_back({relative, Error::from_errno(errno)});
                return std::nullopt;
            }
            // The folder above, once what it holds is there; what is left is
            // the one below it, counted once however many names pass there.
            if (at && (is_identity(above) || !owner_may_folder(at.get(), above, walked, kSearch))) {
                leave(relative, kNotReachable, info);
                return std::nullopt;
            }
            above = info;
            at = std::move(next);
            walked += walked.empty() ? name : "/" + name;
        }
        if (!at) {
            counts_.problems.push_back({relative, Error::from_errno(EINVAL)});
            return std::nullopt;
        }
        return at;
    }

    Entered enter(const HandoverLevel& level, const std::string& name, unsigned char type, std::size_t depth) {
        if (type != DT_DIR && type != DT_UNKNOWN) return NoFolder{};
        UniqueFd fd(::openat(level.fd.get(), name.c_str(), kFolderFlags));
        // Not a folder (any more): looked at as it is now.
        if (!fd) return NoFolder{};
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return Settled{};
        if (info.st_dev != device_) {
            if (info.st_uid == 0) ++counts_.kept;
            return Settled{};
        }
        const std::string path = level.path + "/" + name;
        if (const auto why = refusal(fd.get(), info, name, path); !why.empty()) {
            leave(path, why, info);
            return Settled{};
        }
        if (depth > kHandoverMaxDepth) {
            if (info.st_uid == 0) ++counts_.kept;
            return Settled{};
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
            (!S_ISLNK(info.st_mode) && info.st_nlink > 1) || is_identity(info) || is_identity_name(name) ||
            !owner_may_use(info)) {
            ++counts_.kept;
            return;
        }
        change(fd.get(), info);
    }

    // Why the folder open at `fd`, found at `path`, stays as it is and is not
    // walked; empty when it may be.
    std::string_view refusal(int fd, const struct stat& info, std::string_view name, const std::string& path) const {
        if (is_identity(info)) return kIdentity;
        if (is_identity_name(name)) return kIdentityName;
        if (!owner_may_folder(fd, info, path, kRead | kSearch)) return kNotListable;
        return {};
    }

    bool owner_may_folder(int fd, const struct stat& info, const std::string& path, unsigned need) const {
        if (owner_may(info, need)) return true;
        const auto own = std::ranges::find(to_.owner_only, path, &OwnerOnlyFolder::folder);
        return info.st_uid == 0 && own != to_.owner_only.end() && holds_only(fd, own->made_there);
    }

    // Whether every name in the folder open at `fd` is one `made_there` takes.
    static bool holds_only(int fd, const std::function<bool(std::string_view)>& made_there) {
        const UniqueFd again(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!again) return false;
        FolderEntries entries;
        while (const auto entry = entries.next(again.get())) {
            if (!made_there(entry->name)) return false;
        }
        return true;
    }

    // The bits of the class the kernel would judge the owner by: its own
    // entry's (which it may change at will), the group's when it is in the
    // entry's group, else the others'.
    bool owner_may(const struct stat& info, unsigned need) const {
        if (info.st_uid == to_.uid) return true;
        const bool in_group = info.st_gid == to_.gid || std::ranges::find(to_.groups, info.st_gid) != to_.groups.end();
        const unsigned bits = in_group ? (info.st_mode >> 3) & 7U : info.st_mode & 7U;
        return (bits & need) == need;
    }

    // A link is read by anyone who reaches it; a socket is used by connecting, which takes writing.
    bool owner_may_use(const struct stat& info) const {
        if (S_ISLNK(info.st_mode)) return true;
        return owner_may(info, S_ISSOCK(info.st_mode) ? kRead | kWrite : kRead);
    }

    bool is_identity(const struct stat& info) const {
        return std::ranges::find(to_.identity, EntryId{info.st_dev, info.st_ino}) != to_.identity.end();
    }

    // One of root's folders kept as it is, named in the log without what it holds.
    void leave(const std::string& path, std::string_view why, const struct stat& info) {
        if (info.st_uid != 0) return;
        ++counts_.kept;
        if (counts_.left.size() < kHandoverLeftNamed) {
            counts_.left.push_back({path, why});
        } else {
            ++counts_.left_unnamed;
        }
    }

    void hand(int fd, const struct stat& info) {
        if (info.st_uid == 0) change(fd, info);
    }

    void change(int fd, const struct stat& info) {
        const gid_t group = info.st_gid == 0 ? to_.gid : static_cast<gid_t>(-1);
        if (::fchownat(fd, "", to_.uid, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) {
            ++counts_.handed;
        } else {
            ++counts_.kept;
        }
    }

    const HandoverTo& to_;
    HandoverCounts& counts_;
    dev_t device_ = 0;
};

}  // namespace

bool is_identity_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kNames = {
        ".telbon", ".telvorodata", ".pelworthaidata", "cloudcerts", "sshcerts", "deviceuuid.txt", "useruuid.txt"};
    return std::ranges::find(kNames, name) != kNames.end() || name.starts_with("UserCert.") ||
           name.ends_with("UserPublicCert.pub") || name.ends_with(".key") || name.ends_with(".pem");
}

HandoverCounts hand_over_root_entries(int home, const HandoverTo& to, std::span<const std::string> folders,
                                      const std::function<bool()>& stopped) {
    HandoverCounts counts;
    HandoverWalk handover(to, counts);
    for (const std::string& folder : folders) {
        if (stopped && stopped()) break;
        handover.folder(home, folder, true, stopped);
    }
    return counts;
}

void hand_over_root_folder(int home, const HandoverTo& to, const std::string& folder, HandoverCounts& counts) {
    HandoverWalk(to, counts).folder(home, folder, false, {});
}

}  // namespace telvoro::platform
