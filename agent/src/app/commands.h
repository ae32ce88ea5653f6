#pragma once
// The command table and the handlers it calls. Each handler takes the common
// options built for its command and the arguments it reads itself, and returns
// the process's exit code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "core/options.h"

namespace telvoro {

// What the Mac agent host runs with.
struct DesktopHostSettings {
    std::optional<std::string> home;
    std::uint16_t port = 1177;
    std::string bind = "127.0.0.1";
    bool login_item = true;
};

// Read-only answers.
int version_command(const CommonOptions& options, const ArgList& args);
int help_command(const CommonOptions& options, const ArgList& args);
int status_command(const CommonOptions& options, const ArgList& args);
int monitor_command(const CommonOptions& options, const ArgList& args);

// The long-running agent: `run` in the foreground, `service` under the service manager.
int run_agent_command(const CommonOptions& options, bool as_service);

// Releases and the update hand-over.
int fetch_vipd_command(const CommonOptions& options, const ArgList& args);
int update_swap_command(const CommonOptions& options, const ArgList& args);
int verify_command(const CommonOptions& options, const ArgList& args);
int update_ready_command(const CommonOptions& options, const ArgList& args);
int report_command(const CommonOptions& options, const ArgList& args);
int migrate_command(const CommonOptions& options, const ArgList& args);

// Switches, keys and the commands of other systems; the last two are told which
// of their two words was given.
int host_switch_command(const CommonOptions& options, const ArgList& args);
int public_key_command(const CommonOptions& options, const ArgList& args);
int windows_service_command(std::string_view command, const CommonOptions& options,
                            const ArgList& args);
int lumo_out_command(std::string_view command, const CommonOptions& options, const ArgList& args);

// Commands that hand over to other parts of the agent.
int automation_serve_command(const CommonOptions& options, const ArgList& args);
int desktop_host_command(const CommonOptions& options, const ArgList& args);
int session_hold_command(const ArgList& args);
int run_sessions_console(const ArgList& args);
int run_devicelumo_command(const ArgList& args);
int run_desktop_host(const DesktopHostSettings& settings);

// A host's result as an exit code: 256 and above (and below 0) become 1.
int host_exit_code(int result);

// Runs the command named by `command`; nothing when the table does not know it.
std::optional<int> run_command(std::string_view command, const CommandArguments& arguments);

}  // namespace telvoro
