#pragma once
// The daemon as a process: whether a pid is our tel-vipd, whether it still
// runs, signals to it (its process group when it leads one), and the stop of a
// daemon no supervisor owns.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vip/vipd_files.h"

namespace telvoro {

// A process's facts as the system reports them; from /proc here.
struct ProcessFacts {
    std::optional<uid_t> uid;
    bool zombie = false;
    std::optional<std::filesystem::path> executable;  // without a trailing " (deleted)"
    std::optional<std::string> name;
};

ProcessFacts read_process_facts(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// A tel-vipd of this user: not ourselves, above 1, same user, and either the
// given executable or a process whose name begins "tel-vipd".
bool is_our_vipd_process(pid_t pid, const std::filesystem::path& executable,
                         const std::filesystem::path& proc_root = "/proc");

// A signal 0 reaches it (or fails only for lack of permission) and it is no zombie.
bool vipd_process_alive(pid_t pid);

// To the process group when the pid leads it, else to the process; never to
// pids of 1 or less.
void signal_vipd(pid_t pid, int signal_number);

// SIGTERM, up to `grace` for it to go, then SIGKILL; removes the pid and
// session files and notes the stop in the supervisor log.
void stop_stale_vipd(const VipdStatePaths& paths, const std::filesystem::path& executable, pid_t pid,
                     std::chrono::milliseconds grace, std::string_view reason);

}  // namespace telvoro
