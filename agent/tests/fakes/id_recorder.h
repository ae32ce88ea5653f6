#pragma once
// A stand-in program that writes down who it ran as: its user and group ids,
// its groups, HOME, USER and LOGNAME and its capability sets, into
// "<itself>.ids" ("<itself>.version.ids" for --version) beside it (so its folder must be writable by whom it runs
// as). It answers like a tool that is ready: "1.2.3 (fake)" for --version,
// one JSON result line otherwise.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/temp_dir.h"

namespace telvoro::testing {

inline void write_id_recorder(const std::filesystem::path& path) {
    put(path,
               "#!/bin/sh\n"
               "PATH=\"$PATH:/usr/bin:/bin\"\n"
               "f=\"$0.ids\"; [ \"$1\" = --version ] && f=\"$0.version.ids\"\n"
               "{ echo \"uid=$(id -u)\"; echo \"gid=$(id -g)\"; echo \"groups=$(id -G)\";\n"
               "  echo \"HOME=$HOME\"; echo \"USER=$USER\"; echo \"LOGNAME=$LOGNAME\"; echo \"cwd=$(pwd)\";\n"
               "  grep '^Cap[A-Za-z]*:' /proc/self/status | tr -d ' \\t' | sed 's/:/=/'; } > \"$f.tmp\"\n"
               "mv \"$f.tmp\" \"$f\"\n"
               "[ \"$1\" = --version ] && { echo '1.2.3 (fake)'; exit 0; }\n"
               "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"OK\"}'\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// What the recorder wrote, by name ("uid", "groups", "HOME", "CapEff", ...);
// none when it has not run.
inline std::optional<std::map<std::string, std::string>> recorded_ids(const std::filesystem::path& recorder,
                                                                     std::string_view kind = "") {
    std::error_code ec;
    const std::filesystem::path file = recorder.string() + (kind.empty() ? "" : ".") + std::string(kind) + ".ids";
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    std::map<std::string, std::string> out;
    std::istringstream lines(slurp(file));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The capability sets a process of an ordinary user holds: none.
inline bool holds_no_capabilities(const std::map<std::string, std::string>& ids) {
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        const auto it = ids.find(set);
        if (it == ids.end() || it->second.find_first_not_of('0') != std::string::npos) return false;
    }
    return true;
}

}  // namespace telvoro::testing
