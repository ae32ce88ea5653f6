/*
 * Starts the link program for one network and wraps the running process so its owner can poll its
 * exit, read its reported path and stop it. A start passes the program checks, then makes the
 * folders and the log, and only then spawns. Standard output comes back through a pipe as report
 * lines, while standard error goes straight to the log. The returned child object owns the process
 * and ends it when destroyed.
 */
#include "vip/lumolink_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "core/companions.h"
#include "platform/process.h"

namespace telvoro {

namespace {

// A report line longer than this is not one; it is dropped.
constexpr std::size_t kMaxLinkReportLine = 256;

// Owns the process and the read end of its output pipe. Once exit_code_ is set it is final, and
// both polling and stopping answer from it.
class ProcessLinkChild final : public LinkChild {
public:
    // child_ is declared before out_, so it is already in place when its pipe is taken. The pipe
    // is made non-blocking so that read_path can drain it and return instead of waiting for the
    // program.
    ProcessLinkChild(Child child, std::chrono::milliseconds grace)
        : child_(std::move(child)), out_(child_.take_stdout()), grace_(grace) {
        ::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) | O_NONBLOCK);
    }
    ~ProcessLinkChild() override { stop(); }

    [[nodiscard]] std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_.pid()); }

    std::optional<std::int32_t> poll_exit() override {
        // A failed wait and a process still running both leave the code unset, so the next poll
        // asks again. A known code is kept, because an ended process can be waited for only once.
        if (!exit_code_) {
            const auto status = child_.try_wait();
            if (status && *status) exit_code_ = code_of(**status);
        }
        return exit_code_;
    }

    // Drains what the pipe holds and hands out the last valid report since the previous call. With
    // "path 0 3" and "path 1 4" both waiting, only code 1 with activity 4 is returned; without a
    // new report the result is a default PathReading.
    PathReading read_path() override {
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Zero is the closed pipe and a negative count is mostly an empty one (EAGAIN); both
            // end the drain, and the exit is noticed by poll_exit.
            if (n <= 0) break;
            take(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        PathReading reading = latest_.value_or(PathReading{});
        latest_.reset();
        return reading;
    }

    void stop() override {
        // Makes a second stop harmless, including the one from the destructor, and sends no signal
        // to a process already known to have ended.
        if (exit_code_) return;
        const auto status = child_.stop(SIGTERM, grace_);
        // When the stop itself fails, -1 is recorded, so the child still counts as ended from here
        // on.
        exit_code_ = status ? code_of(*status) : -1;
    }

private:
    static std::int32_t code_of(const ExitStatus& status) {
        if (status.code) return *status.code;
        // The shell's convention for death by signal: SIGTERM, 15, gives 143.
        return 128 + status.signal.value_or(0);
    }

    // A line may arrive split over several reads, so its start waits in partial_ until the newline
    // comes.
    void take(std::string_view bytes) {
        for (const char c : bytes) {
            if (c != '\n') {
                // Growth ends at 257 characters, one over the limit. That extra one marks the line
                // as too long at its newline, while endless output without a newline takes no more
                // memory.
                if (partial_.size() <= kMaxLinkReportLine) partial_.push_back(c);
                continue;
            }
            if (partial_.size() <= kMaxLinkReportLine) parse_line(partial_);
            partial_.clear();
        }
    }

    void parse_line(std::string_view line) {
        const auto words = split(trim(line), ' ');
        // A line of another shape, or with a code above 255, leaves the last valid report in
        // place.
        if (words.size() != 3 || words[0] != "path") return;
        const auto code = parse_u64_saturating(words[1]);
        const auto activity = parse_u64_saturating(words[2]);
        if (!code || *code > 255 || !activity) return;
        latest_ = PathReading{.activity = saturating_cast<std::uint32_t>(*activity),
                              .code = static_cast<std::uint8_t>(*code)};
    }

    Child child_;
    UniqueFd out_;
    std::chrono::milliseconds grace_;
    std::optional<std::int32_t> exit_code_;
    std::string partial_;
    std::optional<PathReading> latest_;
};

// Creates the log owner-only, or keeps it when it is a regular file of ours:
// never through a link, and a FIFO planted there cannot hold the worker. The
// link program writes into this very open file: its name is not opened again,
// so nothing swapped in after the check takes its output.
Result<UniqueFd> prepare_link_log(const std::filesystem::path& path) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting for one.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                       0600));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::unexpected(Error{"not a regular file of this user", EINVAL});
    }
    // The mode given to open counts only for a new file; a log kept from an earlier run may have a
    // wider one.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(Error::from_errno(errno));
    // The program shares this open file; it writes with ordinary blocking writes.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

ProcessLinkLauncher::ProcessLinkLauncher(std::filesystem::path program, std::chrono::milliseconds stop_grace,
                                         LinkProgramCheck check)
    : program_(std::move(program)), stop_grace_(stop_grace), check_(std::move(check)) {}

Result<std::unique_ptr<LinkChild>> ProcessLinkLauncher::start_link(const LinkSpec& order) {
    // It runs with the agent's rights: as root, only from a path no one else could have written.
    if (auto allowed = may_run_with_agent_rights(program_); !allowed) {
        return std::unexpected(allowed.error().with_context(fmt::format("tel-link {} passed over", program_.string())));
    }
    if (check_) {
        if (auto allowed = check_(program_); !allowed) return std::unexpected(allowed.error());
    }
    // Folder errors are not read here; a missing log folder shows as the failed log open below.
    std::error_code ec;
    std::filesystem::create_directories(order.files.sock.parent_path(), ec);
    if (!order.files.log.parent_path().empty()) std::filesystem::create_directories(order.files.log.parent_path(), ec);
    auto log = prepare_link_log(order.files.log);
    if (!log) return std::unexpected(log.error().with_context(fmt::format("tel-link log {}", order.files.log.string())));
    SpawnOptions options;
    options.program = program_.string();
    options.args = {"--network", std::to_string(order.network_id), "--alias",   std::to_string(order.alias),
                    "--device",  order.device,                     "--signal",  order.signal_url,
                    "--client-id", order.client_id,                "--sock",    order.files.sock.string(),
                    "--dgram",   order.files.dgram.string(),       "--state",   order.files.state.string()};
    options.set_env = {{kLinkTicketEnv, order.ticket}};
    options.group = ProcessGroup::NewGroup;
    options.in = StreamNull{};
    options.out = StreamPipe{};
    // The descriptor is only lent: log stays open until this function returns, which is after the
    // spawn.
    options.err = StreamDescriptor{log->get()};
    for (const auto& subnet : order.subnets) {
        options.args.push_back("--subnet");
        options.args.push_back(subnet);
    }
    auto child = spawn_process(options);
    if (!child) return std::unexpected(child.error().with_context(fmt::format("tel-link {}", program_.string())));
    return std::make_unique<ProcessLinkChild>(std::move(*child), stop_grace_);
}

}  // namespace telvoro
