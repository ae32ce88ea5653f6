#pragma once
// Stand-ins for what a framework job runs: node, npm and npx as shell scripts
// in one folder, and a claude that answers its readiness prompt. The npx
// stand-in fails the way the browser download fails on a device without
// internet access.

#include <filesystem>
#include <string>
#include <string_view>

#include "fakes/temp_dir.h"

namespace telvoro::testing {

inline void put_script(const std::filesystem::path& path, std::string_view body) {
    std::filesystem::create_directories(path.parent_path());
    put(path, "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The job's PATH holds only the tool folders, so the scripts name system
// programs by path. node prints its version; npm records its arguments and environment, prints
// a coloured line and leaves playwright's package.json behind; npx cannot
// reach the browser download.
inline void fake_node_toolchain(const std::filesystem::path& bin, std::string_view npm_extra = "") {
    put_script(bin / "node", "echo v20.0.0");
    put_script(bin / "npm",
               "printf '%s\\n' \"$@\" > \"$HOME/npm-args\"\n/usr/bin/env > \"$HOME/npm-env\"\n"
               "printf '\\033[32madded 7 packages\\033[0m   \\r\\n'\necho '   '\n"
               "/bin/mkdir -p \"$3/node_modules/playwright\"\n"
               "echo '{\"version\": \"1.58.2\"}' > \"$3/node_modules/playwright/package.json\"\n" +
                   std::string(npm_extra));
    put_script(bin / "npx",
               "echo 'Downloading Chromium' >&2\necho 'Error: getaddrinfo ENOTFOUND cdn.playwright.test' >&2\nexit 1");
}

inline void fake_ready_claude(const std::filesystem::path& bin) {
    put_script(bin / "claude",
               "if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n"
               "echo '{\"type\": \"result\", \"is_error\": false, \"result\": \"OK\"}'");
}

}  // namespace telvoro::testing
