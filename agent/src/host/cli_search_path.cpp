#include "host/cli_search_path.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Each version's bin folder, whether or not it exists, highest path first.
std::vector<fs::path> node_version_dirs(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        out.push_back(it->path() / "bin");
    }
    std::ranges::sort(out, [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    return out;
}

}  // namespace

ToolSearchDirs cli_search_path(const fs::path& home) {
    const char* path = std::getenv("PATH");
    return cli_search_path(home, path ? std::optional<std::string_view>(path) : std::nullopt);
}

ToolSearchDirs cli_search_path(const fs::path& home, std::optional<std::string_view> path_env) {
    std::vector<fs::path> candidates;
    if (path_env) {
        for (std::string_view entry : split(*path_env, ':')) candidates.emplace_back(entry);
    }
    for (const char* sub : {".claude/local", ".local/bin", "bin", ".npm-global/bin", ".bun/bin", ".volta/bin",
                            ".cargo/bin"}) {
        candidates.push_back(home / sub);
    }
    for (auto& dir : node_version_dirs(home)) candidates.push_back(std::move(dir));
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"}) {
        candidates.emplace_back(dir);
    }

    ToolSearchDirs result;
    std::set<std::string> seen;
    for (auto& dir : candidates) {
        if (dir.empty() || !seen.insert(dir.native()).second) continue;
        result.dirs.push_back(std::move(dir));
    }
    return result;
}

bool cli_tool_present(const ToolSearchDirs& dirs, std::string_view tool) {
    for (const auto* list : {&dirs.dirs, &dirs.extra}) {
        for (const auto& dir : *list) {
            std::error_code ec;
            const auto status = fs::status(dir / tool, ec);
            if (ec || !fs::is_regular_file(status)) continue;
            const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
            if ((status.permissions() & exec) != fs::perms::none) return true;
        }
    }
    return false;
}

}  // namespace telvoro
