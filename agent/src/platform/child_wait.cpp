/*
 * Waits on a forked child with a deadline, either for its start report or for its end. Each wait
 * is a loop that polls a descriptor with the time left and then looks again, so an interrupted or
 * early wakeup does no harm. A start that is cut short goes through kill_and_reap, which in turn
 * relies on reap_within, so the child is killed and waited for before the error is returned.
 */
#include "platform/child_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/stop_descriptor.h"

namespace telvoro::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rounded up, so 0.3 ms left polls for 1 ms; rounding down would give 0 and spin until the
// deadline. A deadline already past gives 0, never a negative number, which poll would take as no
// limit.
int poll_timeout(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Our child's status once it has ended; none while it runs.
Result<std::optional<int>> reap_now(pid_t pid) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(Error::from_errno(errno, "cannot wait for child"));
    if (r == 0) return std::optional<int>();
    return std::optional<int>(status);
}

std::string limit_words(milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

}  // namespace

Result<std::optional<int>> reap_within(pid_t pid, milliseconds limit) {
    if (pid <= 0) return fail("no child process to wait for");
    const auto deadline = Clock::now() + limit;
    // A pidfd turns readable when the child ends; without one, short naps.
    UniqueFd pidfd;
    bool asked_for_pidfd = false;
    while (true) {
        auto done = reap_now(pid);
        if (!done || *done) return done;
        // The clock is read only after the child was looked at, so even a limit of zero reaps a
        // child that has already ended.
        if (Clock::now() >= deadline) return done;
        if (!asked_for_pidfd) {
            // Asked for once: if the kernel refuses, pidfd stays empty and each later round naps
            // for at most 10 ms instead.
            pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            asked_for_pidfd = true;
        }
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, poll_timeout(deadline));  // EINTR: just look again
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(10), deadline - Clock::now()));
        }
    }
}

Result<std::optional<int>> kill_and_reap(pid_t pid) {
    // Refused before the sign is turned: kill(0) would signal our own group, and kill(-1) every
    // process we may signal.
    if (pid <= 1) return fail("no child process to kill");
    // The group is there only when the child made it: no other group can
    // carry the id of a process that is still ours.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    return reap_within(pid, kKilledChildLimit);
}

Result<bool> await_start_report(int report_fd, pid_t pid, std::span<std::byte> report, const StartWait& wait) {
    const auto deadline = Clock::now() + wait.limit;
    const StopDescriptor stopped(wait.stop);
    // When the stop cannot be watched, the loop is skipped and the child is ended below with that
    // error.
    int cut = stopped.failure() ? stopped.failure()->sys_errno : 0;
    std::size_t got = 0;
    while (cut == 0) {
        pollfd fds[2] = {{report_fd, POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, poll_timeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            cut = errno;
        } else if (fds[1].revents != 0) {
            // Looked at before the report, so a stop wins when both descriptors are ready in the
            // same round.
            cut = ECANCELED;
        } else if (fds[0].revents != 0) {
            const ssize_t n = ::read(report_fd, report.data() + got, report.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                cut = errno;
            } else if (n == 0) {
                break;  // closed at its exec
            } else if ((got += static_cast<std::size_t>(n)) == report.size()) {
                break;
            }
        } else if (Clock::now() >= deadline) {
            cut = ETIMEDOUT;
        }
    }
    if (cut != 0) {
        (void)kill_and_reap(pid);
        if (cut == ETIMEDOUT) {
            return std::unexpected(Error{fmt::format("{} did not start: it neither ran nor failed within {}",
                                                     wait.program, limit_words(wait.limit)),
                                         ETIMEDOUT});
        }
        if (cut == ECANCELED) return std::unexpected(Error{fmt::format("{} did not start: stopped", wait.program), ECANCELED});
        return std::unexpected(Error::from_errno(cut, fmt::format("{} did not start", wait.program)));
    }
    if (got < report.size()) return false;
    // It exits once it has told us; one stopped in between is ended all the same.
    (void)kill_and_reap(pid);
    return true;
}

}  // namespace telvoro::platform
