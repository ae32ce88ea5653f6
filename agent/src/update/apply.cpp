/*
 * Puts a staged binary in the agent's place when the device is quiet, and puts the kept one back
 * when a trial goes bad. The caller keeps a SwapPlan between calls to apply_staged_update;
 * moment_reason holds it back until the device is idle or the wait has lasted a day. swap_in then
 * checks .new against its record, copies the running binary to .prev and renames .new over it, in
 * that order. A successful swap sets state.trial, which roll_back_update needs and consumes. The
 * restart itself is left to the caller, which gets its cause as the return value.
 */
#include "update/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "core/duties.h"
#include "core/log.h"
#include "platform/platform.h"
#include "update/companion_install.h"
#include "update/file_digest.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// In seconds, like the clock values it is compared with: 86400 / 3600 = 24 hours of waiting.
constexpr std::uint64_t kNoIdleMomentAfter = 86400;
// Counted in UTF-8 characters rather than bytes, so the cut never splits one.
constexpr std::size_t kMaxReportDetail = 400;

std::string duties_text(const Duties& d) {
    return describe_duties(d.vipd_clients, d.agentic_sessions, d.ssh_sessions, d.idle_for_s);
}

// The sum stops at the largest value instead of wrapping: with one count at the maximum and
// another at 1, a plain sum would be 0 and a busy device would look idle.
std::uint64_t load_of(const Duties& d) {
    const auto add = [](std::uint64_t a, std::uint64_t b) {
        // Compares against max - b because a + b could itself overflow before the test.
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    };
    return add(add(d.vipd_clients, d.agentic_sessions), d.ssh_sessions);
}

void count_failure(UpdateState& state) {
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
}

