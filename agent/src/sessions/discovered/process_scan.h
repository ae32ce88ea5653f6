#pragma once
// Which discovered sessions run right now in a terminal of the device: the
// process table, the AI tool processes in it that are not the agent's own,
// their folders, and the tie of each to the session it runs. Also the few
// process operations a takeover needs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sessions/discovered/discovery.h"
#include "sessions/tools/cli_tools.h"
#include "sessions/registry.h"

namespace telvoro {

struct CliProcess {
    // Never empty for an AI tool's process, and only the words that tell
    // which tool runs which session (see the scan); the scan keeps the
    // command line and executable of no other process, only whether it is
    // one of the agent's session holders.
    std::vector<std::string> args;
    std::string cwd;                // empty until learned
    std::string exe;                // empty when the system does not tell
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    bool holder = false;            // a session holder, as its whole command line tells
    // Real and effective user; none when the system did not tell.
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> euid;
};

struct CountedProcess {
    CliProcess process;
    AiCli tool = AiCli::Claude;
};

// The process table with folders for the AI tool processes: from /proc on
// Linux, else from "ps" and "lsof". None when the table cannot be read.
std::optional<std::vector<CliProcess>> scan_cli_processes();
// The table read from a proc folder (tests give a fixture tree): of each
// command line only its first part is read. None as well when the table
// would hold more than a scan keeps, and at the end of the caller's work.
std::optional<std::vector<CliProcess>> scan_proc_table(const std::filesystem::path& proc_root);
// The table through "ps" and "lsof", each with a time limit.
std::optional<std::vector<CliProcess>> scan_with_ps();

// "ps -axo pid=,ppid=,command=" output (no executable paths: ps does not tell them).
std::vector<CliProcess> parse_ps_output(std::string_view output);
// A command text split into arguments, the executable first when it leads the text.
std::vector<std::string> split_command(std::string_view command, std::string_view exe);
// "lsof -Fn" output: pid to folder.
std::map<std::uint32_t, std::string> parse_lsof_cwd(std::string_view output);

std::set<std::uint32_t> held_process_ids(SessionRegistry& registry);
std::optional<AiCli> classify_cli_command(const std::vector<std::string>& args);
std::vector<CountedProcess> classify_cli_processes(const std::vector<CliProcess>& processes,
                                                   const std::set<std::uint32_t>& held);
std::set<std::string> match_cli_processes_to_sessions(const std::vector<DiscoveredSession>& sessions,
                                                      const std::vector<CountedProcess>& processes);
// None when the process table could not be read.
std::optional<std::set<std::string>> find_running_discovered_sessions(SessionRegistry& registry,
                                                                      const std::vector<DiscoveredSession>& sessions);

// Whether the claude session `id` (its file `file`) is among the newest
// claude sessions and runs in a terminal now, as the transcript tells; only
// its own file is read unless some claude process could claim it.
bool discovered_claude_session_runs(SessionRegistry& registry, const std::filesystem::path& home,
                                    const std::filesystem::path& file, std::string_view id, const ShownFiles& shown);

// The processes whose real and effective user are `owner`: a takeover never
// reaches another local user's process.
std::vector<CliProcess> processes_owned_by(std::vector<CliProcess> processes, std::uint32_t owner);

// A pid above 1 that the null signal reaches (or that exists but is not ours
// to signal) and that is no zombie.
bool process_alive(std::uint32_t pid);
// Sends `signal_number` to a pid above 1; smaller pids are never signalled.
bool send_signal(std::uint32_t pid, int signal_number);
// Whole seconds since the file was modified; -1 when unknown or in the future.
std::int64_t file_age_secs(const std::filesystem::path& file);
// The process's terminal as "ps -o tty=" names it ("pts/3"); empty when none.
std::string process_terminal(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

}  // namespace telvoro
