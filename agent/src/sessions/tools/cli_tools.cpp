/*
 * Looks through the tool search folders for AI command-line tools and for a folder holding Node,
 * and builds the PATH and environment a launched tool gets. A tool lookup first resolves the
 * agent's own real path with the agent's rights, then switches to dirs.owner, and only then
 * examines candidates; a failed switch ends it without a result. Listing, picking and the Node
 * search share candidates_in, so they agree on what counts as a tool. Both PATH builders rest on
 * existing_search_dirs, and the caller passes their string on to build_child_environment.
 */
#include "sessions/tools/cli_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/home_owner.h"
#include "platform/platform.h"
#include "platform/run_as_owner.h"

extern char** environ;

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackPath = "/usr/local/bin:/usr/bin:/bin";

// fs::status follows links, so a link to a program passes and a dangling one fails. One execute
// bit of the three is enough: mode 0744 passes, 0644 does not.
bool executable_regular_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (status.permissions() & exec) != fs::perms::none;
}

std::optional<fs::path> real_path(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// Walks dirs.dirs to its end before dirs.extra, which settles both which candidate comes first and
// the order of PATH entries. A visitor cannot end the walk early, so find_node_toolchain tests
// `!found` itself.
template <class Visit>
void for_each_dir(const ToolSearchDirs& dirs, Visit&& visit) {
    for (const auto* list : {&dirs.dirs, &dirs.extra}) {
        for (const auto& dir : *list) visit(dir);
    }
}

// The agent's own program with links resolved, looked at with the agent's
// own rights (before any acting scope: another user may not read its link).
std::optional<fs::path> own_real_path() {
    const auto self = platform::executable_path();
    if (!self) return std::nullopt;
    return real_path(*self);
}

bool is_agent_binary_of(const fs::path& path, const std::optional<fs::path>& mine) {
    bool after_telvoro = false;
    // The flag covers just the directly preceding part: /home/u/.telvoro/bin/claude matches,
    // /home/u/.telvoro/x/bin/claude does not.
    for (const auto& part : path) {
        if (after_telvoro && part == "bin") return true;
        after_telvoro = part == ".telvoro";
    }
    if (path.filename().native().starts_with("telvoro-agent")) return true;
    if (!mine) return false;
    const auto theirs = real_path(path);
    return theirs && *mine == *theirs;
}

// The candidates for `tool`, looked at with the calling thread's rights.
std::vector<std::string> candidates_in(const ToolSearchDirs& dirs, AiCli tool, const std::optional<fs::path>& mine) {
    std::vector<std::string> out;
    std::set<fs::path> seen;
    for_each_dir(dirs, [&](const fs::path& dir) {
        const fs::path candidate = dir / ai_cli_name(tool);
        if (!executable_regular_file(candidate) || is_agent_binary_of(candidate, mine)) return;
        // Comes before the insert into `seen`, so a refused path does not use up its real file: a
        // link to it in another folder can still be listed.
        if (!may_take_tool(dirs, candidate)) return;
        const fs::path resolved = real_path(candidate).value_or(candidate);
        // The second look catches a link with an ordinary path whose target is the agent's. When
        // /usr/local/bin/claude and /usr/bin/claude lead to one file, the folder walked first
        // wins, and the path as found is listed, not the resolved one.
        if (is_agent_binary_of(resolved, mine) || !seen.insert(resolved).second) return;
        out.push_back(candidate.native());
    });
    return out;
}

// Node started from a root-only search runs with root's rights: each of the
// three is judged as a tool is.
bool holds_node_tools(const fs::path& dir, const ToolSearchDirs& dirs) {
    std::error_code ec;
    return std::ranges::all_of(std::array{"node", "npm", "npx"}, [&](const char* name) {
        return fs::exists(dir / name, ec) && may_take_tool(dirs, dir / name);
    });
}

// "v20.11.1" as (20, 11, 1); none for any other name.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> node_version(std::string_view name) {
    if (!name.starts_with('v')) return std::nullopt;
    const auto parts = split(name.substr(1), '.');
    if (parts.size() != 3) return std::nullopt;
    std::array<std::uint64_t, 3> numbers{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = parse_u64_saturating(parts[i]);
        if (!number) return std::nullopt;
        numbers[i] = *number;
    }
    // Compared as numbers, 20.9.0 ranks below 20.11.0; comparing the names as text would reverse
    // them.
    return std::tuple{numbers[0], numbers[1], numbers[2]};
}

