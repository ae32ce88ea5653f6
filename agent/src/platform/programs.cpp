/*
 * Turns a short program name into an absolute path and runs it with its output captured. A lookup
 * tries the overrides first and then the constant table, and the result passes through
 * program_spawn_options into run_named_program, which hands it to run_piped. Overrides are
 * process-wide, so one set on any thread affects later lookups on all of them.
 */
#include "platform/programs.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace telvoro::platform {
namespace {

struct DefaultPath {
    std::string_view name;
    std::string_view path;
};

constexpr std::array<DefaultPath, 13> kDefaults{{
    {"ioreg", "/usr/sbin/ioreg"},
    {"launchctl", "/bin/launchctl"},
    {"ditto", "/usr/bin/ditto"},
    {"codesign", "/usr/bin/codesign"},
    {"spctl", "/usr/sbin/spctl"},
    {"PlistBuddy", "/usr/libexec/PlistBuddy"},
    {"osascript", "/usr/bin/osascript"},
    {"defaults", "/usr/bin/defaults"},
    {"open", "/usr/bin/open"},
    {"sandbox-exec", "/usr/bin/sandbox-exec"},
    {"ps", "/bin/ps"},
    {"sh", "/bin/sh"},
#ifdef __APPLE__
    {"lsof", "/usr/sbin/lsof"},
#else
    {"lsof", "/usr/bin/lsof"},
#endif
}};

// Guards g_overrides; kDefaults is constant and is read without it.
std::mutex g_mu;
// The transparent comparator lets find take a string_view without building a string.
std::map<std::string, std::string, std::less<>> g_overrides;

bool known(std::string_view name) {
    for (const auto& d : kDefaults)
        if (d.name == name) return true;
    return false;
}

}  // namespace

// Returns a copy made under the lock, so a later override or reset cannot invalidate it. With "ps"
// overridden to "/tmp/ps" the result is "/tmp/ps"; after a reset it is "/bin/ps" again.
Result<std::string> program_path(std::string_view name) {
    {
        std::lock_guard lock(g_mu);
        if (auto it = g_overrides.find(name); it != g_overrides.end()) return it->second;
    }
    for (const auto& d : kDefaults)
        if (d.name == name) return std::string(d.path);
    return fail(fmt::format("unknown program {}", name));
}

// Accepts any path text for a known name; a relative or empty one is refused only when
// program_spawn_options builds the start. A second call for the same name replaces the first.
Status set_program_path(std::string_view name, std::string path) {
    if (!known(name)) return fail(fmt::format("unknown program {}", name));
    std::lock_guard lock(g_mu);
    g_overrides.insert_or_assign(std::string(name), std::move(path));
    return {};
}

void reset_program_paths() {
    std::lock_guard lock(g_mu);
    g_overrides.clear();
}

Result<SpawnOptions> program_spawn_options(std::string_view name, std::vector<std::string> args) {
    auto path = program_path(name);
    if (!path) return std::unexpected(path.error());
    // A bare name would be looked up on PATH; these programs run only by path.
    if (path->empty() || path->front() != '/')
        return fail(fmt::format("{}: not an absolute path: {}", name, *path));
    SpawnOptions opts;
    opts.program = std::move(*path);
    opts.args = std::move(args);
    return opts;
}

// A program that runs and exits non-zero is still a result, so callers must check its status as
// well.
Result<CaptureResult> run_named_program(std::string_view name, std::vector<std::string> args,
                                  const ProgramOptions& options) {
    auto opts = program_spawn_options(name, std::move(args));
    if (!opts) return std::unexpected(opts.error());
    // Checked first so that a missing program is an error to every caller,
    // whatever the spawn reports for a failed exec.
    if (::access(opts->program.c_str(), X_OK) != 0)
        return std::unexpected(Error::from_errno(errno, fmt::format("{} ({})", name, opts->program)));
    opts->set_env = options.set_env;
    opts->cwd = options.cwd;
    auto result = run_piped(std::move(*opts), options.input, options.limit);
    if (!result) return std::unexpected(result.error().with_context(name));
    return result;
}

}  // namespace telvoro::platform
