#include "platform/captured_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/files.h"
#include "base/text.h"
#include "base/thread.h"

namespace telvoro {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 8192;
constexpr auto kPollEvery = std::chrono::milliseconds(50);

struct StreamText {
    bool is_stdout = false;
    std::string text;
};

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

class StreamReader {
public:
    StreamReader(bool is_stdout, const LineSink& sink) : sink_(sink) { out_.is_stdout = is_stdout; }

    // Reads to end of file or a read error, one line at a time; gives up,
    // keeping nothing, once `wake` can be read.
    std::optional<StreamText> run(int fd, int wake) {
        char buffer[kReadBuffer];
        std::string line;
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || fds[1].revents != 0) return std::nullopt;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (!chunk.empty()) {
                const std::size_t newline = chunk.find('\n');
                if (newline == std::string_view::npos) {
                    line.append(chunk);
                    break;
                }
                line.append(chunk.substr(0, newline + 1));
                chunk.remove_prefix(newline + 1);
                take_line(line);
                line.clear();
            }
        }
        if (!line.empty()) take_line(line);
        return std::move(out_);
    }

private:
    void take_line(std::string_view raw) {
        const std::string line = utf8_lossy(raw);
        if (sink_ && *sink_) (*sink_)(std::string(without_line_end(line)));
        if (out_.text.size() <= kMaxCapturedStreamBytes) out_.text += line;
    }

    LineSink sink_;
    StreamText out_;
};

// The two readers of one run. A grandchild may hold a pipe open for ever, so
// the run never waits on a reader's end of file: once it has collected what
// it will, it wakes the readers still blocked and joins them.
class Readers {
public:
    explicit Readers(UniqueFd wake) : wake_(std::move(wake)) {}
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;
    ~Readers() {
        const std::uint64_t one = 1;
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        threads_.clear();  // joins
    }

    // A reader that cannot be started is dropped with its pipe.
    void start(UniqueFd fd, bool is_stdout, const LineSink& sink, const Sender<StreamText>& results) {
        if (!fd) return;
        auto thread = spawn_named_thread(
            "automation-exec", [fd = std::move(fd), wake = wake_.get(), is_stdout, sink, results]() {
                StreamReader reader(is_stdout, sink);
                if (auto text = reader.run(fd.get(), wake)) results.send(std::move(*text));
            });
        if (thread) threads_.push_back(std::move(*thread));
    }

private:
    UniqueFd wake_;
    std::vector<std::jthread> threads_;  // after wake_: joined before it is closed
};

void kill_group(pid_t pid) {
    if (pid >= 2) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Fills `exited`, `code`, `timed_out` and `stopped`.
void wait_for_end(Child& child, std::chrono::nanoseconds limit, const std::stop_token& stop, CapturedRun& run) {
    const auto started = SteadyClock::now();
    while (true) {
        auto state = child.try_wait();
        if (!state) return;  // the state cannot be read: as if it ended without a status
        if (*state) {
            run.exited = (*state)->code.has_value();
            run.code = (*state)->code.value_or(0);
            return;
        }
        const bool at_limit = SteadyClock::now() - started >= limit;
        if (at_limit || stop.stop_requested()) {
            (at_limit ? run.timed_out : run.stopped) = true;
            kill_group(child.pid());
            (void)child.wait_for(platform::kKilledChildLimit);
            return;
        }
        std::this_thread::sleep_for(kPollEvery);
    }
}

void collect(Receiver<StreamText>& results, CapturedRun& run) {
    // At a stop nothing is waited for: the caller is on its way out.
    const auto deadline = SteadyClock::now() + (run.stopped ? SteadyClock::duration::zero() : kCollectAfterEnd);
    for (int taken = 0; taken < 2; ++taken) {
        auto message = results.receive_until(deadline);
        if (!message) return;  // past the deadline, or both readers gone
        (message->is_stdout ? run.stdout_text : run.stderr_text) = std::move(message->text);
    }
}

}  // namespace

CapturedRun run_group_by_lines(SpawnOptions command, std::chrono::nanoseconds limit, LineSink sink,
                               const std::stop_token& stop) {
    command.in = StreamNull{};
    command.out = StreamPipe{};
    command.err = StreamPipe{};
    command.group = ProcessGroup::NewGroup;
    if (stop.stop_possible()) command.stop = stop;

    CapturedRun run;
    if (stop.stop_requested()) {
        run.error = std::string(io_error_words(ECANCELED));
        run.stopped = true;
        return run;
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        run.error = std::string(io_error_words(errno));
        return run;
    }
    auto child = spawn_process(command);
    if (!child) {
        const int err = child.error().sys_errno;
        run.error = err != 0 ? std::string(io_error_words(err)) : child.error().message;
        run.stopped = err == ECANCELED;
        return run;
    }
    auto [sender, receiver] = make_channel<StreamText>();
    Readers readers(std::move(wake));
    readers.start(UniqueFd(child->take_stdout()), true, sink, sender);
    readers.start(UniqueFd(child->take_stderr()), false, sink, sender);
    sender = Sender<StreamText>();  // the readers hold the only senders now

    wait_for_end(*child, limit, stop, run);
    collect(receiver, run);
    return run;
}

}  // namespace telvoro
