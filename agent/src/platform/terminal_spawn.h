#pragma once
// A program started as the leader of its own terminal session on a new
// pseudo-terminal, and the waits for its end.

#include <sys/types.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "platform/child_wait.h"
#include "platform/home_owner.h"
#include "platform/terminal.h"

namespace telvoro::platform {

struct TerminalSpawn {
    std::string program;            // absolute path, run as it is (no search)
    std::vector<std::string> argv;  // argv[0] first
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::string cwd;
    WindowSize size;
    // The home's owner the program runs as (its ids, groups, no
    // capabilities, its HOME, USER and LOGNAME); the terminal becomes its.
    std::optional<HomeOwner> run_as;
    // The program has this long to exec (or to report why it cannot); one
    // that has done neither is killed with its session's group and the start
    // fails as timed out, or as canceled once `stop` comes first.
    std::chrono::milliseconds start_limit = kChildStartLimit;
    std::stop_token stop{};
};

struct TerminalChild {
    UniqueFd master;  // the terminal's master side
    UniqueFd reader;  // a second descriptor of it, for a reading thread
    pid_t pid = -1;
};

// Starts the program with the terminal's slave side as standard input, output
// and error and as its controlling terminal, in a session of its own, with
// default signal dispositions, an empty signal mask and no other descriptors.
// Fails with the system's error when the program could not be started, or
// with "<program> did not start: ..." when it did not get to its exec in time.
Result<TerminalChild> spawn_on_terminal(const TerminalSpawn& spawn);

// Waits for the child to end without reaping it: the exit status, 128 + the
// signal that ended it, or -1 when the wait failed. For a child that has
// ended or been killed, or on a thread that waits for nothing else.
int wait_for_exit_without_reaping(pid_t pid);
// Frees the id of a child that has ended; never waits.
void reap_ended_child(pid_t pid);

}  // namespace telvoro::platform
