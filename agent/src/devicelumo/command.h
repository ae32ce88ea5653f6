#pragma once
// The `devicelumo` command family: its options, usage and the commands.

#include <optional>
#include <string>
#include <vector>

#include "devicelumo/state_files.h"

namespace telvoro::devicelumo {

struct LumoOptions {
    std::optional<std::string> state_dir, api_url, bridge_url, name, tags, lobby_code_file, tail;
    bool allow_root = false, internet = false, lobby_code_stdin = false, no_wait = false, json = false;
};

// The text printed after "usage: telvoro-agent ".
extern const char* const kUsageText;

// The arguments after "devicelumo"; the exit code.
int devicelumo_main(const std::vector<std::string>& args);

std::optional<std::string> read_lobby_code(const LumoOptions& options);
std::pair<std::string, std::vector<std::string>> read_lumo_name_tags(const LumoOptions& options);

int run_command(const LumoOptions& options, const fs::path& state_dir);
int enrol_command(const LumoOptions& options, const fs::path& state_dir);
int status_command(const LumoOptions& options, const fs::path& state_dir);
int audit_command(const LumoOptions& options, const fs::path& state_dir);
int unregister_command(const LumoOptions& options, const fs::path& state_dir);

// True when listing the folder fails for lack of permission.
bool state_dir_denied(const fs::path& state_dir);

}  // namespace telvoro::devicelumo
