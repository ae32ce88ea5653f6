/*
 * Starts a program on a new pseudo-terminal and learns whether its exec succeeded. The parent
 * prepares strings, ids and descriptors, forks, and then waits on a close-on-exec pipe: the child
 * writes an errno value there when a step fails, and a successful exec closes it silently. The
 * caller later waits for the end without reaping, and frees the process id in a separate step.
 */
#include "platform/terminal_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "platform/child_signals.h"

namespace telvoro::platform {

namespace {

// Everything the child needs, made before the fork: between fork and exec
// only async-signal-safe calls are made (the caller may have threads).
struct ChildPlan {
    const char* path = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    std::optional<ChildIds> ids;
    int slave = -1;
    int report = -1;
    bool stop_before_exec = false;
};

// Sends the errno value to the waiting parent and leaves with _exit, which runs none of the exit
// handlers or stream flushes copied from the parent.
[[noreturn]] void child_fails(int report, int err) {
    ssize_t n;
    do n = ::write(report, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// Runs in the child of fork_with_default_signals.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // The new session comes first, because only a session leader without a controlling terminal
    // can acquire one.
    if (::setsid() < 0) child_fails(plan.report, errno);
    if (const int err = take_controlling_terminal(plan.slave); err != 0) child_fails(plan.report, err);
    // The standard descriptors must be in place before everything from 3 up is closed, as the
    // slave descriptor usually goes with it.
    for (int target = 0; target < 3; ++target) {
        if (::dup2(plan.slave, target) < 0) child_fails(plan.report, errno);
    }
    if (plan.ids) {
        if (const int err = take_child_ids(*plan.ids); err != 0) child_fails(plan.report, err);
    }
    stop_before_exec_if(plan.stop_before_exec);
    // After the ids: the folder is entered with the owner's rights.
    if (::chdir(plan.cwd) != 0) child_fails(plan.report, errno);
    // The report pipe is close-on-exec; everything else from 3 up goes now.
    if (plan.report > 3) ::close_range(3, static_cast<unsigned>(plan.report - 1), 0);
    ::close_range(static_cast<unsigned>(plan.report + 1), ~0U, 0);
    unblock_signals_before_exec();
    ::execve(plan.path, plan.argv.data(), plan.envp.data());
    // Reached only when execve failed, as a successful call does not return.
    child_fails(plan.report, errno);
}

Result<UniqueFd> duplicate(int fd) {
    // The lower bound of 3 keeps the copy off the standard descriptors.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return std::unexpected(Error::from_errno(errno));
    return copy;
}

}  // namespace

Result<TerminalChild> spawn_on_terminal(const TerminalSpawn& spawn) {
    for (const auto& text : spawn.argv) {
        // A C string ends at its first null character, so exec would silently cut such an argument
        // short.
        if (text.find('\0') != std::string::npos) return std::unexpected(Error::from_errno(EINVAL));
    }
    // These copies give exec the writable character pointers it wants, and let the owner's
    // variables be put in without touching the request.
    std::vector<std::string> args = spawn.argv;
    std::vector<std::string> env = spawn.env;
    if (spawn.run_as) put_owner_environment(env, *spawn.run_as);

    auto terminal = open_terminal_pair(spawn.size);
    if (!terminal) return std::unexpected(terminal.error());
    UniqueFd master = std::move(terminal->master);
    UniqueFd slave = std::move(terminal->slave);
    if (spawn.run_as) {
        // As a login gives it: the terminal its program writes to is the owner's.
        if (::fchown(slave.get(), spawn.run_as->uid, static_cast<gid_t>(-1)) != 0) {
            return std::unexpected(Error::from_errno(errno));
        }
    }
    auto reader = duplicate(master.get());
    if (!reader) return std::unexpected(reader.error());

    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
    UniqueFd report_read(report_pipe[0]);
    UniqueFd report_write(report_pipe[1]);

    ChildPlan plan;
    plan.path = spawn.program.c_str();
    // The plan holds bare pointers into args and env. Both must be complete by now and stay
    // unchanged until the fork, since a growing vector may move its strings.
    for (auto& arg : args) plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    for (auto& entry : env) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    plan.cwd = spawn.cwd.c_str();
    if (spawn.run_as) plan.ids = child_ids_of(*spawn.run_as);
    plan.slave = slave.get();
    plan.report = report_write.get();
    plan.stop_before_exec = children_stop_before_exec();

    const pid_t pid = fork_with_default_signals();
    if (pid == 0) run_child(plan);
    // Saved at once, before another call can overwrite errno.
    const int fork_errno = errno;
    if (pid < 0) return std::unexpected(Error::from_errno(fork_errno));

    // The parent's write end must go before the wait; while it is open the pipe never reports its
    // end after a successful exec. Closing the slave lets the master notice when the last user of
    // the terminal is gone.
    report_write.reset();
    slave.reset();
    int child_errno = 0;
    const auto reported = await_start_report(report_read.get(), pid, std::as_writable_bytes(std::span(&child_errno, 1)),
                                             {.program = spawn.program, .limit = spawn.start_limit, .stop = spawn.stop});
    // Three outcomes are told apart: the wait itself failed, the child reported an errno value, or
    // nothing was reported and the program runs.
    if (!reported) return std::unexpected(reported.error());
    if (*reported) return std::unexpected(Error::from_errno(child_errno));
    return TerminalChild{std::move(master), std::move(*reader), pid};
}

int wait_for_exit_without_reaping(pid_t pid) {
    siginfo_t info{};
    int r;
    // WNOWAIT leaves the ended child as a zombie, so its id cannot pass to another process before
    // reap_ended_child.
    do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    while (r != 0 && errno == EINTR);
    if (r != 0) return -1;
    if (info.si_code == CLD_EXITED) return info.si_status;
    // A child ended by signal 9 gives 137, the way shells report it.
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
    return -1;
}

void reap_ended_child(pid_t pid) {
    int status = 0;
    // Only an interrupted call is repeated; a child still running gives 0 and ends the loop.
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
}

}  // namespace telvoro::platform
