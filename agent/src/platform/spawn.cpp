/*
 * Starts, replaces and reaps processes in ways that need control over sessions and descriptors. A
 * detached program passes through two forks: the middle child watches the grandchild's exec over
 * one pipe and passes an error on to the caller over a second one, while its exit code tells of
 * failures before that. The caller reaps the middle child first and reads the pipe afterwards.
 * Arguments are turned into pointer arrays before any fork, so the children need not build them.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/child_signals.h"
#include "platform/child_wait.h"
#include "platform/signals.h"

namespace telvoro::platform {

namespace {

// The result points into `words`, which must outlive it and stay unchanged. The closing null is
// what exec and posix_spawn use to find the end.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (auto& word : words) out.push_back(word.data());
    out.push_back(nullptr);
    return out;
}

// Standard input, output and error on /dev/null.
void standard_streams_to_null() {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
        // When /dev/null itself landed on 0, 1 or 2, it is one of the standard streams and must
        // stay open.
        if (null_fd > 2) ::close(null_fd);
    }
}

// Every descriptor from 3 up to the open-file limit but `keep`.
void close_inherited_descriptors(int keep) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    // The cap keeps the loop short under huge limits: 1048576 becomes 65536. With no known limit,
    // 1024 is used.
    const int highest = limit > 0 ? static_cast<int>(std::min(limit, 65536L)) : 1024;
    for (int fd = 3; fd < highest; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

// Fails just as fork does, with -1 and errno set, so callers handle both in one path. The middle
// child's own fork does not pass through here.
pid_t fork_or_injected_failure() {
    if (const int failure = injected_failure(SystemCall::Fork); failure != 0) {
        errno = failure;
        return -1;
    }
    return ::fork();
}

// The grandchild of a detached start: reports a failed exec on `report_fd`.
[[noreturn]] void exec_detached(const char* program, char* const* argv, int report_fd) {
    ::setsid();
    standard_streams_to_null();
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != report_fd) ::close(fd);
    }
    stop_before_exec_if(children_stop_before_exec());
    ::execv(program, argv);
    // Saved at once, since the write below may change errno.
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// The middle child of a detached start: forks the program and waits, within
// the start limit, for its exec; a grandchild that did neither exec nor fail
// by then is killed, and the start fails as timed out. Tells `report_fd` the
// error; never returns.
[[noreturn]] void watch_detached_start(const char* program, char* const* argv, int report_fd) {
    int inner[2];
    // Close-on-exec makes the pipe tell of success: a working exec closes the write end, and the
    // reader sees end of file. A failed exec writes its errno first.
    if (::pipe2(inner, O_CLOEXEC) != 0) ::_exit(126);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
        ::close(inner[0]);
        exec_detached(program, argv, inner[1]);
    }
    ::close(inner[1]);
    // Exit code 126 with nothing on the report pipe is what the caller turns into "fork failed".
    if (grandchild < 0) ::_exit(126);
    int error = 0;
    pollfd watch{inner[0], POLLIN, 0};
    int ready;
    do ready = ::poll(&watch, 1, static_cast<int>(kChildStartLimit.count()));
    while (ready < 0 && errno == EINTR);
    // Zero is a timeout. A failed poll is treated the same way, because the start can no longer be
    // watched.
    if (ready <= 0) {
        ::kill(grandchild, SIGKILL);
        error = ETIMEDOUT;
    } else {
        ssize_t n;
        do n = ::read(inner[0], &error, sizeof error);
        while (n < 0 && errno == EINTR);
        // A read of 0 bytes means the write end closed without an error being sent, so nothing is
        // reported and the start counts as done.
        if (n != static_cast<ssize_t>(sizeof error)) error = 0;  // closed at its exec
    }
    if (error != 0) {
        [[maybe_unused]] const auto written = ::write(report_fd, &error, sizeof error);
    }
    ::_exit(0);
}

}  // namespace

Result<pid_t> spawn_in_new_session(const SessionSpawn& spawn) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (spawn.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, spawn.stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, spawn.output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, spawn.output_fd, 2);
    // File actions run in the order they were added. With output_fd 7, descriptor 7 is first
    // copied to 1 and 2 and then closed here; closing first would leave nothing to copy.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask, the default dispositions and the new session take effect only through these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn wants pointers to non-const characters, so it is given copies that live until it
    // returns.
    std::vector<std::string> args = spawn.argv;
    std::vector<std::string> env = spawn.env;
    const std::vector<char*> argv = pointers(args);
    const std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, spawn.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return std::unexpected(Error::from_errno(rc));
    return pid;
}

Result<pid_t> fork_detached(int keep_fd, const std::function<int()>& body) {
    // Output still buffered would otherwise be written twice.
    std::fflush(nullptr);
    const pid_t child = fork_or_injected_failure();
    if (child < 0) return std::unexpected(Error::from_errno(errno));
    if (child > 0) return child;
    ::setsid();
    standard_streams_to_null();
    close_inherited_descriptors(keep_fd);
    const int code = body();
    // _exit does not flush stdio, so whatever `body` printed is flushed here.
    std::fflush(nullptr);
    ::_exit(code);
}

Status start_detached_program(const std::vector<std::string>& argv_words) {
    std::vector<std::string> words = argv_words;
    const std::vector<char*> argv = pointers(words);

    std::array<int, 2> report{};
    // Non-blocking, so that the read below cannot hang if some process still holds the write end;
    // such a read counts as no report.
    if (::pipe2(report.data(), O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(Error::from_errno(errno, "pipe"));
    const pid_t middle = fork_or_injected_failure();
    if (middle < 0) {
        // Kept before the two closes, which may overwrite errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(Error::from_errno(error, "fork"));
    }
    if (middle == 0) {
        ::close(report[0]);
        watch_detached_start(argv[0], argv.data(), report[1]);
    }
    ::close(report[1]);
    // The middle child ends within its watch of the start, however the program fares.
    const auto ended = reap_within(middle, kChildStartLimit + kKilledChildLimit);
    int status = 0;
    if (ended && *ended) {
        status = **ended;
    } else {
        const auto killed = kill_and_reap(middle);
        // Without a real wait status one is made up: exit code 126, signal 0, which the check at
        // the end reports as a failed fork.
        status = killed && *killed ? **killed : W_EXITCODE(126, 0);
    }
    int exec_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error) && exec_error == ETIMEDOUT) {
        return std::unexpected(Error{fmt::format("{} did not start: it neither ran nor failed within {} s", argv_words[0],
                                                 kChildStartLimit.count() / 1000),
                                     ETIMEDOUT});
    }
    if (n == static_cast<ssize_t>(sizeof exec_error)) return std::unexpected(Error::from_errno(exec_error, "exec"));
    // Reached when no error was reported: a middle child that was killed, or that exited with 126,
    // never got as far as watching an exec.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork failed");
    return {};
}

Result<std::optional<int>> reap_if_ended(pid_t pid) {
    int status = 0;
    pid_t done;
    do done = ::waitpid(pid, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done < 0) return std::unexpected(Error::from_errno(errno));
    // With WNOHANG, waitpid returns 0 while the child runs. Otherwise the raw status is passed on,
    // to be read with WIFEXITED and its kin.
    if (done == 0) return std::optional<int>{};
    return std::optional<int>{status};
}

Error exec_program(const std::string& path, const std::vector<std::string>& argv_words) {
    std::vector<std::string> words = argv_words;
    const std::vector<char*> argv = pointers(words);
    ::execv(path.c_str(), argv.data());
    return Error::from_errno(errno);
}

}  // namespace telvoro::platform
