#pragma once
// The folders in which the agent looks for the AI command-line tools: a
// service's PATH is usually bare while the tools live under the user's home.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/home_owner.h"

namespace telvoro {

struct ToolSearchDirs {
    std::vector<std::filesystem::path> dirs;
    std::vector<std::filesystem::path> extra;  // filled by the automation workers
    // What is found runs with root's rights (a root agent in root's own home):
    // only a file root alone could have put there counts as a tool.
    bool root_only = false;
    // A root agent serving another user's home looks in the folders as that
    // user, so a link the user planted shows nothing only root may see; none
    // when the agent looks with its own rights.
    std::optional<HomeOwner> owner{};
    bool operator==(const ToolSearchDirs&) const = default;
};

// However many versions a home holds, the highest ones this many are looked
// in; and of the agent's PATH the first entries this many.
inline constexpr std::size_t kMostNodeVersions = 64;
inline constexpr std::size_t kMostPathEntries = 256;

// The agent's PATH, the per-user install folders under `home`, the Node
// versions of the Node version manager (highest path first) and the usual
// system folders; no empty entry, no entry twice; the home's owner to look
// in them as. Never fails.
ToolSearchDirs cli_search_path(const std::filesystem::path& home);
// The same with PATH given (none: unset).
ToolSearchDirs cli_search_path(const std::filesystem::path& home, std::optional<std::string_view> path_env);

// Whether the tools found for `home` run with root's rights: the agent is root
// and the home is root's own (or its owner cannot be told).
bool tools_run_as_root(const std::filesystem::path& home);

// Whether `candidate` may be taken as a tool from `dirs`: always, unless they
// are root-only and someone other than root could have written the file or a
// folder on its way; then it is passed over with a warning (once per text).
bool may_take_tool(const ToolSearchDirs& dirs, const std::filesystem::path& candidate);

// Whether the folder may be on the PATH of a tool started from `dirs`: always,
// unless they are root-only and someone other than root could write it or a
// folder on its way; then it is left out with a warning (once per text).
bool may_search_folder(const ToolSearchDirs& dirs, const std::filesystem::path& folder);

// The AI tools the survey looks for, in order.
inline constexpr std::string_view kCliTools[] = {"claude", "codex", "gemini"};

// True when one of the folders holds a regular file named `tool` with an
// execute bit (and, for root-only folders, that root alone could have put there).
bool cli_tool_present(const ToolSearchDirs& dirs, std::string_view tool);

}  // namespace telvoro
