#include "machost/cli_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "host/host_context.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "sessions/tools/cli_choices.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro::machost {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kMaxPrompt = 524288;
constexpr std::size_t kReadBytes = 16384;

struct Captured {
    std::string text;
    bool truncated = false;
};

UniqueFd non_blocking(int fd) {
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return UniqueFd(fd);
}

// The tool's three pipes, served from the run's own thread: the prompt is
// written as the pipe takes it and each output is kept up to a limit (more is
// read and dropped). No thread ever blocks on a pipe, so a descendant that
// keeps one open cannot hold the run.
class ToolPipes {
public:
    ToolPipes(Child& child, std::string prompt, std::size_t keep)
        : in_(non_blocking(child.take_stdin())),
          out_(non_blocking(child.take_stdout())),
          err_(non_blocking(child.take_stderr())),
          prompt_(std::move(prompt)),
          keep_(keep) {
        if (prompt_.empty()) in_.reset();
    }

    // Waits up to `limit` for a pipe to be ready and serves what is.
    void serve(milliseconds limit) {
        std::array<pollfd, 3> fds{{{in_.get(), POLLOUT, 0}, {out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
        // Closed pipes are -1, which poll skips; with none open it only waits.
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(limit.count(), 0))) <= 0) return;
        if (fds[0].revents != 0) write_prompt();
        if (fds[1].revents != 0) read_output(out_, out);
        if (fds[2].revents != 0) read_output(err_, err);
    }

    [[nodiscard]] bool outputs_open() const { return out_ || err_; }

    Captured out, err;

private:
    void write_prompt() {
        while (written_ < prompt_.size()) {
            const ssize_t n = ::write(in_.get(), prompt_.data() + written_, prompt_.size() - written_);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            break;  // the tool stopped reading: the rest is dropped
        }
        in_.reset();
    }

