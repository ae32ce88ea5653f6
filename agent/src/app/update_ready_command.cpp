// update-ready: may the agent be restarted now? Never while the device is live.
// A yes leaves the hand-over note so the next agent stop hands tel-vipd over to
// the next run; a no can ask the running agent to restart at its next idle moment.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/commands.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/atomic_write.h"
#include "core/duties.h"
#include "core/layout.h"
#include "core/live_file.h"
#include "core/state_folder.h"
#include "platform/signals.h"
#include "vip/vipd_files.h"
#include "vip/vipd_output.h"

namespace telvoro {

namespace {

// The limit that applies when no --max value is given; it matters only together with --wait.
constexpr std::uint64_t kDefaultLimitSeconds = 1800;
// In seconds, counted inclusively: a live file 90 s old still speaks for the agent, one 91 s old
// is passed over for the daemon's log.
constexpr std::int64_t kLiveFileFreshFor = 90;
// Seconds without work before a restart is allowed: 120 is enough, 119 is not.
constexpr std::uint64_t kIdleNeeded = 120;
constexpr std::chrono::seconds kLookEvery{10};
constexpr std::size_t kLiveFileCap = 64 * 1024;
constexpr std::size_t kReplayBytes = 8 * 1024 * 1024;

// Digits with an optional leading "+", within the 64-bit range.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    // Only one plus is dropped, so "+30" gives 30, while "++30" and a lone "+" fail the digit
    // check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    // The digits are known good by now, so the error left to catch is overflow:
    // 18446744073709551616 is refused, not wrapped.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// All or nothing: if the file is unreadable or one field is missing or of the wrong type, the
// result is nullopt. A half-filled record must not pass on, because its counts could read as zero
// and make a busy agent look idle.
std::optional<LiveFile> read_live_file(const std::filesystem::path& state_dir) {
    auto text = read_kept_file(live_file_path(state_dir), kLiveFileCap);
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    LiveFile file;
    const auto number = [&](const char* key, std::uint64_t& out) {
        const auto it = j.find(key);
        // A negative or fractional number is refused here, so no count is made by converting one.
        if (it == j.end() || !it->is_number_unsigned()) return false;
        out = it->get<std::uint64_t>();
        return true;
    };
    const auto live = j.find("live");
    if (live == j.end() || !live->is_boolean()) return std::nullopt;
    file.live = live->get<bool>();
    if (!number("updated", file.updated) || !number("vipd_clients", file.vipd_clients) ||
        !number("agentic_sessions", file.agentic_sessions) || !number("ssh_sessions", file.ssh_sessions) ||
        !number("idle_for_s", file.idle_for_s)) {
        return std::nullopt;
    }
    return file;
}

// Live means sessions or clients are counted; NotReady means none are, but the idle time is still
// too short. The command's loop lets only Ready through and treats the other two alike.
enum class Answer { Ready, NotReady, Live };

struct Look {
    Answer answer = Answer::Ready;
    std::string message;
};

// With no agent running, the daemon's own log says whether clients are attached.
std::uint64_t daemon_clients(const InstallLayout& layout) {
    const VipdStatePaths paths = build_vipd_state_paths(layout.virtualip_dir);
    const auto pid = read_pid_file(paths.pid);
    // A pid file can outlive its process, so without a running process the log is not consulted.
    if (!pid || !platform::process_exists(*pid)) return 0;
    auto tail = read_log_tail(paths.log, kReplayBytes);
    if (!tail) return 0;
    // The watch starts empty and is fed the log's tail; the clients it holds after the replay are
    // the count.
    VipdWatch watch;
    replay_vipd_log(watch, tail->bytes, std::chrono::steady_clock::now());
    return watch.clients.size();
}

// Two sources in order: a fresh live file decides alone, and the daemon's log is asked only when
// that file is absent, unusable or too old.
Look look_once(const InstallLayout& layout) {
    const std::int64_t now = unix_now();
    if (const auto live = read_live_file(layout.state_dir)) {
        // The stamp is capped at INT64_MAX before the cast, which could otherwise turn it
        // negative. A stamp ahead of the clock gives age 0 and so counts as fresh. With now at
        // 1000, a stamp of 910 gives age 90.
        const std::int64_t age = std::max<std::int64_t>(0, now - static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                      live->updated, INT64_MAX)));
        if (age <= kLiveFileFreshFor) {
            const std::string duties =
                describe_duties(live->vipd_clients, live->agentic_sessions, live->ssh_sessions, live->idle_for_s);
            // Saturating sums keep huge counts from wrapping round to 0, which would read as idle.
            const std::uint64_t busy =
                saturating_add(saturating_add(live->vipd_clients, live->agentic_sessions), live->ssh_sessions);
            if (busy > 0) return {Answer::Live, fmt::format("agent: {}", duties)};
            if (live->idle_for_s >= kIdleNeeded) return {Answer::Ready, fmt::format("agent: {}", duties)};
            return {Answer::NotReady, fmt::format("agent: {} (needs {} s)", duties, kIdleNeeded)};
        }
    }
    const std::uint64_t clients = daemon_clients(layout);
    const std::string said = clients > 0 ? describe_duties(clients, 0, 0, 0) : "idle";
    return {clients > 0 ? Answer::Live : Answer::Ready, fmt::format("no running agent seen; tel-vipd: {}", said)};
}