// The staged binary's record: its digest and size.
std::optional<std::pair<std::string, std::uint64_t>> read_record(const fs::path& path) {
    const auto text = read_file(path, ReadFileOptions{.max_bytes = 4096});
    if (!text) return std::nullopt;
    std::vector<std::string_view> words;
    // Splitting at spaces and then at newlines, with blank pieces dropped, makes repeated spaces
    // and a final newline harmless: "ab12  345\n" gives "ab12" and "345". Words after the second
    // are ignored.
    for (std::string_view piece : split(*text, ' ')) {
        for (std::string_view word : split(piece, '\n')) {
            if (!trim(word).empty()) words.push_back(trim(word));
        }
    }
    if (words.size() < 2) return std::nullopt;
    const auto size = parse_u64_saturating(words[1]);
    // The largest value is refused because a saturating parse cannot tell it from a number that
    // was too big.
    if (!size || *size == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return std::pair{std::string(words[0]), *size};
}

// Errors are ignored, as a .new left behind without its record is refused by swap_in anyway.
void remove_staged(const fs::path& exe) {
    std::error_code ignored;
    fs::remove(new_path(exe), ignored);
    fs::remove(new_record_path(exe), ignored);
}

// The steps run from harmless to final: until the last rename succeeds, exe is still the running
// binary. A missing record or a failed check deletes the staged files, while a failed copy or
// rename leaves them in place.
Status swap_in(const fs::path& exe, CopyBinary copy) {
    std::error_code ec;
    // symlink_status looks at the name itself, so a dangling link also counts as present and goes
    // on to the checks below.
    if (!fs::exists(fs::symlink_status(new_path(exe), ec))) return fail("no staged binary");
    const auto record = read_record(new_record_path(exe));
    if (!record) {
        remove_staged(exe);
        return fail("the staged binary has no verification record");
    }
    // Time may have passed between staging and this moment, so the bytes are hashed again just
    // before use.
    if (auto same = verify_staged_file(new_path(exe), record->first, record->second); !same) {
        remove_staged(exe);
        return fail(fmt::format("the staged binary changed since it was verified ({})", same.error().message));
    }
    // Must come before the rename: afterwards exe names the new binary, and .prev would keep the
    // wrong one.
    if (auto kept = keep_previous_binary(exe, copy); !kept) return kept;
    if (::rename(new_path(exe).c_str(), exe.c_str()) != 0) {
        return fail(fmt::format("rename .new: {}", io_error_words(errno)));
    }
    // The record describes a .new that no longer exists. The swap has already happened, so an
    // error here does not undo it.
    fs::remove(new_record_path(exe), ec);
    return {};
}

// Changes the state in memory only; apply_staged_update saves it. c.exe must hold a path, since it
// is dereferenced unchecked.
std::optional<std::string> swap_version(UpdateState& state, const std::string& version, const SwapContext& c) {
    if (auto swapped = swap_in(*c.exe, c.copy_binary); !swapped) {
        count_failure(state);
        log_warn("update: {} not swapped in: {}", version, swapped.error().message);
        // The binary did not change: the record says so, not what was staged.
        state.last_result = fmt::format("failed: {} not swapped in: {}", version, swapped.error().message);
        return std::nullopt;
    }
    log_info("update: {} -> {}, restarting", c.own_version, version);
    // own_version is still the version being replaced, which is what a rollback will name as
    // restored.
    Trial trial;
    trial.version = version;
    trial.previous = c.own_version;
    trial.channel = effective_update_channel(state);
    trial.installed_at = c.now;
    state.trial = std::move(trial);
    return fmt::format("update to {}", version);
}

// The reason to apply now (idle, or no idle moment for too long), or none while
// held back.
std::optional<std::string> moment_reason(SwapPlan& plan, const SwapContext& c) {
    // No users is not enough; the device must also have been idle for idle_needed_s. With 120
    // needed, load 0 after 60 s is held back and recorded as a quietest load of 0.
    const std::uint64_t load = load_of(c.duties);
    if (load == 0 && c.duties.idle_for_s >= c.idle_needed_s) {
        return fmt::format("the device is idle ({})", duties_text(c.duties));
    }
    // A clock set back would make the unsigned difference wrap to a huge wait and end the holding
    // back at once, so it counts as 0.
    const std::uint64_t waited = c.now > plan.since ? c.now - plan.since : 0;
    // During the first day the lowest load is recorded, and the first check takes the load as it
    // is, because the minimum with the initial 0 would always be 0. After that the record stands
    // still and a load no higher than it is enough: with a quietest load of 2, a load of 3 waits
    // on and 2 applies. A plan first checked after a day has no record and applies at once.
    if (waited < kNoIdleMomentAfter) {
        plan.quietest = plan.state == SwapPlan::State::HeldBack ? std::min(plan.quietest, load) : load;
        plan.state = SwapPlan::State::HeldBack;
    } else if (!(plan.state == SwapPlan::State::HeldBack && plan.quietest < load)) {
        return fmt::format("no idle moment for {} h - applied at the quietest moment seen ({})", waited / 3600,
                           duties_text(c.duties));
    }
    // The flag lives in the plan, so repeated checks log the delay once and a new plan logs it
    // again.
    if (!plan.logged) {
        plan.logged = true;
        const std::string what = plan.version ? fmt::format("{} is verified and staged", *plan.version)
                                              : std::string("a restart onto the installed binary is due");
        log_info("update: {} - held back while the device is in use ({}); applied at the next idle moment", what,
                 duties_text(c.duties));
    }
    return std::nullopt;
}

}  // namespace

Status copy_binary_synced(int from, const fs::path& to) {
    // O_EXCL makes an existing file an error, so the caller has to clear the name first.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!out) return std::unexpected(Error::from_errno(errno));
    std::vector<char> block(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno(errno));
        if (n == 0) break;
        if (auto w = write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(n))); !w) return w;
    }
    // The umask must not take the execute bits: a rollback must restore a file that starts.
    if (::fchmod(out.get(), 0755) != 0) return std::unexpected(Error::from_errno(errno));
    // Synced before the caller renames it, so that after a power loss the final name does not
    // stand for data that never reached the disk.
    return platform::full_sync(out.get());
}

