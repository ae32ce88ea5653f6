#pragma once
// The test process's own children, as /proc shows them: which there are, and
// whether one is stopped. A test that stops a child only ever signals these.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"

namespace telvoro::testing {

// Every child of every thread of this process.
inline std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::istringstream pids(slurp(task.path() / "children"));
        for (pid_t pid; pids >> pid;) out.push_back(pid);
    }
    return out;
}

// The state letter of /proc/<pid>/stat ('T': stopped), or 0 when it is gone.
inline char process_state(pid_t pid) {
    const std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The first child of ours seen stopped within `limit`.
inline std::optional<pid_t> wait_for_stopped_child(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<pid_t> seen;
    (void)wait_until(
        [&] {
            for (pid_t pid : own_children()) {
                if (process_state(pid) == 'T') seen = pid;
            }
            return seen.has_value();
        },
        limit);
    return seen;
}

// No process and no process group of that id is left.
inline bool gone_with_its_group(pid_t pid) {
    const bool alone = ::kill(pid, 0) != 0 && errno == ESRCH;
    const bool group = ::kill(-pid, 0) != 0 && errno == ESRCH;
    return alone && group;
}

}  // namespace telvoro::testing
