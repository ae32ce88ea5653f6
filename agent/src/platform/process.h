#pragma once
// Child processes: spawn, capture, wait with a limit, stop with a grace period.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/child_wait.h"
#include "platform/home_owner.h"

namespace telvoro {

// Where one standard stream of the child goes.
struct StreamInherit {};
struct StreamNull {};
struct StreamPipe {};
struct StreamFile {
    std::string path;
    bool append = true;  // for output streams; input files are opened read-only
};
// A file the caller opened and judged already: the child gets a duplicate of
// the descriptor, which stays the caller's, so no name is opened a second time.
struct StreamDescriptor {
    int fd = -1;
};
using StreamSpec = std::variant<StreamInherit, StreamNull, StreamPipe, StreamFile, StreamDescriptor>;

enum class ProcessGroup { Same, NewGroup, NewSession };

struct SpawnOptions {
    std::string program;                  // a path, or a bare name looked up on PATH
    std::vector<std::string> args;        // argv[1..]; argv[0] is arg0 or the program
    std::optional<std::string> arg0;
    // Environment: cleared first when clear_env, then set_env applied
    // (a value of nullopt removes the variable).
    bool clear_env = false;
    std::map<std::string, std::optional<std::string>> set_env;
    std::optional<std::string> cwd;
    ProcessGroup group = ProcessGroup::Same;
    StreamSpec in = StreamInherit{};
    StreamSpec out = StreamInherit{};
    StreamSpec err = StreamInherit{};
    // The home's owner the child runs as (its ids, groups, no capabilities,
    // its HOME, USER and LOGNAME, and of the agent's environment only what
    // passes to a home's programs); a bare program name is then looked up on
    // PATH with the owner's rights, and the working folder entered with them.
    // Stream files are still opened here, with ours.
    std::optional<HomeOwner> run_as;
    // The child has this long to exec (or to report why it cannot); one that
    // has done neither, or is still at it when `stop` comes, is killed with its
    // group and the start fails as timed out, or as canceled.
    std::chrono::milliseconds start_limit = platform::kChildStartLimit;
    std::stop_token stop{};
};

// How a child ended.
struct ExitStatus {
    std::optional<int> code;    // exit code when it exited
    std::optional<int> signal;  // terminating signal when it was killed
    [[nodiscard]] bool success() const { return code && *code == 0; }
};

// A running child. In the child every other descriptor is closed and every
// signal is back at its default with an empty mask. Destroying a Child neither
// waits for nor kills it: call wait or stop.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Pipe ends on our side (-1 when the stream was not a pipe). Owned by Child;
    // take_* hands ownership to the caller.
    [[nodiscard]] int stdin_fd() const { return in_; }
    [[nodiscard]] int stdout_fd() const { return out_; }
    [[nodiscard]] int stderr_fd() const { return err_; }
    int take_stdin();
    int take_stdout();
    int take_stderr();

    // Blocks until the child ends: only for a child that cannot be kept from
    // ending (the agent's own work waits with a limit).
    Result<ExitStatus> wait();
    // Waits at most `limit`; nullopt when it is still running.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // Non-blocking check.
    Result<std::optional<ExitStatus>> try_wait();
    // Sends `sig` (to the process group when the child leads one), waits up to
    // `grace`, then SIGKILL and waits at most platform::kKilledChildLimit.
    Result<ExitStatus> stop(int sig, std::chrono::milliseconds grace);

private:
    friend Result<Child> spawn_process(const SpawnOptions& options);
    pid_t pid_ = -1;
    bool own_group_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<ExitStatus> finished_;
};

Result<Child> spawn_process(const SpawnOptions& options);

struct CaptureResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;  // the child was killed at the time limit
    // The system error of a write to standard input that failed (EPIPE: the
    // child stopped reading before it had all of the input); 0 when all went in.
    int input_errno = 0;
};

// Runs a child with stdin, stdout and stderr on pipes, writes `input` while
// draining both outputs (so neither side can block the other), and waits.
// With a time limit the child is killed (SIGKILL) when it passes. When `stop`
// is asked for first, the child (with its group when it leads one) is killed
// and reaped, and the run fails with ECANCELED; the stop also ends the wait
// for the child's start. The stream settings of `options` are overridden.
Result<CaptureResult> run_piped(SpawnOptions options, std::string_view input = {},
                                std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                const std::stop_token& stop = {});

// The same for a child already started with its three streams on pipes: the
// caller may look at the child (its pipes) first.
Result<CaptureResult> capture_child(Child& child, std::string_view input = {},
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                    const std::stop_token& stop = {});

}  // namespace telvoro
