#pragma once
// The signal state a forked child starts from, shared by every place that
// forks and execs (platform/process, platform/terminal_spawn).

#include <sys/types.h>

namespace telvoro {

// Forks with every signal blocked across the fork, so no handler of ours runs
// in the child. In the child (0) every disposition is back at its default and
// every signal still blocked: it makes only async-signal-safe calls and lifts
// the block with unblock_signals_before_exec. In the parent the mask is as it
// was; -1 with errno set when the fork failed (or a test made it fail).
pid_t fork_with_default_signals();

// In a forked child, just before exec: an empty signal mask.
void unblock_signals_before_exec();

// For tests: while one lives, every child forked to run a program stops
// itself (SIGSTOP) once it holds its ids, before its exec, as one caught
// there by the home's user would be.
class ChildrenStopBeforeExec {
public:
    ChildrenStopBeforeExec();
    ~ChildrenStopBeforeExec();
    ChildrenStopBeforeExec(const ChildrenStopBeforeExec&) = delete;
    ChildrenStopBeforeExec& operator=(const ChildrenStopBeforeExec&) = delete;
};

// Read before the fork: whether the child is to stop so.
bool children_stop_before_exec();
// In the forked child (async-signal-safe): stops it when `stop`.
void stop_before_exec_if(bool stop);

}  // namespace telvoro