std::optional<fs::path> installed_node_bin(const fs::path& home, const ToolSearchDirs& dirs) {
    std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> best;
    std::optional<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(home / "telvoro" / "node", ec);
    // A missing folder sets ec at construction and the loop never runs; an error while advancing
    // ends the walk with the best found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, so an entry whose type cannot be read is skipped instead of ending
        // the walk.
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        const auto version = node_version(it->path().filename().native());
        if (!version || (best && *version <= *best)) continue;
        if (!holds_node_tools(it->path() / "bin", dirs)) continue;
        // Raised only after the bin folder has passed, so an incomplete v22.0.0 does not hide a
        // complete v20.11.1.
        best = version;
        found = it->path() / "bin";
    }
    return found;
}

// The search folders that exist (root-only ones for a tool run as root), in
// order; none when one of them holds ":", which would split into two bogus
// PATH entries.
std::optional<std::vector<std::string>> existing_search_dirs(const ToolSearchDirs& dirs) {
    const auto acting = RunAsOwner::enter(dirs.owner);
    if (!acting) return std::nullopt;
    std::vector<std::string> found;
    bool has_colon = false;
    for_each_dir(dirs, [&](const fs::path& dir) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec) || !may_search_folder(dirs, dir)) return;
        // Set after the checks above, so a folder that is missing or refused cannot void the whole
        // list with its ":".
        has_colon = has_colon || dir.native().find(':') != std::string::npos;
        found.push_back(dir.native());
    });
    if (has_colon) return std::nullopt;
    return found;
}

}  // namespace

std::string_view ai_cli_name(AiCli tool) {
    switch (tool) {
        case AiCli::Claude: return "claude";
        case AiCli::Codex: return "codex";
        case AiCli::Gemini: return "gemini";
    }
    return "claude";
}

std::optional<AiCli> parse_ai_cli(std::string_view name) {
    for (AiCli tool : kAiClis) {
        if (ai_cli_name(tool) == name) return tool;
    }
    return std::nullopt;
}

bool is_agent_binary(const fs::path& path) { return is_agent_binary_of(path, own_real_path()); }

std::vector<std::string> list_cli_candidates(const ToolSearchDirs& dirs, AiCli tool) {
    const auto mine = own_real_path();
    const auto acting = RunAsOwner::enter(dirs.owner);
    if (!acting) return {};
    return candidates_in(dirs, tool, mine);
}

std::expected<std::string, CliPickError> pick_cli_executable(const ToolSearchDirs& dirs, AiCli tool,
                                                             std::optional<std::string_view> wanted) {
    // Listed anew for each pick, so a `wanted` path that has since vanished gives NoLongerHere
    // even when other candidates remain; NotInstalled is given just without `wanted`.
    const auto candidates = list_cli_candidates(dirs, tool);
    if (wanted) {
        const auto it = std::ranges::find(candidates, *wanted);
        if (it == candidates.end()) return std::unexpected(CliPickError::NoLongerHere);
        return *it;
    }
    if (candidates.empty()) return std::unexpected(CliPickError::NotInstalled);
    return candidates.front();
}

std::string build_search_path(const ToolSearchDirs& dirs) {
    const auto found = existing_search_dirs(dirs);
    // None also means that acting as the owner failed; a list that is present but empty joins to
    // an empty string instead.
    if (!found) return kFallbackPath;
    return fmt::format("{}", fmt::join(*found, ":"));
}

