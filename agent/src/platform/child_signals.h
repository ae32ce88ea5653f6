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

}  // namespace telvoro
