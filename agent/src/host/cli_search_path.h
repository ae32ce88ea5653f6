#pragma once
// The folders in which the agent looks for the AI command-line tools: a
// service's PATH is usually bare while the tools live under the user's home.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace telvoro {

struct ToolSearchDirs {
    std::vector<std::filesystem::path> dirs;
    std::vector<std::filesystem::path> extra;  // filled by the automation workers
    bool operator==(const ToolSearchDirs&) const = default;
};

// The agent's PATH, the per-user install folders under `home`, every Node
// version of the Node version manager (highest path first) and the usual
// system folders; no empty entry, no entry twice. Never fails.
ToolSearchDirs cli_search_path(const std::filesystem::path& home);
// The same with PATH given (none: unset).
ToolSearchDirs cli_search_path(const std::filesystem::path& home, std::optional<std::string_view> path_env);

// The AI tools the survey looks for, in order.
inline constexpr std::string_view kCliTools[] = {"claude", "codex", "gemini"};

// True when one of the folders holds a regular file named `tool` with an execute bit.
bool cli_tool_present(const ToolSearchDirs& dirs, std::string_view tool);

}  // namespace telvoro