std::string search_path_with(const fs::path& folder, const ToolSearchDirs& dirs) {
    auto found = existing_search_dirs(dirs);
    // A ":" in `folder` would split it into two entries, so it is left out and the ordinary search
    // path is returned.
    if (!found || folder.native().find(':') != std::string::npos) return build_search_path(dirs);
    found->insert(found->begin(), folder.native());
    return fmt::format("{}", fmt::join(*found, ":"));
}

EnvList build_child_environment(const fs::path& home, std::string_view path) {
    std::vector<std::string> entries;
    // environ itself may be null, for instance after clearenv, so it is tested along with the
    // entry it points to.
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return build_child_environment_from(entries, home, path);
}

EnvList build_child_environment_from(std::span<const std::string> agent_env, const fs::path& home,
                                     std::string_view path) {
    EnvList out;
    bool has_locale = false;
    for (const std::string& entry : agent_env) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string_view name(entry.data(), eq);
        if (!is_valid_utf8(name) || !passes_to_home_programs(name)) continue;
        has_locale = has_locale || name == "LANG" || name == "LC_ALL";
        // Cut at the first "=", so "A=b=c" gives the name A and the value "b=c".
        out.emplace_back(std::string(name), entry.substr(eq + 1));
    }
    // Appended after the inherited variables: a caller that assigns the pairs in order by name, as
    // tool_command in readiness.cpp does, ends up with these values should a name occur twice.
    out.emplace_back("HOME", home.native());
    out.emplace_back("PATH", std::string(path));
    out.emplace_back("TERM", "xterm-256color");
    out.emplace_back("COLORTERM", "truecolor");
    // Only a LANG or LC_ALL that passed the filter above counts as a locale; LC_CTYPE alone still
    // brings the default.
    if (!has_locale) out.emplace_back("LANG", "C.UTF-8");
    return out;
}

std::optional<fs::path> find_node_toolchain(const fs::path& home, const ToolSearchDirs& dirs) {
    const auto mine = own_real_path();
    const auto acting = RunAsOwner::enter(dirs.owner);
    if (!acting) return std::nullopt;
    // For each candidate the folder it was found in goes before the one its link leads to: with
    // /usr/local/bin/claude linked to /opt/n/bin/claude, /usr/local/bin is tried first, then
    // /opt/n/bin. The plain search folders and the installed versions follow only when no
    // candidate has Node beside it.
    for (AiCli tool : kAiClis) {
        for (const std::string& candidate : candidates_in(dirs, tool, mine)) {
            const fs::path own = fs::path(candidate).parent_path();
            if (holds_node_tools(own, dirs)) return own;
            if (auto resolved = real_path(candidate); resolved && holds_node_tools(resolved->parent_path(), dirs)) {
                return resolved->parent_path();
            }
        }
    }
    std::optional<fs::path> found;
    for_each_dir(dirs, [&](const fs::path& dir) {
        if (!found && holds_node_tools(dir, dirs)) found = dir;
    });
    if (found) return found;
    return installed_node_bin(home, dirs);
}

std::optional<std::string> parse_cli_version(std::string_view output) {
    auto is_alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::size_t i = 0;
    while (i < output.size()) {
        while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
        const std::size_t start = i;
        while (i < output.size() && !std::isspace(static_cast<unsigned char>(output[i]))) ++i;
        std::string_view word = output.substr(start, i - start);
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        // In "codex-cli 0.20.0" the first word fails on its letter and the second is taken. A word
        // such as "(1.2)" is passed over, as it starts with a bracket.
        if (word.empty() || word.front() < '0' || word.front() > '9' || word.find('.') == std::string_view::npos) {
            continue;
        }
        while (!word.empty() && !is_alnum(word.back())) word.remove_suffix(1);
        // Never empty: trimming the end stops at the leading digit at the latest, so "1." gives
        // "1".
        return std::string(word);
    }
    return std::nullopt;
}

}  // namespace telvoro
