#include "machost/cli_run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "core/log.h"
#include "host/host_context.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "sessions/tools/cli_choices.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro::machost {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPrompt = 524288;

struct Captured {
    std::string text;
    bool truncated = false;
};

// Reads to the end, keeping at most `keep` bytes; the rest is read and dropped.
void read_cli_output(int fd, std::size_t keep, Captured& out) {
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = keep - std::min(keep, out.text.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        out.text.append(buffer.data(), take);
        if (take < static_cast<std::size_t>(n)) out.truncated = true;
    }
    ::close(fd);
}

void write_prompt(int fd, std::string prompt) {
    // A tool that ends (or is killed) before reading it all must not take the
    // host down with SIGPIPE: blocked here, the write fails with EPIPE and the
    // pending signal is taken back before the thread ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t done = 0;
    while (done < prompt.size()) {
        const ssize_t n = ::write(fd, prompt.data() + done, prompt.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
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

    const auto started_at = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&started_at] {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started_at)
                                          .count());
    };
    SpawnOptions options;
    options.program = *program;
    options.args = std::move(*args);
    options.set_env["PATH"] = build_search_path(dirs);
    options.cwd = context.home_dir.string();
    options.in = StreamPipe{};
    options.out = StreamPipe{};
    options.err = StreamPipe{};
    auto child = spawn_process(options);
    if (!child) {
        return failed_run(cli, fast, "start_failed",
                          fmt::format("the AI tool could not be started: {}", child.error().message), elapsed_ms());
    }
    Captured out, err;
    std::thread writer(write_prompt, child->take_stdin(), std::move(prompt));
    std::thread out_reader(read_cli_output, child->take_stdout(), limits.keep_bytes, std::ref(out));
    std::thread err_reader(read_cli_output, child->take_stderr(), limits.keep_bytes, std::ref(err));

    std::optional<int> exit_code;
    std::string code, message;
    for (;;) {
        auto polled = child->try_wait();
        if (!polled) {
            code = "start_failed";
            message = fmt::format("the AI tool was lost: {}", polled.error().message);
            break;
        }
        if (*polled) {
            exit_code = (*polled)->code.value_or(-1);
            break;
        }
        if (cancel.requested()) {
            code = "cancelled";
            message = "the request went away";
        } else if (std::chrono::steady_clock::now() - started_at > limits.run_limit) {
            code = "timeout";
            message = "the AI tool did not answer in time";
        }
        if (!code.empty()) {
            (void)platform::send_signal(child->pid(), SIGKILL);
            [[maybe_unused]] const auto reaped = child->wait();
            break;
        }
        std::this_thread::sleep_for(limits.poll);
    }
    writer.join();
    out_reader.join();
    err_reader.join();
    if (!exit_code) return failed_run(cli, fast, code, message, elapsed_ms());
    log_info("agent host: headless {} call (fast {}) exited {} after {} ms", cli, fast, *exit_code, elapsed_ms());
    Json answer{{"exitCode", *exit_code}, {"stdout", utf8_lossy(out.text)}, {"stderr", utf8_lossy(err.text)}};
    if (out.truncated || err.truncated) answer["truncated"] = true;
    return {200, std::move(answer)};
}

}  // namespace telvoro::machost
