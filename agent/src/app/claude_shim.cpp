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

namespace telvoro {

namespace {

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
    const std::optional<std::string> self =
        env.executable ? canonical_path(*env.executable) : std::nullopt;
    auto is_self = [&](const std::string& candidate) {
        return self && canonical_path(candidate) == self;
    };

    // An override that leads back to this program would start the shim again
    // and again; it counts as not set.
    if (env.real_claude && !env.real_claude->empty() && !is_self(*env.real_claude)) {
        return env.real_claude;
    }

    const std::optional<std::string> shim_dir = canonical_path(user_bin_dir(env.home));
    for (auto part : env.path | std::views::split(':')) {
        const std::string entry(part.begin(), part.end());
        if (entry.empty()) continue;
        if (shim_dir && canonical_path(entry) == shim_dir) continue;
        const std::string candidate = (std::filesystem::path(entry) / "claude").string();
        if (!is_executable_file(candidate)) continue;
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

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>("claude"));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The agent ignores SIGPIPE for itself; the real claude starts with the
    // default, as it would without the shim in front of it.
    std::signal(SIGPIPE, SIG_DFL);
    ::execv(program->c_str(), argv.data());
    const int err = errno;
    std::signal(SIGPIPE, SIG_IGN);
    fmt::print(stderr, "telvoro: cannot run {}: {}\n", *program, Error::from_errno(err).message);
    return 127;
}

}  // namespace telvoro