// The folder is checked before anything is written, and a refusal becomes the returned error. The
// note's content is the current Unix time and a newline.
Status write_stamp(const std::filesystem::path& path) {
    if (const auto refused = state_folder_not_roots_alone(path.parent_path())) return fail(*refused);
    return write_file_atomically_default(path, fmt::format("{}\n", unix_now()));
}

bool has_flag(const ArgList& args, std::string_view flag) { return std::ranges::find(args, flag) != args.end(); }

}  // namespace

// Exit codes: 0 for ready or forced, 4 when the answer stays no, 64 for a --max value that is not
// a number of seconds.
int update_ready_command(const CommonOptions& options, const ArgList& args) {
    std::uint64_t limit = kDefaultLimitSeconds;
    if (std::ranges::find(args, "--max") != args.end()) {
        if (const auto value = last_option_value(args, "--max")) {
            const auto seconds = parse_seconds(*value);
            if (!seconds) {
                fmt::print(stderr, "update-ready: --max takes seconds\n");
                return 64;
            }
            limit = *seconds;
        }
    }
    const bool wait = has_flag(args, "--wait");
    const bool force = has_flag(args, "--force");
    const bool request_restart = has_flag(args, "--request-restart");

    const InstallLayout layout = resolve_layout(options);
    const std::int64_t started = unix_now();
    for (;;) {
        const Look look = look_once(layout);
        if (look.answer == Answer::Ready) {
            (void)write_stamp(layout.state_dir / "vipd-handover");
            fmt::print("ready: {}\n", look.message);
            return 0;
        }
        // Tested after one look and before the wait, so --force never sleeps, even beside --wait;
        // the look still supplies the printed message.
        if (force) {
            (void)write_stamp(layout.state_dir / "vipd-handover");
            fmt::print("forced: {}\n", look.message);
            return 0;
        }
        // If the clock steps back, the difference is held at 0; cast as a negative number it would
        // become a huge wait and end the loop at once.
        const auto waited = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_now() - started));
        // The time is tested after each look, so a last look comes at or past the limit. With
        // --max 25 the looks fall at about 0, 10, 20 and 30 s; with --max 0 there is one.
        if (wait && waited < limit) {
            std::this_thread::sleep_for(kLookEvery);
            continue;
        }
        std::string line = fmt::format("live: {}", look.message);
        // Reached only once waiting is over or was not asked for, so the request is written at
        // most once per run. Whether or not it succeeds, the exit code stays 4.
        if (request_restart) {
            if (auto written = write_stamp(layout.state_dir / "restart-request")) {
                line += " - the running agent restarts onto the installed binary at its next idle moment";
            } else {
                line += fmt::format(" - restart request not written: {}",
                                    written.error().sys_errno != 0 ? io_error_words(written.error().sys_errno)
                                                                   : std::string_view(written.error().message));
            }
        }
        fmt::print("{}\n", line);
        return 4;
    }
}

}  // namespace telvoro
