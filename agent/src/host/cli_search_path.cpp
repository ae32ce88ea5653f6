#include "host/cli_search_path.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/companions.h"
#include "core/log.h"
#include "platform/home_owner.h"
#include "platform/run_as_owner.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A version folder's bin folder as it is compared: "<name>/bin", so that the
// order is the byte order of the whole paths, which share their beginning.
bool higher(const std::string& a, const std::string& b) { return a > b; }

// The bin folder of the highest kMostNodeVersions entries, whether or not it
// exists, highest path first. Names are read one at a time and at most twice
// the bound are held, whatever the folder holds.
std::vector<fs::path> node_version_dirs(const fs::path& home) {
    const fs::path folder = home / ".nvm" / "versions" / "node";
    std::vector<std::string> kept;
    kept.reserve(2 * kMostNodeVersions);
    const auto keep_highest = [&kept] {
        std::ranges::nth_element(kept, kept.begin() + kMostNodeVersions, higher);
        kept.resize(kMostNodeVersions);
    };
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        kept.push_back(it->path().filename().native() + "/bin");
        if (kept.size() == 2 * kMostNodeVersions) keep_highest();
    }
    std::ranges::sort(kept, higher);
    if (kept.size() > kMostNodeVersions) kept.resize(kMostNodeVersions);
    std::vector<fs::path> out;
    out.reserve(kept.size());
    for (const std::string& dir : kept) out.push_back(folder / dir);
    return out;
}

// Adds `dir` when it is neither empty nor there already.
void add_once(ToolSearchDirs& result, std::set<std::string>& seen, fs::path dir) {
    if (dir.empty() || !seen.insert(dir.native()).second) return;
    result.dirs.push_back(std::move(dir));
}

// The first kMostPathEntries entries of PATH that count, taken as they are
// found, so a PATH of any length costs no more.
void add_path_entries(ToolSearchDirs& result, std::set<std::string>& seen, std::string_view path_env) {
    std::size_t taken = 0;
    while (taken < kMostPathEntries) {
        const std::size_t colon = path_env.find(':');
        const std::string_view entry = path_env.substr(0, colon);
        const std::size_t before = result.dirs.size();
        add_once(result, seen, fs::path(entry));
        taken += result.dirs.size() - before;
        if (colon == std::string_view::npos) break;
        path_env.remove_prefix(colon + 1);
    }
}

// Once per text, so a tool looked at on every request is not a line each time.
void warn_once_per_text(const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (said.size() >= 128 || !said.insert(text).second) return;
    }
    log_warn(text);
}

}  // namespace

ToolSearchDirs cli_search_path(const fs::path& home) {
    const char* path = std::getenv("PATH");
    return cli_search_path(home, path ? std::optional<std::string_view>(path) : std::nullopt);
}

ToolSearchDirs cli_search_path(const fs::path& home, std::optional<std::string_view> path_env) {
    ToolSearchDirs result;
    std::set<std::string> seen;
    if (path_env) add_path_entries(result, seen, *path_env);
    for (const char* sub : {".claude/local", ".local/bin", "bin", ".npm-global/bin", ".bun/bin", ".volta/bin",
                            ".cargo/bin"}) {
        add_once(result, seen, home / sub);
    }
    if (agent_runs_as_root()) {
        auto owner = home_owner_of(home.string());
        result.root_only = !owner || !*owner;
        if (owner && *owner) result.owner = std::move(**owner);
    }
    // The version folders' names are the home's: listed as its owner, or not at all.
    if (const auto acting = RunAsOwner::enter(result.owner)) {
        for (auto& dir : node_version_dirs(home)) add_once(result, seen, std::move(dir));
    }
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"}) {
        add_once(result, seen, dir);
    }
    return result;
}

bool tools_run_as_root(const fs::path& home) {
    if (!agent_runs_as_root()) return false;
    const auto owner = home_owner_of(home.string());
    return !owner || !*owner;
}

bool may_take_tool(const ToolSearchDirs& dirs, const fs::path& candidate) {
    if (!dirs.root_only) return true;
    const auto why = why_not_root_only(candidate);
    if (!why) return true;
    warn_once_per_text(fmt::format("{} {} passed over: the agent runs as root and {}", candidate.filename().string(),
                                   candidate.string(), *why));
    return false;
}

bool may_search_folder(const ToolSearchDirs& dirs, const fs::path& folder) {
    if (!dirs.root_only) return true;
    const auto why = why_not_root_only_folder(folder);
    if (!why) return true;
    warn_once_per_text(
        fmt::format("{} left out of the tools' PATH: the agent runs as root and {}", folder.string(), *why));
    return false;
}

bool cli_tool_present(const ToolSearchDirs& dirs, std::string_view tool) {
    const auto acting = RunAsOwner::enter(dirs.owner);
    if (!acting) return false;
    for (const auto* list : {&dirs.dirs, &dirs.extra}) {
        for (const auto& dir : *list) {
            std::error_code ec;
            const auto status = fs::status(dir / tool, ec);
            if (ec || !fs::is_regular_file(status)) continue;
            const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
            if ((status.permissions() & exec) != fs::perms::none && may_take_tool(dirs, dir / tool)) return true;
        }
    }
    return false;
}

}  // namespace telvoro
