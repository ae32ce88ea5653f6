/*
 * Finds the claude program that is not this one and turns the process into it. The environment is
 * gathered once into a struct, the search works on that struct together with the file system, and
 * the exec follows. Every path that returns to the caller is a failure and ends in 127.
 */
#include "app/claude_shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ranges>

#include <fmt/format.h>

#include "app/delegated.h"
#include "base/error.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace telvoro {

namespace {

// stat follows links, so a link to a program counts. One execute bit of any class is enough: 0755
// & 0111 is nonzero, while 0644 & 0111 is 0.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::string> find_real_claude(const ClaudeShimEnvironment& env) {
    // When the own path is unknown, is_self is false for every candidate and only the folder check
    // below still applies.
    const std::optional<std::string> self =
        env.executable ? canonical_path(*env.executable) : std::nullopt;
    auto is_self = [&](const std::string& candidate) {
        return self && canonical_path(candidate) == self;
    };

    // An override that leads back to this program would start the shim again
    // and again; it counts as not set.
    if (env.real_claude && !env.real_claude->empty() && !is_self(*env.real_claude)) {
        // Returned without a look at the file; a wrong path shows up later as a failed exec.
        return env.real_claude;
    }

    const std::optional<std::string> shim_dir = canonical_path(user_bin_dir(env.home));
    for (auto part : env.path | std::views::split(':')) {
        const std::string entry(part.begin(), part.end());
        // "/usr/bin::/opt/bin" has an empty middle entry, which a shell reads as the current
        // directory. It is skipped, so a claude lying in the working folder is not picked up that
        // way.
        if (entry.empty()) continue;
        // Compares resolved paths, so a linked or differently spelled entry for our folder is
        // skipped too.
        if (shim_dir && canonical_path(entry) == shim_dir) continue;
        const std::string candidate = (std::filesystem::path(entry) / "claude").string();
        if (!is_executable_file(candidate)) continue;
        // Catches a link to this program that lies in some other folder.
        if (is_self(candidate)) continue;
        return candidate;
    }
    return std::nullopt;
}

int claude_shim(const std::vector<std::string>& args) {
    const ClaudeShimEnvironment env{
        .path = env_text("PATH").value_or(""),
        .home = home_or_root(),
        .executable = platform::executable_path(),
        .real_claude = env_text("TELVORO_REAL_CLAUDE"),
    };
    const std::optional<std::string> program = find_real_claude(env);
    if (!program) {
        std::fputs("telvoro: the real claude is not on PATH\n", stderr);
        return 127;
    }

    std::vector<std::string> argv{"claude"};
    argv.insert(argv.end(), args.begin(), args.end());

    // The agent ignores SIGPIPE for itself; the real claude starts with the
    // default, as it would without the shim in front of it.
    std::signal(SIGPIPE, SIG_DFL);
    const Error failed = platform::exec_program(*program, argv);
    // Reached only when the exec failed. SIGPIPE is ignored again before the message, since a
    // closed stderr would otherwise kill the process and lose the 127.
    std::signal(SIGPIPE, SIG_IGN);
    fmt::print(stderr, "telvoro: cannot run {}: {}\n", *program, failed.message);
    return 127;
}

}  // namespace telvoro
