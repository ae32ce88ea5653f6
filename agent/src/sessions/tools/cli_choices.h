#pragma once
// The executable chosen per AI tool ("claude", "codex", "gemini"), kept in
// "cli-choice.json" in the folder of the host's own files. The session
// routes and the automation runs read it when they look for a tool.

#include <filesystem>
#include <map>
#include <string>

namespace telvoro {

// Tool name to the absolute path of its chosen executable.
using CliChoices = std::map<std::string, std::string>;

std::filesystem::path cli_choice_path(const std::filesystem::path& folder);

// The choices in `folder`; empty when the file is missing, unreadable, not a
// JSON object, or holds a value that is not a text.
CliChoices read_cli_choices(const std::filesystem::path& folder);

}  // namespace telvoro
