/*
 * Starts programs and collects their output. spawn_process prepares everything in the parent,
 * forks, and lets run_child set up group, streams, ids and folder before exec; a close-on-exec
 * pipe tells the parent whether a step failed. The Child it returns holds the process id, our pipe
 * ends and, once reaped, the kept exit status. run_piped starts a child with three pipes and
 * passes it to capture_child, which moves data through one poll loop and then awaits the end,
 * under a single deadline and stop request.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/stop_descriptor.h"
#include "platform/child_signals.h"
#include "platform/signals.h"

namespace telvoro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sets the descriptor to -1, so a second call does nothing and cannot close a number reused
// meanwhile.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a descriptor above the standard streams, so that setting up 0..2 in
// the child can never overwrite another stream's source.
Result<UniqueFd> lift(int fd) {
    if (fd > 2) return UniqueFd(fd);
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Kept before the close below, which may change errno.
    int err = errno;
    ::close(fd);
    if (high < 0) return std::unexpected(Error::from_errno(err, "cannot duplicate a descriptor"));
    return UniqueFd(high);
}

// One standard stream: what the child gets (-1: inherited) and our pipe end.
struct StreamEnds {
    UniqueFd child;
    UniqueFd parent;
};

// Opens what one stream needs and returns both ends; for an inherited stream both stay empty.
// `input` tells the direction: the child reads from standard input and writes to the other two.
// Descriptors are opened close-on-exec, so a program started by another thread at the same moment
// does not keep them.
Result<StreamEnds> open_stream(const StreamSpec& stream, bool input) {
    StreamEnds ends;
    int fd = -1;
    if (std::holds_alternative<StreamInherit>(stream)) {
        return ends;
    } else if (std::holds_alternative<StreamNull>(stream)) {
        fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return std::unexpected(Error::from_errno(errno, "cannot open /dev/null"));
    } else if (std::holds_alternative<StreamPipe>(stream)) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            return std::unexpected(Error::from_errno(errno, "cannot create a pipe"));
        }
        fd = input ? p[0] : p[1];
        // Our end is lifted first. Should that fail, `fd` is still a plain number that nothing
        // owns, so it is closed by hand.
        auto ours = lift(input ? p[1] : p[0]);
        if (!ours) {
            ::close(fd);
            return std::unexpected(ours.error());
        }
        ends.parent = std::move(*ours);
    } else if (const auto* given = std::get_if<StreamDescriptor>(&stream)) {
        // The child gets a copy, so closing our end after the fork leaves the caller's descriptor
        // open.
        fd = ::fcntl(given->fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return std::unexpected(Error::from_errno(errno, "cannot duplicate a descriptor"));
    } else {
        const auto& file = std::get<StreamFile>(stream);
        int flags = input ? O_RDONLY
                          : O_WRONLY | O_CREAT | (file.append ? O_APPEND : O_TRUNC);
        fd = ::open(file.path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd < 0) {
            int err = errno;
            return std::unexpected(Error::from_errno(err, fmt::format("cannot open {}", file.path)));
        }
    }
    auto lifted = lift(fd);
    if (!lifted) return std::unexpected(lifted.error());
    ends.child = std::move(*lifted);
    return ends;
}

// Paths are compared as text, and the append choice must match too, since one open file cannot
// both append and truncate.
bool same_output_file(const StreamSpec& a, const StreamSpec& b) {
    const auto* fa = std::get_if<StreamFile>(&a);
    const auto* fb = std::get_if<StreamFile>(&b);
    return fa && fb && fa->path == fb->path && fa->append == fb->append;
}

// Builds the environment in three layers, each overriding the one before: the agent's own
// variables, the caller's, then the owner's HOME, USER and LOGNAME. The result also supplies the
// PATH by which the program is looked up.
Result<std::vector<std::string>> child_environment(const SpawnOptions& options) {
    std::vector<std::string> env;
    if (!options.clear_env) {
        for (char** entry = environ; entry && *entry; ++entry) {
            // A program run as a home's owner gets none of the agent's own variables.
            const std::string_view text(*entry);
            if (options.run_as && !passes_to_home_programs(text.substr(0, text.find('=')))) continue;
            env.emplace_back(text);
        }
    }
    for (const auto& [name, value] : options.set_env) {
        // The length 2 is given because a plain literal would end at its NUL. A "=" in a name
        // would shift where the value starts, and a NUL would cut the entry short.
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
            return fail(fmt::format("invalid environment variable name \"{}\"", name));
        }
        if (value && value->find('\0') != std::string::npos) {
            return fail(fmt::format("environment variable {} holds a NUL byte", name));
        }
        std::string prefix = name + "=";
        // Earlier entries of the name are removed even when no value follows; that is how a caller
        // unsets an inherited variable.
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        if (value) env.push_back(prefix + *value);
    }
    if (options.run_as) put_owner_environment(env, *options.run_as);
    return env;
}

// Keeps empty entries, which a search path uses for the current folder: "/bin::/usr" gives "/bin",
// "" and "/usr". The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view rest) {
    std::vector<std::string_view> dirs;
    while (true) {
        const std::size_t colon = rest.find(':');
        dirs.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) return dirs;
        rest.remove_prefix(colon + 1);
    }
}

std::string path_variable(const std::vector<std::string>& env) {
    for (const auto& entry : env) {
        if (entry.starts_with("PATH=")) return entry.substr(5);
    }
    return "/bin:/usr/bin";  // the C library's default search path
}

// Every "<dir>/<program>" of the child's PATH, in order.
std::vector<std::string> path_candidates(const std::string& program, const std::vector<std::string>& env) {
    std::vector<std::string> out;
    const std::string search_path = path_variable(env);
    for (std::string_view dir : split_path(search_path)) {
        out.push_back(fmt::format("{}/{}", dir.empty() ? "." : dir, program));
    }
    return out;
}

// The files to execute, in turn: a program with a "/" as it is; for a child
// of the agent's own identity the first executable regular file of that name
// on the child's PATH; for one that runs as a home's owner every candidate of
// the PATH, tried by the child itself once it holds the owner's ids, so that
// what is runnable is judged with the owner's rights and not with ours.
Result<std::vector<std::string>> resolve_program(const SpawnOptions& options,
                                                 const std::vector<std::string>& env) {
    const std::string& program = options.program;
    auto not_runnable = [&](int err) {
        return std::unexpected(Error::from_errno(err, fmt::format("cannot run {}", program)));
    };
    if (program.empty() || program.find('\0') != std::string::npos) return not_runnable(ENOENT);
    if (program.find('/') != std::string::npos) return std::vector<std::string>{program};
    if (options.run_as) return path_candidates(program, env);

    // Stays ENOENT until a regular file of that name is found that may not be run; from then on a
    // failed search reports EACCES, which says more than that nothing was found.
    int err = ENOENT;
    const std::string search_path = path_variable(env);
    std::string_view rest = search_path;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
        // A relative entry is looked up from the child's working folder.
        std::string checked = candidate;
        // `checked` is the path as seen from here, `candidate` the one given to exec. With cwd
        // "/work" and a PATH entry "bin", "/work/bin/tool" is tested but "bin/tool" returned, as
        // the child enters /work before it executes.
        if (candidate.front() != '/' && options.cwd) checked = *options.cwd + "/" + candidate;
        struct stat st {};
        if (::stat(checked.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(checked.c_str(), X_OK) == 0) return std::vector<std::string>{candidate};
            err = EACCES;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return not_runnable(err);
}

// What the child reports through its close-on-exec pipe when a step fails.
enum class ChildStep : int { Group, Streams, Identity, Folder, Exec };

// Sent through the pipe as raw bytes, which works because both sides are the same program image
// after a fork. Its size is far below the limit up to which a pipe write is atomic.
struct ChildReport {
    ChildStep step;
    int err;
};

// Everything the child needs, prepared before fork: between fork and exec the
// child may only make async-signal-safe calls.
struct ChildPlan {
    // The pointers here and in argv, envp and cwd borrow from strings that spawn_process holds;
    // those must neither change nor go away before the fork.
    std::vector<const char*> paths;  // tried in turn
    std::optional<platform::ChildIds> ids;
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    ProcessGroup group = ProcessGroup::Same;
    // Descriptors to place on 0, 1 and 2; -1 leaves the inherited stream as it is.
    int stream_source[3] = {-1, -1, -1};
    int report_fd = -1;
    long open_max = 0;
    bool stop_before_exec = false;
};

// Reports the failed step and ends the child with _exit, which skips exit handlers and stdio
// buffers copied from the parent; running those here could write the parent's pending output
// twice.
[[noreturn]] void child_fails(const ChildPlan& plan, ChildStep step, int err) {
    ChildReport report{step, err};
    ssize_t n;
    do n = ::write(plan.report_fd, &report, sizeof report);
    while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// Closes everything from 3 up except `keep`. With keep 7 the ranges are 3 to 6 and 8 upwards; with
// keep 3 the lower range would be empty, which the system refuses, so it is skipped. Where
// close_range fails, the loop closes descriptors one at a time below `open_max`.
void close_other_descriptors(int keep, long open_max) {
    bool done = keep > 3 ? ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0 : true;
    done = done && ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0;
    if (!done) {
        for (long fd = 3; fd < open_max; ++fd) {
            if (fd != keep) ::close(static_cast<int>(fd));
        }
    }
}

// Runs in the child of fork_with_default_signals.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // A new session also makes the child leader of a new group, so in both modes the group's id
    // equals the child's pid. Child::stop relies on this when it signals the negative pid.
    if (plan.group == ProcessGroup::NewSession && ::setsid() < 0) {
        child_fails(plan, ChildStep::Group, errno);
    }
    if (plan.group == ProcessGroup::NewGroup && ::setpgid(0, 0) != 0) {
        child_fails(plan, ChildStep::Group, errno);
    }
    // The copies dup2 makes lack the close-on-exec flag, so they stay open in the new program
    // while their sources are closed. The sources are above 2, so no copy overwrites a later
    // source.
    for (int target = 0; target < 3; ++target) {
        if (plan.stream_source[target] < 0) continue;
        int r;
        do r = ::dup2(plan.stream_source[target], target);
        while (r < 0 && errno == EINTR);
        if (r < 0) child_fails(plan, ChildStep::Streams, errno);
    }
    if (plan.ids) {
        if (const int err = platform::take_child_ids(*plan.ids); err != 0) {
            child_fails(plan, ChildStep::Identity, err);
        }
    }
    stop_before_exec_if(plan.stop_before_exec);
    // After the ids: the folder is entered with the owner's rights.
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fails(plan, ChildStep::Folder, errno);
    // The report pipe is spared because a failed exec still has to be reported through it; a
    // successful one closes it by its close-on-exec flag.
    close_other_descriptors(plan.report_fd, plan.open_max);
    unblock_signals_before_exec();
    // As a shell's search does: a candidate that is missing or not ours to
    // run gives way to the next; the first other error is final.
    bool denied = false;
    for (const char* path : plan.paths) {
        ::execve(path, plan.argv.data(), plan.envp.data());
        const int err = errno;
        if (err == EACCES) {
            denied = true;
        } else if (err != ENOENT && err != ENOTDIR && err != ELOOP && err != ENAMETOOLONG) {
            child_fails(plan, ChildStep::Exec, err);
        }
    }
    // A refusal outweighs a missing file: if /a/tool gave EACCES and /b/tool ENOENT, the report
    // says EACCES. An empty list ends here with ENOENT.
    child_fails(plan, ChildStep::Exec, denied ? EACCES : ENOENT);
}

// Names the step that failed after the program; a failed exec adds nothing, as the system's error
// then speaks of the program itself.
Error child_error(const SpawnOptions& options, const ChildReport& report) {
    std::string context = fmt::format("cannot run {}", options.program);
    switch (report.step) {
        case ChildStep::Group: context += ": cannot start a new process group"; break;
        case ChildStep::Streams: context += ": cannot set up the standard streams"; break;
        case ChildStep::Identity: context += ": cannot take the home owner's identity"; break;
        case ChildStep::Folder:
            context += fmt::format(": cannot enter working folder {}", options.cwd.value_or(""));
            break;
        case ChildStep::Exec: break;
    }
    return Error::from_errno(report.err, context);
}

// A child that exited sets `code` and one ended by a signal sets `signal`; the other field keeps
// its default.
ExitStatus decode_status(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

// Gives -1 where the system lacks the call; await_child then polls at short intervals.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the caller spin
// until the deadline. A deadline already past gives 0, and a very distant one is held at INT_MAX.
int poll_timeout(Clock::time_point deadline) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// A descriptor of -1 fails the first call and is left alone, so capture_child may pass streams
// that were not piped.
void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One read per wake-up, so a busy stream cannot starve the others; the
// descriptor is closed at end of file or on an error.
void drain(UniqueFd& fd, std::string& into) {
    char buffer[65536];
    ssize_t n;
    do n = ::read(fd.get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        // EAGAIN means no data at the moment, so the stream stays open for a later wake-up.
        into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
        fd.reset();
    }
}

// Writes what the pipe takes; closed when all is written or the child stopped
// reading, whose error is kept in `failed`.
void feed(UniqueFd& fd, std::string_view input, std::size_t& written, int& failed) {
    // `written` belongs to the caller and survives between calls. If the pipe takes 65536 of
    // 100000 bytes and then gives EAGAIN, the next call goes on at offset 65536.
    while (written < input.size()) {
        ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // A write that takes nothing without an error becomes EIO, since trying again could loop
        // without end.
        failed = n < 0 ? errno : EIO;  // EPIPE and the like: the child will not read the rest
        break;
    }
    fd.reset();
}

// Waits for the child's end until `deadline` (none: for as long as it runs):
// its status, or none at the deadline. Once `stop_fd` turns readable the child
// is killed (with its group when it leads one) and the wait fails with ECANCELED.
Result<std::optional<ExitStatus>> await_child(Child& child, std::optional<Clock::time_point> deadline, int stop_fd) {
    // A pidfd turns readable when the child ends; without one, short naps.
    const UniqueFd pidfd(pidfd_open(child.pid()));
    while (true) {
        // Asked before the deadline is looked at, so a child that ended just in time still yields
        // its status.
        auto done = child.try_wait();
        if (!done || *done) return done;
        if (deadline && Clock::now() >= *deadline) return std::optional<ExitStatus>();
        int timeout = deadline ? poll_timeout(*deadline) : -1;
        // Without a pidfd nothing wakes poll when the child ends, so waits are at most 10 ms: 250
        // ms left becomes 10, 4 ms stays 4, and no deadline becomes 10. Poll ignores the negative
        // descriptor.
        if (pidfd.get() < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // A timeout, an interruption or the child's end needs no handling of its own here: the
        // next round asks try_wait again.
        if (::poll(fds, 2, timeout) > 0 && fds[1].revents != 0) {
            (void)child.stop(SIGKILL, milliseconds(0));
            return std::unexpected(Error::from_errno(ECANCELED));
        }
    }
}

}  // namespace

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      finished_(std::exchange(other.finished_, std::nullopt)) {}

// Closes the pipe ends held so far before taking the other's. A process held before is neither
// signalled nor waited for. The source is left with pid -1, so its wait and stop calls fail
// instead of reaching the child now owned here.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
        finished_ = std::exchange(other.finished_, std::nullopt);
    }
    return *this;
}

// Closes our pipe ends and no more: the process is neither stopped nor reaped, so a caller that
// needs its end must call wait or stop first.
Child::~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// The caller owns the descriptor afterwards and has to close it. A second call gives -1, as does a
// stream that was not piped.
int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

// Blocks until the child ends. The status is kept in `finished_` because the system hands it out
// once; a further waitpid would fail, or could meet a new child with the same pid.
Result<ExitStatus> Child::wait() {
    if (finished_) return *finished_;
    if (pid_ <= 0) return fail("no child process to wait for");
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(Error::from_errno(errno, "cannot wait for child"));
    finished_ = decode_status(status);
    return *finished_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (finished_) return finished_;
    if (pid_ <= 0) return fail("no child process to wait for");
    int status = 0;
    pid_t r;
    // With WNOHANG a result of 0 means the child still runs, which is returned as an empty value
    // and not as an error.
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(Error::from_errno(errno, "cannot wait for child"));
    if (r == 0) return std::optional<ExitStatus>();
    finished_ = decode_status(status);
    return finished_;
}

// Like try_wait, but waits up to `limit`. A child still running then leaves `finished_` empty, so
// the caller gets none.
Result<std::optional<ExitStatus>> Child::wait_for(milliseconds limit) {
    if (finished_) return finished_;
    auto ended = platform::reap_within(pid_, limit);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) finished_ = decode_status(**ended);
    return finished_;
}

// Sends `sig`, waits up to `grace`, then sends SIGKILL and waits again under a fixed limit, so
// that a child the system cannot end at once does not block the caller for good. With SIGKILL and
// no grace, as capture_child calls it, the second wait does the reaping. A child already reaped
// gets no signal, since its pid may belong to another process.
Result<ExitStatus> Child::stop(int sig, milliseconds grace) {
    if (finished_) return *finished_;
    if (pid_ <= 0) return fail("no child process to stop");
    // A child leading its own group is signalled through the negative pid, which reaches its
    // descendants in that group too. If that fails, or the child shares our group, the signal goes
    // to its pid alone, so our own group is not hit.
    auto send = [this](int s) {
        // The group may already be empty but for our unreaped leader.
        if (!own_group_ || !platform::send_signal(-pid_, s)) (void)platform::send_signal(pid_, s);
    };
    send(sig);
    auto ended = wait_for(grace);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return **ended;
    send(SIGKILL);
    auto killed = wait_for(platform::kKilledChildLimit);
    if (!killed) return std::unexpected(killed.error());
    if (!*killed) return fail(fmt::format("child {} did not end after SIGKILL", pid_));
    return **killed;
}

// ---- spawn ----

Result<Child> spawn_process(const SpawnOptions& options) {
    // The environment comes first, because the program is searched on the PATH the child will
    // have, not on the agent's.
    auto env = child_environment(options);
    if (!env) return std::unexpected(env.error());
    auto path = resolve_program(options, *env);
    if (!path) return std::unexpected(path.error());

    std::vector<std::string> args;
    args.push_back(options.arg0.value_or(options.program));
    args.insert(args.end(), options.args.begin(), options.args.end());
    // exec takes C strings, so a NUL inside an argument would silently cut it short.
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            return fail(fmt::format("cannot run {}: an argument holds a NUL byte", options.program));
        }
    }

    StreamEnds streams[3];
    const StreamSpec* specs[3] = {&options.in, &options.out, &options.err};
    for (int i = 0; i < 3; ++i) {
        if (i == 2 && same_output_file(options.out, options.err)) {
            // One open file for both, so neither overwrites the other.
            int dup = ::fcntl(streams[1].child.get(), F_DUPFD_CLOEXEC, 3);
            if (dup < 0) return std::unexpected(Error::from_errno(errno, "cannot duplicate a descriptor"));
            streams[2].child.reset(dup);
            continue;
        }
        auto opened = open_stream(*specs[i], i == 0);
        if (!opened) return std::unexpected(opened.error().with_context(fmt::format("cannot run {}", options.program)));
        streams[i] = std::move(*opened);
    }

    // A successful exec closes the child's write end and the parent reads end of file; a failed
    // step sends a ChildReport instead. So the parent learns of a failed start as an error and not
    // as exit code 127.
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(Error::from_errno(errno, "cannot create a pipe"));
    }
    UniqueFd report_read(report_pipe[0]);
    // Lifted above 2, or the child's dup2 calls could overwrite it while setting up its streams.
    auto report_write = lift(report_pipe[1]);
    if (!report_write) return std::unexpected(report_write.error());

    // From here to the fork `path`, `args` and `env` must stay unchanged, as the plan points into
    // their strings. Both pointer lists end with a null, by which execve finds their end.
    ChildPlan plan;
    for (const auto& candidate : *path) plan.paths.push_back(candidate.c_str());
    if (options.run_as) plan.ids = platform::child_ids_of(*options.run_as);
    for (auto& arg : args) plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    for (auto& entry : *env) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    plan.group = options.group;
    for (int i = 0; i < 3; ++i) plan.stream_source[i] = streams[i].child.get();
    plan.report_fd = report_write->get();
    plan.open_max = ::sysconf(_SC_OPEN_MAX);
    plan.stop_before_exec = children_stop_before_exec();

    const pid_t pid = fork_with_default_signals();
    if (pid == 0) run_child(plan);
    // Saved at once, before another call can change errno.
    const int fork_errno = errno;
    if (pid < 0) {
        return std::unexpected(Error::from_errno(fork_errno, fmt::format("cannot run {}", options.program)));
    }

    // Our copy of the write end must go before the wait below, or end of file would not come after
    // a successful exec. The child's stream ends go too: a write end kept here would keep its
    // output pipe from ever reaching end of file.
    report_write->reset();
    for (auto& s : streams) s.child.reset();
    ChildReport report{};
    const auto reported = platform::await_start_report(
        report_read.get(), pid, std::as_writable_bytes(std::span(&report, 1)),
        {.program = options.program, .limit = options.start_limit, .stop = options.stop});
    if (!reported) return std::unexpected(reported.error());
    // True means a report arrived, so the program did not start and the record says at which step.
    if (*reported) return std::unexpected(child_error(options, report));

    Child child;
    child.pid_ = pid;
    // True for a new session as well as a new group, as the child leads its group in both.
    child.own_group_ = options.group != ProcessGroup::Same;
    child.in_ = streams[0].parent.release();
    child.out_ = streams[1].parent.release();
    child.err_ = streams[2].parent.release();
    return child;
}

// ---- capture ----

Result<CaptureResult> run_piped(SpawnOptions options, std::string_view input, std::optional<milliseconds> limit,
                                const std::stop_token& stop) {
    // Checked before anything is started, so a call already cancelled runs no program.
    if (stop.stop_requested()) return std::unexpected(Error::from_errno(ECANCELED));
    if (stop.stop_possible()) options.stop = stop;
    options.in = StreamPipe{};
    options.out = StreamPipe{};
    options.err = StreamPipe{};
    auto child = spawn_process(options);
    if (!child) return std::unexpected(child.error());
    return capture_child(*child, input, limit, stop);
}

// Takes the pipe ends out of `child`, which closes them on every return, while the process stays
// with the caller's object. Running out of time is no error: the output read so far comes back
// with `timed_out` set.
Result<CaptureResult> capture_child(Child& child, std::string_view input, std::optional<milliseconds> limit,
                                    const std::stop_token& stop) {
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    UniqueFd in(child.take_stdin()), out(child.take_stdout()), err(child.take_stderr());
    // Without this, a write larger than the room in the input pipe would block while the child
    // itself waits for us to read its output, and neither would go on.
    for (int fd : {in.get(), out.get(), err.get()}) set_nonblocking(fd);
    // With nothing to send, the child sees end of input right away and does not wait for more.
    if (input.empty()) in.reset();
    // Makes a stop request visible as a readable descriptor, so it can wake the same poll that
    // waits for the pipes.
    const StopDescriptor stopped(stop);
    if (stopped.failure()) {
        (void)child.stop(SIGKILL, milliseconds(0));
        return std::unexpected(*stopped.failure());
    }

    CaptureResult result;
    std::size_t written = 0;
    // Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the process;
    // held back here, it leaves feed with the plain EPIPE error.
    platform::SigpipeBlock no_sigpipe;
    while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
        if (deadline && Clock::now() >= *deadline) {
            result.timed_out = true;
            break;
        }
        pollfd fds[4] = {{in.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0},
                         {stopped.fd(), POLLIN, 0}};
        int r = ::poll(fds, 4, deadline ? poll_timeout(*deadline) : -1);
        if (r < 0 && errno != EINTR) {
            int poll_errno = errno;
            auto e = Error::from_errno(poll_errno, "cannot poll a child's pipes");
            (void)child.stop(SIGKILL, milliseconds(0));
            return std::unexpected(e);
        }
        // Nothing is ready after a timeout or an interruption, and `revents` may hold no result;
        // the next round checks the deadline.
        if (r <= 0) continue;
        // Looked at before the data, so a child that writes without pause cannot delay a stop.
        if (fds[3].revents != 0) {
            (void)child.stop(SIGKILL, milliseconds(0));
            return std::unexpected(Error::from_errno(ECANCELED));
        }
        // poll ignores the negative descriptors of closed streams.
        if (fds[0].revents != 0) feed(in, input, written, result.input_errno);
        if (fds[1].revents != 0) drain(out, result.out);
        if (fds[2].revents != 0) drain(err, result.err);
    }
    // After a timeout some ends may still be open; they are closed before the child is killed and
    // reaped.
    in.reset();
    out.reset();
    err.reset();

    // A child may close its outputs and run on: its end is awaited under the
    // same limit and stop.
    Result<ExitStatus> status = std::unexpected(Error{});
    if (!result.timed_out) {
        // The deadline is the one set at the start: with a limit of 5 s and outputs closed after 3
        // s, 2 s remain for the child to end.
        auto ended = await_child(child, deadline, stopped.fd());
        if (!ended) return std::unexpected(ended.error());
        if (*ended) {
            status = **ended;
        } else {
            result.timed_out = true;
        }
    }
    // Reached from both kinds of timeout, in the pipe loop and in the wait after it. The child is
    // killed and reaped here, so the result still carries a real exit status.
    if (result.timed_out) status = child.stop(SIGKILL, milliseconds(0));
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
}

}  // namespace telvoro
