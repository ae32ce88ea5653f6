#pragma once
// The program started under the file name "claude": finds the real claude and
// replaces itself with it, so our links named claude can sit first on PATH.

#include <optional>
#include <string>
#include <vector>

namespace telvoro {

// What the search for the real claude reads from the process.
struct ClaudeShimEnvironment {
    std::string path;                        // PATH (empty when unset)
    std::string home;                        // home_or_root()
    std::optional<std::string> executable;   // the running executable, when known
    std::optional<std::string> real_claude;  // TELVORO_REAL_CLAUDE, when set
};

// The program the shim runs: TELVORO_REAL_CLAUDE when it is set, not empty and
// not this program itself, else the first PATH entry's "claude" that is an
// executable regular file, outside our own link folder and not this program.
std::optional<std::string> find_real_claude(const ClaudeShimEnvironment& env);

// Runs the real claude in place of this process with argument 0 "claude" and
// `args` unchanged. Returns only when it cannot: the exit code 127.
int claude_shim(const std::vector<std::string>& args);

}  // namespace telvoro
