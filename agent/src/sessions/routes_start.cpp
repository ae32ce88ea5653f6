// Starting a new session from the apps: the request's checks, the session's
// folder (an existing one, or a new one under ~/telvoro/agentic) and the tool's
// arguments.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "host/files/run_as.h"
#include "host/host_context.h"
#include "host/wire/answers.h"
#include "sessions/agent_sessions.h"
#include "sessions/context.h"
#include "sessions/discovered/discovered_routes.h"
#include "sessions/records.h"
#include "sessions/routes.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNewFolderName = 64;
constexpr int kMaxFolderSuffix = 999;

JsonAnswer refuse_request(std::string_view message) { return {400, agent_error_json("AGENT-BAD-REQUEST", message)}; }

// The member's text without surrounding white space. A body that is no object, a missing key, a
// value of another type and a blank text all give an empty string, so callers treat them alike as
// not given.
std::string trimmed_member(const Json& body, const char* key) {
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    return std::string(trim(it->get_ref<const std::string&>()));
}

// With neither slash nor dot allowed, the name stays a single level below its parent.
bool is_new_folder_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNewFolderName) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// A real folder, not a link to one.
bool is_plain_folder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Resolves every link in the path; the path must exist, or there is no result.
std::optional<fs::path> real_path(const fs::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return fs::path(buffer);
}

// Creates one folder level; an existing one is fine.
std::optional<JsonAnswer> ensure_level(const fs::path& path) {
    // EEXIST also comes back for a file or a link of that name, which is why the check below runs
    // in either case.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return refuse_request(fmt::format("could not create ~/telvoro/agentic: {}", io_error_words(errno)));
    }
    if (!is_plain_folder(path)) return refuse_request("~/telvoro/agentic is not a plain folder");
    return std::nullopt;
}

}  // namespace

std::expected<fs::path, JsonAnswer> make_new_session_folder(const fs::path& home, std::string_view name) {
    if (!is_new_folder_name(name)) {
        return std::unexpected(
            refuse_request(fmt::format("newFolder must be 1 to {} characters a-z and 0-9", kMaxNewFolderName)));
    }
    // The tool works in it as the home's owner: it is made with the owner's rights.
    const auto owner = home_owner_of(home.string());
    // The result may be dropped: ensure_level below makes whatever level is still missing and
    // reports the failure.
    if (owner && *owner) (void)make_owner_folders(*owner, home / "telvoro" / "agentic");
    // Stays in scope to the end of the function, so making, resolving and removing folders all
    // happen with the owner's rights.
    const auto acting = RunAsOwner::enter(home.string());
    if (!acting) {
        return std::unexpected(refuse_request(fmt::format("could not create the folder: {}", error_words(acting.error()))));
    }
    const fs::path parent = home / "telvoro" / "agentic";
    for (const fs::path& level : {home / "telvoro", parent}) {
        if (auto refused = ensure_level(level)) return std::unexpected(std::move(*refused));
    }
    std::optional<fs::path> made;
    // For "demo" this tries demo, demo2, demo3 and so on up to demo999. mkdir itself is the test
    // for a free name, so two requests at the same time cannot be given the same folder.
    for (int n = 1; n <= kMaxFolderSuffix && !made; ++n) {
        const fs::path candidate = parent / (n == 1 ? std::string(name) : fmt::format("{}{}", name, n));
        if (::mkdir(candidate.c_str(), 0755) == 0) {
            made = candidate;
        } else if (errno != EEXIST) {
            return std::unexpected(refuse_request(fmt::format("could not create the folder: {}", io_error_words(errno))));
        }
    }
    if (!made) return std::unexpected(refuse_request(fmt::format("no free folder name for {}", name)));
    // A link swapped in on the way would put the session somewhere else.
    const auto real_parent = real_path(parent);
    const auto real_home = real_path(home);
    const auto real_made = real_path(*made);
    // Compared with the resolved home because the home itself may be reached through a link: if
    // /home/x leads to /data/x, the parent must be /data/x/telvoro/agentic.
    if (!real_parent || !real_home || !real_made || *real_parent != *real_home / "telvoro" / "agentic" ||
        real_made->parent_path() != *real_parent) {
        ::rmdir(made->c_str());
        return std::unexpected(refuse_request("~/telvoro/agentic is not a plain folder"));
    }
    return *made;
}

std::expected<fs::path, JsonAnswer> resolve_session_cwd(const fs::path& home, std::string_view given) {
    const std::string text(trim(given));
    if (text.empty()) return std::unexpected(refuse_request("cwd is required"));
    fs::path folder;
    if (text == "~") {
        folder = home;
    } else if (text.starts_with("~/")) {
        folder = home / text.substr(2);
    } else {
        folder = text;
    }
    // Looked at as the home's owner, in whose name the tool starts there: a
    // folder only root may reach is no folder for it.
    const auto acting = RunAsOwner::enter(home.string());
    std::error_code ec;
    // With an error code passed in, is_directory returns false instead of throwing, so an
    // unreachable folder gets the same answer as a missing one.
    if (!acting || !folder.is_absolute() || !fs::is_directory(folder, ec)) {
        return std::unexpected(refuse_request(fmt::format("no such folder on this device: {}", text)));
    }
    return folder;
}

// Settles mode, tool and executable before the folder, because make_new_session_folder leaves a
// folder on disk and a request refused for one of the others should not.
JsonAnswer start_session_answer(HostContext& host, SessionsContext& held_sessions, const SessionRouteCall& call) {
    const int access = static_cast<int>(call.access);
    const Json& body = call.body;
    const std::string mode = trimmed_member(body, "permissionMode");
    const bool bypass = mode == "bypassPermissions";
    if (bypass && access != 2) {
        return {403, agent_error_json("AGENT-READ-ONLY", "bypassPermissions is for the device owner or a company "
                                                         "admin only; pick another permission mode.")};
    }
    std::string cli_name = "claude";
    // An absent "cli", or one that is not a text, means claude; a text that names no known tool is
    // refused below.
    if (body.is_object() && body.contains("cli") && body["cli"].is_string()) cli_name = body["cli"].get<std::string>();
    const auto cli = parse_ai_cli(cli_name);
    if (!cli) return refuse_request("unknown cli");
    auto executable = resolve_start_executable(host, held_sessions, *cli, body);
    if (!executable) return std::move(executable.error());

    const std::string new_folder = trimmed_member(body, "newFolder");
    // A non-blank "newFolder" wins, and "cwd" is then not looked at.
    auto folder = new_folder.empty() ? resolve_session_cwd(host.home_dir, trimmed_member(body, "cwd"))
                                     : make_new_session_folder(host.home_dir, new_folder);
    if (!folder) return std::move(folder.error());

    const std::string session_id = new_session_id();
    std::vector<std::string> args;
    // Claude is told the id made here, so its own session carries the same one as the held
    // session. The other tools are not given it on their command line.
    if (*cli == AiCli::Claude) {
        args = claude_permission_args(mode, access == 2);
        args.push_back("--session-id");
        args.push_back(session_id);
    } else if (access == 1) {
        args = tool_approval_args(*cli);
    }
    std::string label = trimmed_member(body, "label");
    if (label.empty()) label = folder_label(*folder);
    return start_agent_session(host, held_sessions, session_id, *cli, *executable, std::move(args), folder->string(), label,
                               call.account_id.value_or(""), "started", bypass);
}

}  // namespace telvoro
