/*
 * Works on the entries of a folder through a descriptor kept open, so later system calls name
 * single entries relative to it instead of walking a path again. A handle begins with open or
 * open_home, and folder steps down from it to another handle with the same owner. Names are tested
 * with is_plain_entry_name before they reach the kernel, and TELVORO_ACT_AS_OWNER switches the
 * thread's ids until the enclosing scope ends. Rights are settled when a descriptor is opened, so
 * reading and listing go on after the ids are given back.
 */
#include "platform/home_folder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/folder_entries.h"
#include "platform/run_as_owner.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

Error system_error(int err) { return Error::from_errno(err); }

// The address of `name` in the folder open at `folder`, through the
// folder's descriptor, so the path is never resolved again by name.
Result<sockaddr_un> address_in(int folder, std::string_view name) {
    // Descriptor 7 and name "ctl" give "/proc/self/fd/7/ctl". The number means something only in
    // this process, and only while the folder stays open.
    const std::string path = fmt::format("/proc/self/fd/{}/{}", folder, name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the last byte must stay zero as
    // the terminator; the zeroed struct supplies it. The depth of the real folder does not count
    // here, only the digits and the name.
    if (path.size() >= sizeof address.sun_path) return std::unexpected(system_error(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

Status set_send_limit(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us, as tv_usec must stay below one million. A limit of zero
    // means no timeout at all to the kernel.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return std::unexpected(system_error(errno));
    }
    return {};
}

}  // namespace

// The zero byte is refused because the names go on as C strings: "a\0b" would otherwise act on
// "a".
bool is_plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Every act below holds `acting` for its whole length: the owner's ids on this thread.
#define TELVORO_ACT_AS_OWNER(owner)                                      \
    const auto acting = RunAsOwner::enter(owner);                        \
    if (!acting) return std::unexpected(acting.error())

Result<HomeFolder> HomeFolder::open(const fs::path& path, std::optional<HomeOwner> owner) {
    TELVORO_ACT_AS_OWNER(owner);
    // No O_NOFOLLOW here, unlike the steps in folder(): a link at the end of the caller's path is
    // followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::from_errno(errno, path.string()));
    return HomeFolder(std::move(fd), path, std::move(owner));
}

Result<HomeFolder> HomeFolder::open_home(const fs::path& home) {
    auto owner = home_owner_of(home.string());
    if (!owner) return std::unexpected(owner.error());
    return open(home, std::move(*owner));
}

Result<HomeFolder> HomeFolder::folder(std::string_view relative, bool make, mode_t mode) const {
    TELVORO_ACT_AS_OWNER(owner_);
    // The walk starts from a duplicate, so moving `at` downwards leaves this handle's own
    // descriptor open. An empty `relative` thus gives a second, independent handle on the same
    // folder.
    UniqueFd at(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!at) return std::unexpected(system_error(errno));
    fs::path path = path_;
    for (const fs::path& part : fs::path(relative)) {
        const std::string name = part.string();
        // "/logs/./old/" opens "logs", then "old": the leading slash, the dot and the empty last
        // part are skipped, so an absolute path is still taken beneath this folder.
        if (name.empty() || name == "." || name == "/") continue;
        // ".." ends up here. Levels made before it was met stay in place.
        if (!is_plain_entry_name(name)) return std::unexpected(system_error(EXDEV));
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(at.get(), name.c_str(), kFlags));
        if (!next && errno == ENOENT && make) {
            // EEXIST means someone else made the level since the failed open. The second open uses
            // the same flags, so a link put there is still refused.
            if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
                return std::unexpected(system_error(errno));
            }
            next.reset(::openat(at.get(), name.c_str(), kFlags));
        }
        if (!next) return std::unexpected(system_error(errno));
        at = std::move(next);
        // Kept only for path(); the walk itself goes by descriptor.
        path /= name;
    }
    return HomeFolder(std::move(at), std::move(path), owner_);
}

