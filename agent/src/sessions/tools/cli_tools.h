#pragma once
// Finding the AI command-line tools (and Node) in the tool search folders the
// same way everywhere, without ever picking up the agent's own claude
// pass-through, and the search path and environment every launched tool gets.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/cli_search_path.h"
#include "host/files/shown_files.h"

namespace telvoro {

enum class AiCli { Claude, Codex, Gemini };

// The order in which the tools are walked.
inline constexpr std::array<AiCli, 3> kAiClis = {AiCli::Claude, AiCli::Codex, AiCli::Gemini};

// "claude", "codex", "gemini": the program name and the display name.
std::string_view ai_cli_name(AiCli tool);
// The exact names only.
std::optional<AiCli> parse_ai_cli(std::string_view name);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The agent itself or its pass-through: a ".telvoro/bin" folder in the path, a
// file name beginning "telvoro-agent", or the same real file as the running program.
bool is_agent_binary(const std::filesystem::path& path);

// Executable regular files named after the tool, first list then second,
// each real file once, the agent's own binaries left out. The folders here,
// and in build_search_path and find_node_toolchain, are looked in as
// dirs.owner when one is named.
std::vector<std::string> list_cli_candidates(const ToolSearchDirs& dirs, AiCli tool);

enum class CliPickError { NotInstalled, NoLongerHere };

// With `wanted`: that exact candidate; without: the first one.
std::expected<std::string, CliPickError> pick_cli_executable(const ToolSearchDirs& dirs, AiCli tool,
                                                             std::optional<std::string_view> wanted);

// The folders that exist (for root-only folders, those root alone may
// write), joined with ":"; the system's usual path when any folder holds ":"
// itself; empty when none exists.
std::string build_search_path(const ToolSearchDirs& dirs);
// `folder` first, then what build_search_path joins.
std::string search_path_with(const std::filesystem::path& folder, const ToolSearchDirs& dirs);

// The variables a launched tool inherits from the agent's environment (in its
// order), then HOME, PATH, TERM and COLORTERM, and LANG when no locale came.
EnvList build_child_environment(const std::filesystem::path& home, std::string_view path);
// The same over given "NAME=value" entries.
EnvList build_child_environment_from(std::span<const std::string> agent_env, const std::filesystem::path& home,
                                     std::string_view path);

// A folder holding node, npm and npx: beside an AI tool, in the search
// folders, or the highest Node version the agent installed under <home>/telvoro/node.
std::optional<std::filesystem::path> find_node_toolchain(const std::filesystem::path& home,
                                                         const ToolSearchDirs& dirs);

// The first word that (without leading "v") starts with a digit and holds a
// ".", without its trailing punctuation: "v1.2.3," gives "1.2.3".
std::optional<std::string> parse_cli_version(std::string_view output);

}  // namespace telvoro
