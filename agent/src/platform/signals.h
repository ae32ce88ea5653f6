#pragma once
// Signals to processes, and the one place a test can make the system's
// process calls fail.

#include <signal.h>
#include <sys/types.h>

#include "base/error.h"

namespace telvoro::platform {

// The process calls that go through this folder.
enum class SystemCall { Fork, Kill };

// While one lives, every `call` fails with `error_number` (an errno value) in
// every thread; for tests that must see how a failed call is handled.
class SystemCallFault {
public:
    SystemCallFault(SystemCall call, int error_number);
    ~SystemCallFault();
    SystemCallFault(const SystemCallFault&) = delete;
    SystemCallFault& operator=(const SystemCallFault&) = delete;

private:
    SystemCall call_;
    int previous_;
};

// The errno value `call` must fail with now, or 0 when it runs for real.
int injected_failure(SystemCall call);

// Sends `signal` to one process (0 only asks whether it could be sent).
// The error carries errno: ESRCH when the process is gone.
Status send_signal(pid_t pid, int signal);

// Sends `signal` to the process's group when the process leads one (so its
// children get it too), else to the process alone.
Status signal_process_or_group(pid_t pid, int signal);

// A signal could reach the process: it exists, whether or not it is ours.
bool process_exists(pid_t pid);

// Keeps a write to a closed pipe from raising SIGPIPE in this thread: the
// signal is blocked for the scope, the write fails with EPIPE instead, and a
// SIGPIPE it left pending is taken back.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

}  // namespace telvoro::platform
