/*
 * Sends signals through one function that a test can make fail, and holds SIGPIPE back for a
 * scope. The faults live in process-wide atomic slots that are read before each kill, and the
 * group and existence helpers go through the same sender, so an injected error reaches them too.
 */
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace telvoro::platform {

namespace {

// One slot per SystemCall, indexed by its enum value, so the size must follow the enum; 0 means no
// fault.
std::array<std::atomic<int>, 2> injected{};

std::atomic<int>& slot(SystemCall call) { return injected[static_cast<std::size_t>(call)]; }

}  // namespace

SystemCallFault::SystemCallFault(SystemCall call, int error_number)
    : call_(call), previous_(slot(call).exchange(error_number)) {}

// Puts back what the constructor replaced, so nested faults for one call must end in reverse
// order.
SystemCallFault::~SystemCallFault() { slot(call_).store(previous_); }

int injected_failure(SystemCall call) { return slot(call).load(std::memory_order_relaxed); }

Status send_signal(pid_t pid, int signal) {
    if (const int failure = injected_failure(SystemCall::Kill); failure != 0) {
        return std::unexpected(Error::from_errno(failure, fmt::format("signal {} to {}", signal, pid)));
    }
    if (::kill(pid, signal) != 0) {
        return std::unexpected(Error::from_errno(errno, fmt::format("signal {} to {}", signal, pid)));
    }
    return {};
}

Status signal_process_or_group(pid_t pid, int signal) {
    // kill() reads 0 and negative pids as groups or as every process, so they are refused here.
    if (pid <= 0) return fail(fmt::format("no process {} to signal", pid));
    if (::getpgid(pid) == pid && send_signal(-pid, signal)) return {};
    return send_signal(pid, signal);
}

bool process_exists(pid_t pid) {
    const Status sent = send_signal(pid, 0);
    return sent || sent.error().sys_errno == EPERM;
}

SigpipeBlock::SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    ::sigpending(&pending);
    // Remembers a SIGPIPE that was pending beforehand, so that the destructor leaves it for its
    // owner.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    sigset_t pending;
    ::sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        // The zero timeout takes the signal without waiting. This must come before the old mask
        // returns, or the signal would be delivered then.
        while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace telvoro::platform
