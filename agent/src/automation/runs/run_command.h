#pragma once
// What a launched run is started with: the tool's command line (confined when
// the automation asks for project access), the sandbox profile and settings
// that confine it, and its environment. Plain functions over the run's folders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/tools/cli_tools.h"
#include "automation/runs/run_access.h"

namespace telvoro {

// A prompt longer than this is cut before it reaches the command line.
inline constexpr std::size_t kMaxPromptArgumentBytes = 122880;

// The folders of one run, absolute.
struct RunFolderSet {
    std::filesystem::path work;
    std::filesystem::path output;
    std::filesystem::path run;
    std::filesystem::path tmp;
    std::filesystem::path framework;
    std::filesystem::path home;
};

// The same folders as real paths, each kept as written when it cannot be resolved.
RunFolderSet resolved_run_folders(const RunFolderSet& folders);

// Cut to 122880 bytes at a character boundary; a leading "-" gets a blank in
// front so the tool never reads the prompt as an option.
std::string prompt_argument(std::string_view prompt);

// The tool's own arguments for an unconfined run.
std::vector<std::string> cli_run_args(AiCli tool, std::string_view prompt_arg, std::string_view permission_mode,
                                      std::optional<std::int64_t> max_turns, const std::optional<std::string>& model);

// A path as the sandbox profile writes it: quoted, "\" and '"' escaped.
std::string sandbox_quote(std::string_view path);
// The sandbox-exec profile of a "seatbelt" run, over resolved folders.
std::string build_seatbelt_profile(const RunFolderSet& resolved);
// The settings JSON (compact) of a "claude-sandbox" run, over resolved folders.
std::string claude_sandbox_settings(const RunFolderSet& resolved);

struct RunProgram {
    std::string program;
    std::vector<std::string> args;
};

// What decides a tool run's command line.
struct ToolInvocation {
    AiCli tool = AiCli::Claude;
    std::string path;  // the tool's executable
    std::string prompt_arg;
    std::string permission_mode;
    std::optional<std::int64_t> max_turns;
    std::optional<std::string> model;
    std::string session_id;
    std::optional<AccessMode> access;  // none: the automation has no access setting
    std::string sandbox_exec;          // the program that confines a "seatbelt" run
};

// The program and arguments of a tool run; `folders` as written, `resolved`
// for the confinement rules.
RunProgram build_tool_command(const ToolInvocation& invocation, const RunFolderSet& folders, const RunFolderSet& resolved);

// Sets `name`: a later pair replaces an earlier one of the same name, so the
// tool sees each variable once.
void set_env_var(EnvList& env, std::string_view name, std::string value);

// What a run's environment adds to the base environment.
struct RunEnvironment {
    EnvList secrets;
    std::string automation_id;
    std::string run_id;
    std::string input;
    std::filesystem::path run_dir;
    std::filesystem::path framework;
    std::string ai_cli;         // "claude" unless the automation names another tool
    std::string ai_executable;  // empty when the tool cannot be resolved
    std::string ai_model;       // the execution model, empty when none
    std::optional<AccessMode> confined;  // set for an access mode other than full
    std::filesystem::path tmp;
};

// The base environment, then the automation's secrets (names the run needs
// for itself are left out), the run's own variables, the AI helper's and the
// temp folder of a confined run.
EnvList build_run_environment(EnvList base, const RunEnvironment& run);

}  // namespace telvoro