Status keep_previous_binary(const fs::path& exe, CopyBinary copy) {
    const fs::path temp = path_with_suffix(exe, ".prev.tmp");
    std::error_code ignored;
    // A copy left by an interrupted run would make the exclusive open in copy_binary_synced fail
    // every time.
    fs::remove(temp, ignored);
    Status copied;
    {
        // The inner scope closes the source before the rename. An open error takes the same path
        // as a copy error.
        UniqueFd in(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        copied = in ? copy(in.get(), temp) : std::unexpected(Error::from_errno(errno));
    }
    if (!copied) {
        fs::remove(temp, ignored);
        return fail(fmt::format("copy to .prev: {}", error_words(copied.error())));
    }
    // The rename replaces an older .prev in one step, so a failed copy never costs the previous
    // one.
    if (::rename(temp.c_str(), prev_path(exe).c_str()) != 0) {
        return fail(fmt::format("rename .prev: {}", io_error_words(errno)));
    }
    return {};
}

std::optional<std::string> apply_staged_update(UpdateState& state, std::optional<SwapPlan>& plan,
                                               const SwapContext& c) {
    if (!plan) {
        // The installer's request gets a plan only when none is waiting. Its wait is counted from
        // this call, not from when the request was made.
        if (!restart_request_pending(c.state_dir)) return std::nullopt;
        plan.emplace();
        plan->since = c.now;
    }
    const auto reason = moment_reason(*plan, c);
    if (!reason) return std::nullopt;
    // Copied out first, because the reset destroys the plan. The plan is gone whether or not the
    // swap works.
    const std::optional<std::string> version = plan->version;
    plan.reset();
    if (!version) {
        remove_restart_request(c.state_dir);
        log_info("restarting onto the installed binary: {}", *reason);
        return std::string("restart requested by the installer");
    }
    log_info("update: applying {}: {}", *version, *reason);
    remove_restart_request(c.state_dir);
    std::optional<std::string> cause;
    if (c.exe) cause = swap_version(state, *version, c);
    // Saved on success and failure alike, and before the caller can restart: without the stored
    // trial the new binary could not be rolled back.
    save_update_state(state, c.state_dir);
    return cause;
}

std::optional<std::string> roll_back_update(UpdateState& state, std::string_view reason,
                                            const std::optional<fs::path>& exe, std::uint64_t now,
                                            const fs::path& state_dir) {
    if (!state.trial) return std::nullopt;
    // Taken out of the state first, so a second call finds no trial and does nothing.
    const Trial trial = std::move(*state.trial);
    state.trial.reset();

    // A failure is noted instead of returned, so the version is still marked bad and reported when
    // the old binary cannot be restored.
    std::optional<std::string> failure;
    std::error_code ec;
    if (!exe) {
        failure = "own path unknown";
    } else if (!fs::exists(fs::symlink_status(prev_path(*exe), ec))) {
        failure = "no previous binary kept";
    } else if (::rename(prev_path(*exe).c_str(), exe->c_str()) != 0) {
        failure = fmt::format("rename .prev: {}", io_error_words(errno));
    }

    // The list holds a version once, while its time in bad_at is overwritten by the latest
    // failure.
    if (std::ranges::find(state.bad, trial.version) == state.bad.end()) state.bad.push_back(trial.version);
    state.bad_at[trial.version] = now;
    state.pending.push_back(Report{.kind = "bad",
                                   .version = trial.version,
                                   .channel = trial.channel,
                                   .detail = std::string(first_utf8_chars(reason, kMaxReportDetail))});
    // Written before the restart cause is returned, so the restored binary finds the version
    // marked bad when it starts.
    save_update_state(state, state_dir);

    if (failure) {
        log_error("update: {} is bad ({}) but cannot be rolled back: {}", trial.version, reason, *failure);
        return std::nullopt;
    }
    log_error("update: {} rolled back to {}: {}", trial.version, trial.previous, reason);
    return fmt::format("rollback to {}", trial.previous);
}

}  // namespace telvoro
