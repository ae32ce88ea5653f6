#include "platform/beneath_open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

namespace telvoro::platform {

namespace {

std::atomic<bool> walk_only{false};
std::atomic<bool> openat2_missing{false};

// Links followed on one walk before it is taken for a loop, as the kernel counts.
constexpr int kMaxLinks = 40;

Result<UniqueFd> failed(int err) { return std::unexpected(Error::from_errno(err)); }

// The names of a path, empty ones left out.
std::deque<std::string> names_of(std::string_view path) {
    std::deque<std::string> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (!name.empty()) out.emplace_back(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// openat2; none when the kernel does not offer it (or a test walks instead).
std::optional<Result<UniqueFd>> open_with_openat2(int base, const std::string& path, int flags, mode_t mode,
                                                  std::uint64_t resolve) {
    if (walk_only.load() || openat2_missing.load()) return std::nullopt;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = resolve;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof(how));
        if (fd >= 0) return Result<UniqueFd>(UniqueFd(static_cast<int>(fd)));
        const int err = errno;
        if (err == EINTR || err == EAGAIN) continue;  // a rename raced the lookup
        if (err == ENOSYS || err == EPERM) {
            // Old kernel, or a filter that refuses unknown calls.
            openat2_missing.store(true);
            return std::nullopt;
        }
        return failed(err);
    }
    return failed(EAGAIN);
}

// The rest of an absolute link's target when it lies under one of the
// folder's names; none when it leads out.
std::optional<std::string_view> inside_part(std::string_view target, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::string_view folder = std::string_view(name).substr(0, name.find_last_not_of('/') + 1);
        if (folder.empty() || !target.starts_with(folder)) continue;
        const std::string_view rest = target.substr(folder.size());
        if (rest.empty() || rest.front() == '/') return rest;
    }
    return std::nullopt;
}

// One name at a time, each opened with O_NOFOLLOW: a link is read and its
// target walked in its place, from the folder it stands in, never above the
// walk's own folder.
Result<UniqueFd> walk(int base, std::string_view relative, const BeneathHow& how) {
    std::vector<UniqueFd> walked;  // the folders entered, below `base`
    const auto here = [&] { return walked.empty() ? base : walked.back().get(); };
    std::deque<std::string> rest = names_of(relative);
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (!how.follow_inside || walked.empty()) return failed(EXDEV);
            walked.pop_back();
            continue;
        }
        const bool last = rest.empty();
        const int flags = (last ? how.flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(here(), name.c_str(), flags, how.mode));
        const int err = next ? 0 : errno;
        bool is_link = !next && (err == ELOOP || err == ENOTDIR);
        if (next && last && (how.flags & O_PATH) != 0) {
            struct stat info {};
            is_link = ::fstat(next.get(), &info) == 0 && S_ISLNK(info.st_mode);
        }
        if (!is_link) {
            if (!next) return failed(err);
            if (last) return next;
            walked.push_back(std::move(next));
            continue;
        }
        const std::optional<std::string> target = how.follow_inside ? link_target(here(), name) : std::nullopt;
        if (!target) return failed(next ? ELOOP : err);
        if (++links > kMaxLinks) return failed(ELOOP);
        std::deque<std::string> more;
        if (target->starts_with('/')) {
            const auto inside = inside_part(*target, how.folder_names);
            if (!inside) return failed(EXDEV);
            walked.clear();
            more = names_of(*inside);
        } else {
            more = names_of(*target);
        }
        rest.insert(rest.begin(), more.begin(), more.end());
    }
    // The path named the folder itself.
    UniqueFd self(::openat(here(), ".", (how.flags & ~O_CREAT) | O_CLOEXEC));
    if (!self) return failed(errno);
    return self;
}

}  // namespace

void use_component_walk_for_tests(bool on) { walk_only.store(on); }

std::optional<std::string> link_target(int folder, const std::string& name) {
    std::vector<char> buffer(PATH_MAX);
    const ssize_t length = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

Result<UniqueFd> open_beneath(int folder, std::string_view relative, const BeneathHow& how) {
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    const std::uint64_t resolve =
        RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (how.follow_inside ? 0 : RESOLVE_NO_SYMLINKS);
    auto opened = open_with_openat2(folder, path, how.flags, how.mode, resolve);
    // The kernel takes every absolute link for a step out; one that names the
    // folder again is settled by the walk.
    const bool absolute_link = opened && !*opened && (*opened).error().sys_errno == EXDEV &&
                               how.follow_inside && !how.folder_names.empty();
    if (opened && !absolute_link) return std::move(*opened);
    return walk(folder, path, how);
}

Result<UniqueFd> open_folder_without_magic_links(const std::string& path) {
    constexpr int kFlags = O_PATH | O_DIRECTORY;
    auto opened = open_with_openat2(AT_FDCWD, path, kFlags, 0, RESOLVE_NO_MAGICLINKS);
    if (!opened) {
        // Without openat2 the path is resolved as text first, so /proc's
        // links name what they show in this namespace, and walked without links.
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) return failed(errno);
        const std::string resolved(real);
        std::free(real);
        opened = open_folder_without_links(resolved);
    }
    if (!*opened) return std::move(*opened);
    struct statfs where {};
    if (::fstatfs((*opened)->get(), &where) != 0) return failed(errno);
    if (where.f_type == PROC_SUPER_MAGIC) return failed(EACCES);
    return std::move(*opened);
}

Result<UniqueFd> open_folder_without_links(const std::string& path) {
    if (!path.starts_with('/')) return failed(EINVAL);
    UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return failed(errno);
    return open_beneath(top.get(), std::string_view(path).substr(1),
                        {.flags = O_PATH | O_DIRECTORY, .follow_inside = false, .folder_names = {}});
}

PlainWalk walk_without_links(const std::string& path) {
    const auto opened = open_with_openat2(AT_FDCWD, path, O_PATH, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (!opened) return PlainWalk::Unsettled;
    if (*opened) return PlainWalk::Plain;
    const int err = opened->error().sys_errno;
    return err == ENOENT || err == ENOTDIR ? PlainWalk::Missing : PlainWalk::Unsettled;
}

}  // namespace telvoro::platform
