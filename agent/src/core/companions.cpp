#include "core/companions.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/layout.h"
#include "core/log.h"
#include "platform/command_line.h"

namespace telvoro {

namespace {

// The release signing key of the service's deployment (Ed25519 public key,
// 64 hexadecimal digits), given to the build as TELVORO_RELEASE_PUBLIC_KEY_HEX.
// Without it the agent trusts no release.
#ifdef TELVORO_RELEASE_PUBLIC_KEY_HEX
constexpr std::string_view kReleasePublicKeyHex = TELVORO_RELEASE_PUBLIC_KEY_HEX;
#else
constexpr std::string_view kReleasePublicKeyHex = "";
#endif
static_assert(kReleasePublicKeyHex.empty() || decode_release_key_hex(kReleasePublicKeyHex).has_value(),
              "TELVORO_RELEASE_PUBLIC_KEY_HEX must be 64 hexadecimal digits");

bool counts_as_set(const char* value) {
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

// The first command-line argument after the program name, from the kernel's
// copy of the command line.
std::optional<std::string> first_command_argument() {
    auto words = platform::own_command_line();
    if (!words || words->size() < 2) return std::nullopt;
    return std::move((*words)[1]);
}

std::optional<struct stat> stat_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// As a service the daemon runs with the service's rights, so a path from the
// environment must be one only the administrator could have put there.
bool service_may_run(const std::filesystem::path& candidate) {
    if (!is_root_owned_and_private(candidate)) return false;
    if (candidate == candidate.root_path()) return true;  // no folder above it
    return is_root_owned_and_private(candidate.parent_path());
}

// The kernel's own bound on links followed while resolving one path.
constexpr int kMaxLinksFollowed = 40;

std::string does_not_belong(const std::filesystem::path& path) {
    return fmt::format("{} does not belong to root", path.string());
}

std::string others_may_change(const std::filesystem::path& path) {
    return fmt::format("{} may be changed by others than root", path.string());
}

// Whether an access list stands on `path`: its mask then takes the place of
// the group bits, and the users and groups it names may write too. One that
// cannot be read counts as there.
bool has_access_list(const std::filesystem::path& path, bool follow) {
    constexpr const char* kAccessList = "system.posix_acl_access";
    const ssize_t size = follow ? ::getxattr(path.c_str(), kAccessList, nullptr, 0)
                                : ::lgetxattr(path.c_str(), kAccessList, nullptr, 0);
    return size >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

// Root's group is root: its write bit lets no one else in, unless an access
// list names others.
bool writable_by_others(const std::filesystem::path& path, const struct stat& info, bool follow = false) {
    if ((info.st_mode & S_IWOTH) != 0) return true;
    if ((info.st_mode & S_IWGRP) == 0) return false;
    return info.st_gid != 0 || has_access_list(path, follow);
}

// Whoever may write a folder may replace what is in it; in a sticky folder
// only the entry's owner (and the folder's) may.
std::optional<std::string> entry_problem(const std::filesystem::path& folder, const struct stat& folder_info,
                                         const std::filesystem::path& entry, const struct stat& entry_info) {
    if (folder_info.st_uid != 0) return does_not_belong(folder);
    if (!writable_by_others(folder, folder_info)) return std::nullopt;
    if ((folder_info.st_mode & S_ISVTX) == 0) return others_may_change(folder);
    if (entry_info.st_uid != 0) return does_not_belong(entry);
    return std::nullopt;
}

std::optional<std::string> lstat_problem(const std::filesystem::path& path, struct stat& info) {
    if (::lstat(path.c_str(), &info) == 0) return std::nullopt;
    return fmt::format("{}: {}", path.string(), io_error_words(errno));
}

// Once per text, so a candidate looked at every minute is not a line a minute.
void warn_once_per_text(const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (said.size() >= 64 || !said.insert(text).second) return;
    }
    log_warn(text);
}

// As root, a candidate is taken only when nobody else could have written it.
std::optional<std::filesystem::path> judged_candidate(const std::filesystem::path& candidate, bool as_root,
                                                      bool warn) {
    if (!as_root) return candidate;
    if (auto why = why_not_root_only(candidate)) {
        if (warn) warn_once_per_text(fmt::format("tel-vipd {} passed over: the agent runs as root and {}",
                                                 candidate.string(), *why));
        return std::nullopt;
    }
    // A bare name would be looked up on PATH by a start: run what was judged.
    if (!candidate.has_parent_path()) return std::filesystem::path(".") / candidate;
    return candidate;
}

std::optional<std::filesystem::path> from_environment(bool as_root) {
    const char* value = std::getenv("TEL_VIPD_BIN");
    if (value == nullptr) return std::nullopt;
    const std::filesystem::path candidate(value);
    if (!running_as_service()) {
        // Nothing to run there: falls through silently.
        if (!is_executable_file(candidate)) return std::nullopt;
        return judged_candidate(candidate, as_root, true);
    }
    if (service_may_run(candidate)) {
        if (!is_executable_file(candidate)) return std::nullopt;
        if (auto taken = judged_candidate(candidate, as_root, false)) return taken;
    }
    static std::once_flag warned;
    std::call_once(warned, [&] {
        log_warn(fmt::format("TEL_VIPD_BIN={} ignored: as a service the agent takes only a root-owned "
                             "tel-vipd no one else can write (R-9)",
                             value));
    });
    return std::nullopt;
}

}  // namespace

bool running_as_service_given(const char* invocation_id, const char* xpc_service_name,
                              std::optional<std::string_view> first_argument) {
    return counts_as_set(invocation_id) || counts_as_set(xpc_service_name) || first_argument == "service";
}

bool running_as_service() {
    const auto first = first_command_argument();
    return running_as_service_given(std::getenv("INVOCATION_ID"), std::getenv("XPC_SERVICE_NAME"),
                                    first ? std::optional<std::string_view>(*first) : std::nullopt);
}

std::filesystem::path staged_vipd_path(const std::filesystem::path& state_dir) {
    return state_dir / "vipd" / "tel-vipd";
}

std::filesystem::path link_binary_path(const std::filesystem::path& daemon_path) {
    std::string text = daemon_path.native();
    // A trailing "/" is not a component.
    while (!text.empty() && text.back() == '/') text.pop_back();
    std::string folder;
    if (text.empty()) {
        folder = ".";  // the empty path or the root folder alone has no folder
    } else if (const auto slash = text.rfind('/'); slash != std::string::npos) {
        folder = text.substr(0, slash);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (folder.empty()) folder = "/";
    }
    if (folder.empty()) return "tel-link";
    if (folder.back() == '/') return folder + "tel-link";
    return folder + "/tel-link";
}

std::optional<std::filesystem::path> locate_vipd_binary(const InstallLayout& layout, bool as_root) {
    if (auto candidate = from_environment(as_root)) return candidate;
    for (auto path : {staged_vipd_path(layout.state_dir),
                      find_client_data_dir(layout) / "scripts" / "system" / "virtualip" / "bin" / "tel-vipd",
                      layout.virtualip_dir / "bin" / "tel-vipd"}) {
        if (!is_executable_file(path)) continue;
        if (auto taken = judged_candidate(path, as_root, true)) return taken;
    }
    return std::nullopt;
}

bool agent_runs_as_root() { return ::geteuid() == 0; }

namespace {

std::optional<std::string> why_not_root_only_as(const std::filesystem::path& path, bool folder) {
    namespace fs = std::filesystem;
    if (path.empty()) return std::string("the path is empty");
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return fmt::format("{}: {}", path.string(), io_error_words(ec.value()));

    // Resolved the way the kernel does: `at` is the folder reached so far, each
    // of its components judged on the way down.
    std::deque<std::string> pending;
    for (const auto& part : absolute.relative_path()) pending.push_back(part.string());
    fs::path at = "/";
    struct stat at_info {};
    if (auto problem = lstat_problem(at, at_info)) return problem;
    if (at_info.st_uid != 0) return does_not_belong(at);
    if (writable_by_others(at, at_info) && (at_info.st_mode & S_ISVTX) == 0) return others_may_change(at);
    fs::path last = at;
    struct stat last_info = at_info;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (!S_ISDIR(last_info.st_mode)) return fmt::format("{} is not a folder", last.string());
        if (name.empty() || name == ".") continue;
        at = last;
        at_info = last_info;
        if (name == "..") {
            last = at.parent_path();
            if (auto problem = lstat_problem(last, last_info)) return problem;
            continue;
        }
        const fs::path entry = at / name;
        struct stat info {};
        if (auto problem = lstat_problem(entry, info)) return problem;
        if (auto problem = entry_problem(at, at_info, entry, info)) return problem;
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinksFollowed) return fmt::format("{}: too many links", entry.string());
            const fs::path target = fs::read_symlink(entry, ec);
            if (ec) return fmt::format("{}: {}", entry.string(), io_error_words(ec.value()));
            std::deque<std::string> parts;
            for (const auto& part : target.relative_path()) parts.push_back(part.string());
            pending.insert(pending.begin(), parts.begin(), parts.end());
            if (target.is_absolute()) {
                last = "/";
                if (auto problem = lstat_problem(last, last_info)) return problem;
            } else {
                last = at;
                last_info = at_info;
            }
            continue;
        }
        if (info.st_uid != 0) return does_not_belong(entry);
        last = entry;
        last_info = info;
    }
    if (folder && !S_ISDIR(last_info.st_mode)) return fmt::format("{} is not a folder", last.string());
    if (!folder && !S_ISREG(last_info.st_mode)) return fmt::format("{} is not a regular file", last.string());
    if (last_info.st_uid != 0) return does_not_belong(last);
    if (writable_by_others(last, last_info)) return others_may_change(last);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> why_not_root_only(const std::filesystem::path& path) {
    return why_not_root_only_as(path, false);
}

std::optional<std::string> why_not_root_only_folder(const std::filesystem::path& path) {
    return why_not_root_only_as(path, true);
}

Status may_run_with_agent_rights(const std::filesystem::path& path, bool as_root) {
    if (!as_root) return {};
    if (auto why = why_not_root_only(path)) return fail(fmt::format("the agent runs as root and {}", *why));
    return {};
}

bool is_executable_file(const std::filesystem::path& path) {
    const auto info = stat_of(path);
    return info && S_ISREG(info->st_mode) && (info->st_mode & 0111) != 0;
}

bool is_root_owned_and_private(const std::filesystem::path& path) {
    const auto info = stat_of(path);
    return info && info->st_uid == 0 && !writable_by_others(path, *info, true);
}

std::vector<ReleasePublicKey> release_public_keys() {
    if (const auto key = decode_release_key_hex(kReleasePublicKeyHex)) return {*key};
    return {};
}

}  // namespace telvoro
