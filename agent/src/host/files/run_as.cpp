#include "host/files/run_as.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "host/files/file_api.h"

namespace telvoro {

namespace {

// The raw calls change only the calling thread; the C library's setgroups
// would change every thread of the process.
long set_fs_uid(uid_t uid) { return ::syscall(SYS_setfsuid, uid); }
constexpr uid_t kQueryId = static_cast<uid_t>(-1);  // an invalid id changes nothing and returns the current one

Error folder_error(int err, const std::filesystem::path& folder) {
    return Error::from_errno(err, fmt::format("{} cannot be created", folder.string()));
}

// Makes `name` in `parent` for the owner; false with errno set when it fails.
bool make_for_owner(int parent, const char* name, const HomeOwner& owner) {
    struct stat info {};
    if (::fstat(parent, &info) != 0) return false;
    if (info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        if (::mkdirat(parent, name, 0777) != 0) return false;
        if (::fchownat(parent, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) == 0) return true;
        const int err = errno;
        (void)::unlinkat(parent, name, AT_REMOVEDIR);
        errno = err;
        return false;
    }
    int err = 0;
    {
        const auto acting = RunAsOwner::enter(std::optional<HomeOwner>(owner));
        if (!acting) {
            err = acting.error().sys_errno != 0 ? acting.error().sys_errno : EPERM;
        } else if (::mkdirat(parent, name, 0777) != 0) {
            err = errno;
        }
    }
    errno = err;
    return err == 0;
}

}  // namespace

Status make_owner_folders(const std::optional<HomeOwner>& owner, const std::filesystem::path& folder,
                          bool exclusive) {
    namespace fs = std::filesystem;
    if (!owner) {
        std::error_code ec;
        if (exclusive) {
            fs::create_directories(folder.parent_path(), ec);
            if (ec) return std::unexpected(folder_error(ec.value(), folder));
            if (::mkdir(folder.c_str(), 0777) != 0) return std::unexpected(folder_error(errno, folder));
            return {};
        }
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(folder_error(ec.value(), folder));
        return {};
    }
    const fs::path below = folder.lexically_normal().lexically_relative(fs::path(owner->home).lexically_normal());
    if (below.empty() || below == "." || *below.begin() == "..") {
        return fail(fmt::format("{} is not in the home folder", folder.string()));
    }
    UniqueFd at(::open(owner->home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return std::unexpected(folder_error(errno, folder));
    std::size_t left = static_cast<std::size_t>(std::distance(below.begin(), below.end()));
    for (const fs::path& part : below) {
        const bool last = --left == 0;
        if (part.empty() || part == ".") continue;
        bool made = false;
        UniqueFd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            if (make_for_owner(at.get(), part.c_str(), *owner)) {
                made = true;
            } else if (errno != EEXIST) {
                return std::unexpected(folder_error(errno, folder));
            }
            next.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) return std::unexpected(folder_error(errno, folder));
        if (last && exclusive && !made) return std::unexpected(folder_error(EEXIST, folder));
        at = std::move(next);
    }
    return {};
}

FileAccount router_file_account(const std::string& home) {
    const char* user = std::getenv("USER");
    return FileAccount{user != nullptr ? user : "user", "", home};
}

FileAnswer run_account_file_operation(const FileHostDescription& description, const FileAccount& account,
                                      const std::string& method, const std::string& operation,
                                      const QueryMap& query, const Json& body) {
    return run_file_operation(FileJob{description, account, method, operation, query, body});
}

FileAnswer run_sandboxed_file_task(const FileHostDescription& description, const FileAccount& account,
                                   const std::string& method, const std::string& operation,
                                   const QueryMap& query, const Json& body,
                                   const std::optional<std::string>& caller_user_id) {
    FileAnswer answer = run_account_file_operation(description, account, method, operation, query, body);
    if (method != "POST") return answer;
    std::string cleaned;
    for (char c : operation) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (kept && cleaned.size() < 24) cleaned += c;
    }
    std::string tokens;
    for (const std::string& token : param_log_tokens(body, query)) {
        if (!tokens.empty()) tokens += ' ';
        tokens += token;
    }
    const std::string caller =
        caller_user_id && !caller_user_id->empty() ? replace_control_chars(*caller_user_id) : "unknown";
    log_info("windows files: account {} as {} {} {} -> {}", caller, replace_control_chars(account.name), cleaned,
             tokens, answer.status);
    return answer;
}

std::vector<std::string> param_log_tokens(const Json& body, const QueryMap& query) {
    std::vector<std::string> tokens;
    for (const std::string key : {"path", "from", "to"}) {
        std::optional<std::string> value;
        if (body.is_object()) {
            if (auto it = body.find(key); it != body.end() && it->is_string()) value = it->get<std::string>();
        }
        if (!value) {
            if (auto it = query.find(key); it != query.end()) value = it->second;
        }
        if (!value) continue;
        const Sha256Digest digest = sha256(*value);
        tokens.push_back(fmt::format("{}#{}", key, hex_lower(std::span(digest.data(), 6))));
    }
    return tokens;
}

bool look_with_process_rights(const std::function<bool()>& look) {
    const uid_t own = ::geteuid();
    const auto acting = static_cast<uid_t>(set_fs_uid(kQueryId));
    if (acting == own) return look();
    // Only a root process acts as another owner; root's own id brings back its right to read anything.
    set_fs_uid(own);
    const bool seen = look();
    set_fs_uid(acting);
    if (static_cast<uid_t>(set_fs_uid(kQueryId)) != acting) {
        log_error("agentic lumo: the file-system identity of a worker thread could not be restored");
        std::abort();
    }
    return seen;
}

FileAnswer run_as_refusal(const Error& error) {
    log_warn("agentic lumo: a file operation could not act as the home folder's owner: {}", error.message);
    const std::string_view kind = error.sys_errno != 0 ? io_error_words(error.sys_errno) : "other error";
    return file_api_error(500, "io", fmt::format("user: {}", kind));
}

}  // namespace telvoro