Result<UniqueFd> HomeFolder::open_file(std::string_view name, int flags, mode_t mode) const {
    if (!is_plain_entry_name(name)) return std::unexpected(system_error(EINVAL));
    TELVORO_ACT_AS_OWNER(owner_);
    // The view need not end in a zero byte, hence the string copy. `mode` counts only when the
    // flags create a file.
    UniqueFd fd(::openat(fd_.get(), std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(system_error(errno));
    return fd;
}

Result<std::string> HomeFolder::read_file(std::string_view name, std::size_t limit) const {
    auto fd = open_file(name, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    struct stat info {};
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read, even if the name is replaced meanwhile.
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(system_error(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(system_error(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(Error{"not a regular file", EINVAL});
    if (static_cast<std::size_t>(info.st_size) > limit) return std::unexpected(system_error(EFBIG));
    // The size above may be outdated by now. With a limit of 4096, 4097 bytes are asked for, so a
    // file that has grown shows as too big instead of being cut short unnoticed.
    auto bytes = read_all(fd->get(), limit + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > limit) return std::unexpected(system_error(EFBIG));
    return bytes;
}

Status HomeFolder::replace_file(std::string_view name, std::string_view temp, std::string_view bytes,
                                mode_t mode) const {
    if (!is_plain_entry_name(name) || !is_plain_entry_name(temp)) return std::unexpected(system_error(EINVAL));
    TELVORO_ACT_AS_OWNER(owner_);
    return replace_file_via_temp_at(fd_.get(), std::string(name), std::string(temp), bytes, {.mode = mode});
}

Status HomeFolder::chmod(std::string_view name, mode_t mode) const {
    TELVORO_ACT_AS_OWNER(owner_);
    // Has to come before the name check, which refuses an empty name.
    if (name.empty()) {
        if (::fchmod(fd_.get(), mode) != 0) return std::unexpected(system_error(errno));
        return {};
    }
    if (!is_plain_entry_name(name)) return std::unexpected(system_error(EINVAL));
    if (::fchmodat(fd_.get(), std::string(name).c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(system_error(errno));
    }
    return {};
}

Status HomeFolder::unlink(std::string_view name) const {
    if (!is_plain_entry_name(name)) return std::unexpected(system_error(EINVAL));
    TELVORO_ACT_AS_OWNER(owner_);
    // Without AT_REMOVEDIR a folder is refused, and a link is removed itself, not its target.
    if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return std::unexpected(system_error(errno));
    return {};
}

Status HomeFolder::unlink_socket(std::string_view name) const {
    if (!is_plain_entry_name(name)) return std::unexpected(system_error(EINVAL));
    TELVORO_ACT_AS_OWNER(owner_);
    const std::string entry(name);
    struct stat info {};
    // The entry itself is looked at, so a link to a socket counts as a link and ends in ENOTSOCK.
    if (::fstatat(fd_.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(system_error(errno));
    }
    if (!S_ISSOCK(info.st_mode)) return std::unexpected(system_error(ENOTSOCK));
    if (::unlinkat(fd_.get(), entry.c_str(), 0) != 0) return std::unexpected(system_error(errno));
    return {};
}

Status HomeFolder::rename(std::string_view from, std::string_view to) const {
    if (!is_plain_entry_name(from) || !is_plain_entry_name(to)) return std::unexpected(system_error(EINVAL));
    TELVORO_ACT_AS_OWNER(owner_);
    // An existing `to` is replaced in one step, with no moment at which the name is missing.
    if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0) {
        return std::unexpected(system_error(errno));
    }
    return {};
}

Result<std::vector<std::string>> HomeFolder::list() const {
    std::vector<std::string> names;
    // Each name is copied, since the view is valid only during its call.
    auto listed = each_entry([&names](std::string_view name) { names.emplace_back(name); });
    if (!listed) return std::unexpected(listed.error());
    return names;
}

Status HomeFolder::each_entry(const std::function<void(std::string_view name)>& each) const {
    // Declared outside the block so that the descriptor outlives the owner's ids.
    UniqueFd at;
    {
        // Only the open needs the owner's rights: the entries come through its descriptor.
        TELVORO_ACT_AS_OWNER(owner_);
        // Opening "." gives a read position of its own. A duplicate of fd_ would share one, and a
        // second listing would start where the first stopped.
        at.reset(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at) return std::unexpected(system_error(errno));
    }
    platform::FolderEntries entries;
    while (const auto entry = entries.next(at.get())) each(entry->name);
    return {};
}

Result<UniqueFd> HomeFolder::bind_socket(std::string_view name) const {
    if (!is_plain_entry_name(name)) return std::unexpected(system_error(EINVAL));
    // Built before anything is removed, so a name too long for an address leaves the existing
    // entry alone.
    auto address = address_in(fd_.get(), name);
    if (!address) return std::unexpected(address.error());
    TELVORO_ACT_AS_OWNER(owner_);
    const std::string entry(name);
    (void)::unlinkat(fd_.get(), entry.c_str(), 0);  // a stale socket of an earlier holder
    // Made under the owner's ids, as is the bind, so the new entry belongs to the owner. Being
    // non-blocking, accept returns at once when nobody is waiting.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(system_error(errno));
    // The chain stops at the first failure, so errno is that step's. If a step after bind fails,
    // the entry stays until the next bind_socket clears it.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::fchmodat(fd_.get(), entry.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(system_error(errno));
    }
    return fd;
}

Result<sockaddr_un> HomeFolder::socket_address(std::string_view name) const {
    if (!is_plain_entry_name(name)) return std::unexpected(system_error(EINVAL));
    TELVORO_ACT_AS_OWNER(owner_);
    struct stat info {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(system_error(errno));
    }
    // Anything else at the name (a link above all) is nobody listening.
    if (!S_ISSOCK(info.st_mode)) return std::unexpected(system_error(ECONNREFUSED));
    return address_in(fd_.get(), name);
}

Result<UniqueFd> HomeFolder::connect_socket(std::string_view name, std::chrono::milliseconds limit) const {
    // This takes and gives back the owner's ids on its own; they are taken again below because the
    // kernel checks write permission on the socket at connect.
    auto address = socket_address(name);
    if (!address) return std::unexpected(address.error());
    TELVORO_ACT_AS_OWNER(owner_);
    // Left blocking on purpose of the limit: a non-blocking connect would fail at once on a full
    // queue instead of waiting.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(system_error(errno));
    if (auto limited = set_send_limit(fd.get(), limit); !limited) return std::unexpected(limited.error());
    int r;
    // An interrupted connect on a Unix socket leaves nothing pending, so it can simply be
    // repeated. Each attempt gets the full limit again.
    do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    while (r != 0 && errno == EINTR);
    if (r != 0) return std::unexpected(system_error(errno));
    return fd;
}

#undef TELVORO_ACT_AS_OWNER

}  // namespace telvoro
