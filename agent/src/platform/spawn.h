#pragma once
// The special ways this program starts processes, beside the general runner
// of platform/process: a daemon in a session of its own, a detached copy of
// ourselves, a detached program nobody waits for, and exec in place.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace telvoro::platform {

// A program started by posix_spawn as the leader of a new session, with
// default signal dispositions, an empty signal mask and only its three
// standard descriptors.
struct SessionSpawn {
    std::string executable;         // run as it is (no search)
    std::vector<std::string> argv;  // argv[0] first
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    int stdin_fd = -1;              // -1: /dev/null
    int output_fd = -1;             // standard output and error
};
// The child's pid; the error carries the system's error number.
Result<pid_t> spawn_in_new_session(const SessionSpawn& spawn);

// Forks a child that leaves the caller's session and terminal: a session of
// its own, standard streams on /dev/null, every other descriptor closed but
// `keep_fd`. It runs `body` and exits with its code; it never returns. The
// child's pid for the parent, or the fork's error.
Result<pid_t> fork_detached(int keep_fd, const std::function<int()>& body);

// Starts argv[0] (a path) detached through a double fork, so that init and
// not we is its parent: its own session, standard streams on /dev/null, no
// other descriptors. Fails with "pipe", "fork" or "exec" and the system's
// error, or "fork failed" when the middle child could not fork.
Status start_detached_program(const std::vector<std::string>& argv);

// Reaps `pid` if it has ended, without waiting: its wait status, nothing
// while it runs, or the system's error (ECHILD: not a child of ours).
Result<std::optional<int>> reap_if_ended(pid_t pid);

// Replaces this process with `path`, given `argv` (argv[0] first) and our
// environment. Returns only when that failed: the system's error.
Error exec_program(const std::string& path, const std::vector<std::string>& argv);

}  // namespace telvoro::platform
