#pragma once
// Where the Mac agent host lives: its app bundle and the bundle names, the
// folders under the user's home, the login item that launchd starts at
// log-in, the atomic replacement of a bundle, and the quiet runs of the
// system programs these steps need. Every program runs through the platform's
// tool table with a time limit; a program started without waiting is
// detached through a double fork, so the long-running host keeps no zombie.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace telvoro::machost {

inline constexpr std::string_view kAppBundleName = "Telvoro Automation.app";
inline constexpr std::string_view kEarlierBundleName = "Telvoro Ruzur Azad.app";
inline constexpr std::string_view kBundleExecutable = "Contents/MacOS/telvoro-agent";
inline constexpr std::string_view kBundleIcon = "Contents/Resources/AppIcon.icns";
inline constexpr std::string_view kLoginItemLabel = "com.ostrelin.pelworth.ruzurazad";
inline constexpr std::string_view kAppOwnLabel = "com.ostrelin.pelworth";
inline constexpr std::string_view kUnattendedDaemonLabel = "com.telvoro.agent";
inline constexpr std::string_view kSupportFolder = "Library/Application Support/Telvoro Ruzur Azad";
inline constexpr std::string_view kAutomationFolder = "Library/Application Support/Telvoro Ruzur Azad/automation";

// A launchctl, defaults or PlistBuddy step that does not end in this time is
// killed and counts as failed; a bundle copy gets longer.
inline constexpr std::chrono::milliseconds kToolLimit{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kCopyLimit{std::chrono::minutes(5)};

// The bundle that holds `executable` ("<bundle>/Contents/MacOS/..."), trying
// the app's name first and then the earlier host's.
std::optional<std::filesystem::path> find_enclosing_app_bundle(std::string_view executable);

// The path made canonical when it can be, else as given.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);
// Both paths name the same place (canonical where possible, by component).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// HOME is set and names `home`.
bool is_process_home(const std::filesystem::path& home);
// The bundle lies directly in the home's "Applications" or in "/Applications".
bool is_in_applications_folder(const std::filesystem::path& bundle, const std::filesystem::path& home);

std::filesystem::path installed_bundle_path(const std::filesystem::path& home);
std::filesystem::path bundle_executable_path(const std::filesystem::path& bundle);
std::filesystem::path login_item_plist_path(const std::filesystem::path& home, std::string_view label);
std::filesystem::path host_support_dir(const std::filesystem::path& home);
std::filesystem::path user_bin_dir(const std::filesystem::path& home);

// Runs a table program with everything discarded; true only for exit 0.
bool run_quietly(std::string_view program, std::vector<std::string> args,
                 std::chrono::milliseconds limit = kToolLimit);

// Runs a table program with standard output and standard error kept as one text.
struct MergedRun {
    int exit_code = -1;  // -1: not started, ended by a signal, or out of time
    std::string text;    // standard output, then standard error
};
MergedRun run_with_merged_output(std::string_view program, std::vector<std::string> args,
                          std::chrono::milliseconds limit = kToolLimit);

// Starts a table program in a new session with its streams on /dev/null and
// does not wait for it; the error says why it could not start.
Status start_detached(std::string_view program, std::vector<std::string> args);

// The login item's plist for `executable` (escaped for XML text).
std::string login_item_plist(std::string_view executable);
// Points the login item at `executable`; true when it wrote a new plist.
bool install_login_item(const std::filesystem::path& home, const std::filesystem::path& executable);

// Copies `source` beside `target` and swaps it in; the target is the old
// bundle or the new one, never a half copy.
Status replace_bundle_atomically(const std::filesystem::path& source, const std::filesystem::path& target);

// The processes whose command runs from inside `bundle`, not this one.
std::vector<pid_t> find_bundle_processes(const std::filesystem::path& bundle);

// The ps output's process ids for `bundle` (the parsing of the above).
std::vector<pid_t> bundle_pids_in_ps_output(std::string_view output, const std::filesystem::path& bundle,
                                            pid_t own_pid);

// A text wrapped in single quotes for a shell, each "'" written as "'\''".
std::string shell_quote(std::string_view text);

}  // namespace telvoro::machost
