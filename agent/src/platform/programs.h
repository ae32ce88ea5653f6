#pragma once
// The macOS system programs (ioreg, launchctl, ditto, codesign, spctl, PlistBuddy,
// osascript, defaults, open, sandbox-exec, ps, sh, lsof), always started by absolute
// path through one runner. Tests put a fake in a program's place with
// set_program_path.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace telvoro::platform {

// The absolute path a program is started from, or an error for a name that is
// not in the table.
Result<std::string> program_path(std::string_view name);

// Replaces one program's path (tests); fails for a name not in the table.
Status set_program_path(std::string_view name, std::string path);

// Puts every path back to its default.
void reset_program_paths();

struct ProgramOptions {
    std::string input;                                   // written to standard input
    std::optional<std::chrono::milliseconds> limit;      // killed when it runs longer
    std::map<std::string, std::optional<std::string>> set_env;
    std::optional<std::string> cwd;
};

// Spawn options for starting the named program by its path with `args`, for
// callers that need more than run_named_program offers (a detached start).
Result<SpawnOptions> program_spawn_options(std::string_view name, std::vector<std::string> args);

// Runs the named program with `args` and collects its output and exit status.
// An error means it could not be started (missing, not executable, unknown name).
Result<CaptureResult> run_named_program(std::string_view name, std::vector<std::string> args,
                                  const ProgramOptions& options = {});

}  // namespace telvoro::platform