    void read_output(UniqueFd& fd, Captured& into) const {
        std::array<char, kReadBytes> buffer{};
        ssize_t n;
        do n = ::read(fd.get(), buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return fd.reset();
        const std::size_t room = keep_ - std::min(keep_, into.text.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        into.text.append(buffer.data(), take);
        if (take < static_cast<std::size_t>(n)) into.truncated = true;
    }

    UniqueFd in_, out_, err_;
    std::string prompt_;
    std::size_t written_ = 0;
    std::size_t keep_;
};

// How a run ended: the tool's exit code, or the code and message of an end
// without one.
struct RunEnd {
    std::optional<int> exit_code;
    std::string code;
    std::string message;
};

// Serves the pipes and polls the tool until it exits, goes missing, or is
// ended early; an early end kills the tool's whole group and reaps the tool.
RunEnd watch_tool(Child& child, ToolPipes& pipes, const CliRunCancel& cancel, const CliRunLimits& limits,
                  MonoTime started) {
    for (;;) {
        pipes.serve(limits.poll);
        auto polled = child.try_wait();
        if (!polled) return {std::nullopt, "start_failed", fmt::format("the AI tool was lost: {}", polled.error().message)};
        if (*polled) return {(*polled)->code.value_or(-1), {}, {}};
        RunEnd early;
        if (cancel.requested()) {
            early = {std::nullopt, "cancelled", "the request went away"};
        } else if (whole_seconds(limits.clock->now() - started) > limits.run_limit.count()) {
            early = {std::nullopt, "timeout", "the AI tool did not answer in time"};
        } else {
            continue;
        }
        // Not reaped yet, so the group's id is still the tool's own.
        (void)child.stop(SIGKILL, milliseconds(0));
        return early;
    }
}

// What the tool wrote before it exited is still in its pipes; a descendant
// that holds them is given a short while to finish, not more.
void read_rest_after_exit(ToolPipes& pipes, const CliRunLimits& limits) {
    const MonoTime until = limits.clock->now() + limits.after_exit;
    while (pipes.outputs_open()) {
        const auto left = std::chrono::ceil<milliseconds>(until - limits.clock->now());
        if (left.count() <= 0) return;
        pipes.serve(std::min(left, limits.poll));
    }
}

bool executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::optional<std::string> find_executable(std::string_view cli, const ToolSearchDirs& dirs,
                                           const fs::path& choices_folder) {
    if (cli == "xai") {
        for (const auto& dir : dirs.dirs) {
            if (executable_file(dir / "grok")) return (dir / "grok").string();
        }
        return std::nullopt;
    }
    const auto tool = parse_ai_cli(cli);
    if (!tool) return std::nullopt;
    const auto candidates = list_cli_candidates(dirs, *tool);
    const auto choices = read_cli_choices(choices_folder);
    if (const auto chosen = choices.find(std::string(cli)); chosen != choices.end()) {
        if (std::find(candidates.begin(), candidates.end(), chosen->second) != candidates.end()) return chosen->second;
    }
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

JsonAnswer failed_run(std::string_view cli, bool fast, std::string_view code, std::string_view message,
                      long long ms) {
    log_info("agent host: headless {} call (fast {}) - {} after {} ms", cli, fast, code, ms);
    return {200, Json{{"exitCode", -1}, {"stdout", ""}, {"stderr", message}, {"code", code}}};
}

}  // namespace

std::optional<std::vector<std::string>> headless_cli_arguments(std::string_view cli, bool fast) {
    using Args = std::vector<std::string>;
    if (cli == "claude") return fast ? Args{"-p", "--model", "haiku", "--tools", ""} : Args{"-p", "--tools", ""};
    if (cli == "gemini") return fast ? Args{"-m", "gemini-2.5-flash"} : Args{};
    if (cli == "codex") return Args{"exec", "--sandbox", "read-only", "-"};
    if (cli == "xai") return Args{};
    return std::nullopt;
}

JsonAnswer run_headless_cli(const Json& body, HostContext& context, const fs::path& choices_folder,
                            const CliRunCancel& cancel, const CliRunLimits& limits) {
    const auto text_field = [&body](const char* name) {
        const auto it = body.is_object() ? body.find(name) : body.end();
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string cli = text_field("cli");
    std::string prompt = text_field("prompt");
    const auto fast_it = body.is_object() ? body.find("fast") : body.end();
    const bool fast = fast_it != body.end() && fast_it->is_boolean() && fast_it->get<bool>();
    auto args = headless_cli_arguments(cli, fast);
    if (!args || prompt.empty()) return {400, Json{{"error", "cli and prompt required"}}};
    if (prompt.size() > kMaxPrompt) return {400, Json{{"error", "the prompt is too long"}}};

    const ToolSearchDirs dirs = snapshot_cli_search_dirs(context);
    const auto program = find_executable(cli, dirs, choices_folder);
    if (!program) {
        log_info("agent host: headless {} call - not installed on this Mac", cli);
        return {200, Json{{"exitCode", 127},
                          {"stdout", ""},
                          {"stderr", fmt::format("{} is not installed on this Mac", cli)},
                          {"code", "cli_not_found"}}};
    }

    const Clock& clock = *limits.clock;
    const MonoTime started_at = clock.now();
    const auto elapsed_ms = [&clock, started_at] {
        return static_cast<long long>(std::chrono::duration_cast<milliseconds>(clock.now() - started_at).count());
    };
    SpawnOptions options;
    options.program = *program;
    options.args = std::move(*args);
    options.set_env["PATH"] = build_search_path(dirs);
    options.cwd = context.home_dir.string();
    options.group = ProcessGroup::NewGroup;
    options.in = StreamPipe{};
    options.out = StreamPipe{};
    options.err = StreamPipe{};
    // A tool of the home's folders runs as the home's owner, never with more rights.
    const auto owner = home_owner_of(context.home_dir.string());
    if (!owner) {
        return failed_run(cli, fast, "start_failed",
                          fmt::format("the AI tool could not be started: {}", owner.error().message), elapsed_ms());
    }
    options.run_as = *owner;
    options.stop = context.work_stop.get_token();
    auto child = spawn_process(options);
    if (!child) {
        return failed_run(cli, fast, "start_failed",
                          fmt::format("the AI tool could not be started: {}", child.error().message), elapsed_ms());
    }
    // A tool that stops reading its prompt must not take the host down.
    const platform::SigpipeBlock no_pipe_signal;
    ToolPipes pipes(*child, std::move(prompt), limits.keep_bytes);
    const RunEnd end = watch_tool(*child, pipes, cancel, limits, started_at);
    if (!end.exit_code) return failed_run(cli, fast, end.code, end.message, elapsed_ms());
    read_rest_after_exit(pipes, limits);
    const int exit_code = *end.exit_code;
    const Captured& out = pipes.out;
    const Captured& err = pipes.err;
    log_info("agent host: headless {} call (fast {}) exited {} after {} ms", cli, fast, exit_code, elapsed_ms());
    Json answer{{"exitCode", exit_code}, {"stdout", utf8_lossy(out.text)}, {"stderr", utf8_lossy(err.text)}};
    if (out.truncated || err.truncated) answer["truncated"] = true;
    return {200, std::move(answer)};
}

}  // namespace telvoro::machost
