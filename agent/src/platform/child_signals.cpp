/*
 * Forks children whose signal dispositions are back at their defaults and whose mask stays full
 * until just before exec. A count shared by the whole process lets tests hold such children at
 * that point: the parent reads it before the fork and the child acts on the answer.
 */
#include "platform/child_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/signals.h"

namespace telvoro {

namespace {

// A count, not a flag, so guards may overlap: children go on stopping until the last guard is
// gone.
std::atomic<int> g_stop_before_exec{0};

}  // namespace

pid_t fork_with_default_signals() {
    if (const int failure = platform::injected_failure(platform::SystemCall::Fork); failure != 0) {
        errno = failure;
        return -1;
    }
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Nothing can be delivered while the dispositions go back to the defaults.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &action, nullptr);
        }
        return 0;
    }
    // Lifting the block can run pending handlers that change errno, so the fork's own error is
    // carried across it.
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = fork_errno;
    return pid;
}

void unblock_signals_before_exec() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

ChildrenStopBeforeExec::ChildrenStopBeforeExec() { g_stop_before_exec.fetch_add(1); }
ChildrenStopBeforeExec::~ChildrenStopBeforeExec() { g_stop_before_exec.fetch_sub(1); }

bool children_stop_before_exec() { return g_stop_before_exec.load() > 0; }

void stop_before_exec_if(bool stop) {
    // SIGSTOP cannot be blocked: it stops the child whatever its mask.
    if (stop) ::kill(::getpid(), SIGSTOP);
}

}  // namespace telvoro
