/*
 * Drives the agent's self-update from the run loop: it judges a new version on trial, runs update
 * checks on a worker thread, and swaps in a staged version when the agent is idle. The loop calls
 * at_start once, then each_cycle on every pass, and at_stop on a plain stop; a returned text asks
 * the loop to restart. The persistent state is touched only by these calls. The worker gets a
 * copied job and hands one outcome back through a oneshot channel, which a later cycle folds into
 * the state and saves.
 */
#include "app/self_update_binding.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/companions.h"
#include "core/log.h"
#include "core/options.h"
#include "platform/platform.h"
#include "update/apply.h"
#include "update/probation.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Seconds. No two checks start closer together than this, whether one was asked for or a failure
// is being retried.
constexpr std::uint64_t kMinCheckGap = 600;
// Seconds between routine checks, and also the ceiling for the wait after failures.
constexpr std::uint64_t kCheckEvery = 21600;
// Seconds between jobs that only deliver reports, so undeliverable reports do not start a thread
// on each cycle.
constexpr std::uint64_t kReportHandOverGap = 600;
// How long the end of the agent waits for an update check told to stop.
constexpr auto kJobStopWait = std::chrono::seconds(2);

std::uint64_t unsigned_now(std::int64_t now) { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }

// Seconds after the last check before the next: stretched after failures.
std::uint64_t check_wait(std::uint32_t failures) {
    // Needs at least one failure, which check_due ensures. One failure waits 600 s, two 1200,
    // three 2400, six 19200; the seventh would give 38400 and is cut to 21600. Limiting the
    // doublings to 16 keeps the shift in range however high the count climbs.
    const std::uint32_t doublings = std::min<std::uint32_t>(failures - 1, 16);
    return std::min<std::uint64_t>(kMinCheckGap << doublings, kCheckEvery);
}

// The leftovers of an earlier run beside the binary.
void remove_leftovers(const fs::path& exe) {
    // Errors are dropped on purpose: the files are usually absent, and a leftover that can't be
    // removed must not keep the agent from starting.
    std::error_code ignored;
    for (std::string_view suffix : {".part", ".swap-helper.exe", ".bad"}) {
        fs::remove(path_with_suffix(exe, suffix), ignored);
    }
}

// The installer's request is fulfilled by this start unless it names a time
// not before it.
void settle_restart_request(const fs::path& state_dir, std::uint64_t now) {
    if (!restart_request_pending(state_dir)) return;
    const auto text = read_file(restart_request_path(state_dir), ReadFileOptions{.max_bytes = 4096});
    const auto at = text ? parse_u64_saturating(trim(*text)) : std::nullopt;
    // With now = 1000, a request for 1000 or later stays pending and one for 999 is done. A file
    // that can't be read or parsed names no time and is removed as well.
    if (at && *at >= now) return;
    remove_restart_request(state_dir);
    log_info("update: the installer's restart request is done (this start)");
}

// Removes from the queue what was handed over and did not come back. Equal reports are matched one
// for one: handed A, A, B with A undelivered removes one A and the B, and leaves the other A
// queued. Reports added while the job ran are not in the handed list, so they stay.
void remove_delivered(std::vector<Report>& pending, const std::vector<Report>& handed,
                      std::vector<Report> undelivered) {
    for (const Report& report : handed) {
        const auto left = std::ranges::find(undelivered, report);
        if (left != undelivered.end()) {
            undelivered.erase(left);
            continue;
        }
        if (const auto at = std::ranges::find(pending, report); at != pending.end()) pending.erase(at);
    }
}

struct CompanionTexts {
    std::string_view name;
    std::string_view used_from;
    // Refers to the field of the update state to fill in, so the struct must not outlive that
    // state; it is built only for the length of a call.
    std::optional<std::string>& result;
};

void record_companion(const CompanionOutcome& outcome, const CompanionTexts& texts, std::string_view own_version) {
    switch (outcome.kind) {
        // Leaves the earlier result text standing, since nothing new is known about this
        // companion.
        case CompanionOutcome::Kind::NotListed: return;
        case CompanionOutcome::Kind::Failed:
            log_warn("update: {} not installed: {}", texts.name, outcome.error);
            texts.result = fmt::format("failed: {}", outcome.error);
            return;
        case CompanionOutcome::Kind::Done: {
            const std::string digest = outcome.sha256.substr(0, 12);
            if (outcome.installed) {
                // Logged only when a file was really installed; one that was already current just
                // gets its result text.
                log_info("update: {} {} of {} installed ({})", texts.name, digest, own_version, texts.used_from);
            }
            texts.result = fmt::format("{} {}", outcome.installed ? "installed" : "current", digest);
            return;
        }
    }
}

class SelfUpdateBinding final : public SelfUpdate {
public:
    explicit SelfUpdateBinding(SelfUpdateSettings settings) : settings_(std::move(settings)) {}
    SelfUpdateBinding(const SelfUpdateBinding&) = delete;
    SelfUpdateBinding& operator=(const SelfUpdateBinding&) = delete;
    // Without this, the thread member's own destructor would join with no time limit and could
    // hold up the process's end.
    ~SelfUpdateBinding() override { end_job(); }

    std::optional<std::string> at_start(const SelfUpdateStart& start) override {
        state_dir_ = start.state_dir;
        layout_ = start.layout;
        wanted_ = start.update_check_wanted;
        const std::uint64_t now = unsigned_now(start.now);
        state_ = load_update_state(state_dir_);
        if (settings_.exe) remove_leftovers(*settings_.exe);
        // Judged before anything else changes the state, and the state is saved below whatever the
        // verdict.
        const ProbationVerdict verdict = judge_trial_at_start(state_, settings_.own_version, now);
        settle_restart_request(state_dir_, now);
        // Asks for a check soon after the start. The minimum gap still applies, so quick restarts
        // do not each cause one.
        if (wanted_) wanted_->store(true);
        std::optional<std::string> restart;
        if (verdict.kind == ProbationVerdict::Kind::Bad) {
            restart = roll_back_update(state_, verdict.reason, settings_.exe, now, state_dir_);
        } else if (verdict.kind == ProbationVerdict::Kind::OnProbation) {
            log_info("update: {} on probation (start {})", settings_.own_version, state_.trial->starts);
        }
        // Saved before the restart is returned, because the process may be replaced and the next
        // start reads its state from disk.
        save_update_state(state_, state_dir_);
        return restart;
    }

    std::optional<std::string> each_cycle(const ConnectionState& connection, std::int64_t signed_now,
                                          const LiveCounts& counts) override {
        const std::uint64_t now = unsigned_now(signed_now);
        // Comes first, so a bad version is rolled back before another update is applied or a new
        // check is started.
        if (auto restart = watch_probation(connection, now)) return restart;
        const bool active = connection.state == ConnectionStateKind::Active;
        // Queued once per process, at the first cycle with an active connection; losing and
        // regaining the connection does not repeat it.
        if (active && !version_reported_) {
            version_reported_ = true;
            state_.pending.push_back(Report{.kind = "version",
                                            .version = settings_.own_version,
                                            .channel = effective_update_channel(state_),
                                            .detail = {}});
            save_update_state(state_, state_dir_);
        }
        // Must run before swap_context, which hands these duties and the idle time to the swap.
        note_duties(counts, now);
        if (auto restart = apply_staged_update(state_, plan_, swap_context(now))) return restart;
        return run_update_job(now);
    }

    std::optional<std::string> pending_text() const override {
        // A plan with a version is a staged update; a plan without one is a restart the installer
        // asked for. No plan means nothing is pending.
        if (!plan_) return std::nullopt;
        if (plan_->version) return fmt::format("update to {}", *plan_->version);
        return std::string("restart (installer)");
    }

    void at_stop() override {
        // Touches only a trial of the version now running. The stop path calls this for a plain
        // stop, not for a restart.
        if (state_.trial && state_.trial->version == settings_.own_version) state_.trial->running = false;
        save_update_state(state_, state_dir_);
    }

private:
    std::optional<std::string> watch_probation(const ConnectionState& connection, std::uint64_t now) {
        if (!state_.trial) return std::nullopt;
        const ProbationView view{
            .active = connection.state == ConnectionStateKind::Active,
            .network_down = connection.state == ConnectionStateKind::Offline &&
                            connection.reason == ConnectionReason::NetworkDown,
            .text = format_connection_state(connection.state, connection.reason),
        };
        // Set by the judge when it altered the state, so that quiet cycles of a trial do not
        // rewrite the state file.
        bool changed = false;
        const ProbationVerdict verdict = judge_trial_running(state_, view, now, changed);
        if (verdict.kind == ProbationVerdict::Kind::Confirmed) {
            log_info("update: {} confirmed ({})", state_.trial->version, view.text);
            // The trial's channel is taken over only where none is set, and must be read before
            // the trial is reset on the next line.
            if (!state_.channel) state_.channel = state_.trial->channel;
            state_.trial.reset();
            if (settings_.exe) {
                std::error_code ignored;
                fs::remove(new_path(*settings_.exe), ignored);
            }
            save_update_state(state_, state_dir_);
            return std::nullopt;
        }
        if (verdict.kind == ProbationVerdict::Kind::Bad) {
            return roll_back_update(state_, verdict.reason, settings_.exe, now, state_dir_);
        }
        if (changed) save_update_state(state_, state_dir_);
        return std::nullopt;
    }

    void note_duties(const LiveCounts& counts, std::uint64_t now) {
        duties_ = Duties{.vipd_clients = counts.vipd_clients,
                         .agentic_sessions = counts.agentic_sessions,
                         .ssh_sessions = counts.ssh_sessions};
        const bool busy = counts.vipd_clients + counts.agentic_sessions + counts.ssh_sessions > 0;
        // Idle time starts at the last busy cycle. The start is also moved when it lies in the
        // future after the clock went back, which would make the subtraction below wrap. Last busy
        // at 1000 and idle at 1300 gives 300 seconds.
        if (busy || !idle_since_ || *idle_since_ > now) idle_since_ = now;
        duties_.idle_for_s = busy ? 0 : now - *idle_since_;
    }

    SwapContext swap_context(std::uint64_t now) const {
        return SwapContext{.state_dir = state_dir_,
                           .exe = settings_.exe,
                           .own_version = settings_.own_version,
                           .now = now,
                           .duties = duties_,
                           .idle_needed_s = settings_.idle_needed_s,
                           .copy_binary = settings_.copy_binary};
    }

    // Without a known executable no check is due, and with no earlier check one is due at once.
    // After that the minimum gap holds in all cases. While failures stand, only the stretched wait
    // counts and a request can't shorten it: three failures mean 2400 s. Otherwise a request is
    // enough after 600 s, and without one the check comes after 21600 s.
    bool check_due(std::uint64_t now, bool wanted) const {
        if (!settings_.exe) return false;
        if (!state_.last_check) return true;
        // A clock that went back counts as no time passed instead of wrapping to a huge age.
        const std::uint64_t since = now > *state_.last_check ? now - *state_.last_check : 0;
        if (since < kMinCheckGap) return false;
        if (state_.failures > 0) return since >= check_wait(state_.failures);
        return wanted || since >= kCheckEvery;
    }

    // Keeps at most one job at a time: it first collects a finished one, then decides whether a
    // check or a delivery of reports should start.
    std::optional<std::string> run_update_job(std::uint64_t now) {
        if (job_) {
            auto outcome = job_->try_take();
            // Empty means the job is still working, so nothing else starts. Any other error means
            // it ended without an outcome; it is cleaned up and a new job may start in this same
            // cycle.
            if (!outcome && outcome.error() == RecvError::Empty) return std::nullopt;
            job_.reset();
            if (job_thread_.joinable()) job_thread_.join();
            if (outcome) return handle_outcome(std::move(*outcome), now);
        }
        const bool wanted = wanted_ && wanted_->exchange(false);
        // A staged version waiting for its swap holds back further checks, as a trial does; a
        // plain installer restart does not.
        const bool staged_waiting = plan_ && plan_->version;
        const bool due = !state_.trial && !staged_waiting && check_due(now, wanted);
        // The exchange above consumed the request. Putting it back keeps it alive until the gap
        // has passed or the trial is over.
        if (wanted && !due && wanted_) wanted_->store(true);
        if (!due) {
            if (state_.pending.empty()) return std::nullopt;
            // The clock test lets delivery go on when the last hand-over lies in the future after
            // the clock went back.
            if (last_hand_over_ && now >= *last_hand_over_ && now - *last_hand_over_ < kReportHandOverGap) {
                return std::nullopt;
            }
        } else {
            // Recorded and saved before the job starts, so an agent that dies during a check still
            // keeps the gap after its next start.
            state_.last_check = now;
            save_update_state(state_, state_dir_);
        }
        start_job(due, now);
        return std::nullopt;
    }

    void start_job(bool check, std::uint64_t now) {
        UpdateJob job{
            .reports = state_.pending,
            .own_version = settings_.own_version,
            .refused = refused_versions(state_, now),
            .vipd_path = staged_vipd_path(state_dir_),
            .target_name = settings_.target_name,
            .issued = state_.issued,
            .check = check,
        };
        if (!job.reports.empty()) last_hand_over_ = now;
        // Kept apart from the pending list, which can grow while the job runs; remove_delivered
        // needs exactly what this job was given.
        handed_ = job.reports;
        auto [sender, receiver] = make_oneshot<UpdateOutcome>();
        // The fallback name serves a job that only delivers reports, as check_due never allows a
        // check without a known executable.
        const fs::path exe = settings_.exe.value_or(fs::path("telvoro-agent"));
        // Captures copies and moved values and never the binding itself, so end_job can detach the
        // thread and the binding can be destroyed while it runs.
        auto thread = spawn_named_thread("update", [run = settings_.run_check, done = settings_.job_done,
                                                    job = std::move(job), layout = layout_, exe,
                                                    sender = std::move(sender)](std::stop_token stop) mutable {
            // The outcome is set before the callback runs, so whoever the callback wakes can
            // already collect it.
            sender.set(run(job, layout, exe, std::move(stop)));
            if (done) done();
        });
        if (!thread) return;  // dropped; the next job starts when one is due again
        job_thread_ = std::move(*thread);
        job_ = std::move(receiver);
    }

    std::optional<std::string> handle_outcome(UpdateOutcome outcome, std::uint64_t now) {
        remove_delivered(state_.pending, handed_, std::move(outcome.undelivered));
        if (outcome.status_channel) state_.channel = outcome.status_channel;
        if (outcome.manifest_channel && outcome.issued) {
            std::uint64_t& seen = state_.issued[*outcome.manifest_channel];
            // Keeps the highest issue value seen for each channel: after 500, an outcome with 450
            // leaves 500. Later jobs carry these values with them.
            seen = std::max(seen, *outcome.issued);
        }
        const auto& version = settings_.own_version;
        record_companion(outcome.companions.vipd, {"tel-vipd", "used from its next start", state_.vipd_result}, version);
        record_companion(outcome.companions.vip_helper,
                         {"telvoro-vip", "used from the next Lumo out", state_.vip_helper_result}, version);
        record_companion(outcome.companions.link, {"tel-link", "used from the next link start", state_.link_result},
                         version);

        std::optional<std::string> restart;
        const CheckResult& result = outcome.result;
        switch (result.kind) {
            case CheckResult::Kind::Nothing: break;
            case CheckResult::Kind::Failed:
                // Stops at the maximum, since wrapping to 0 would read as no failures and end the
                // stretched wait.
                if (state_.failures < std::numeric_limits<std::uint32_t>::max()) ++state_.failures;
                log_warn("update check failed ({}x): {}", state_.failures, result.text);
                state_.last_result = fmt::format("failed: {}", result.text);
                break;
            case CheckResult::Kind::Paused:
                state_.failures = 0;
                // Compared before the text is stored, so a pause that lasts over several checks is
                // logged once for each reason.
                if (state_.last_result != result.text) log_info("update: paused ({})", result.text);
                state_.last_result = result.text;
                break;
            case CheckResult::Kind::Decided:
                state_.failures = 0;
                state_.last_result = result.text;
                break;
            case CheckResult::Kind::Staged:
                state_.failures = 0;
                state_.last_result = fmt::format("staged {}, waiting for an idle moment", result.text);
                // Replaces any plan already there, such as an installer restart, since the swap to
                // the new version restarts the agent too.
                plan_.emplace();
                plan_->since = now;
                plan_->version = result.text;
                // A swap that failed has recorded why; only one that happened is "installed".
                restart = apply_staged_update(state_, plan_, swap_context(now));
                if (restart) state_.last_result = fmt::format("installed {}", result.text);
                break;
        }
        // One save covers the reports, the companions and the result, and comes before a restart
        // reason goes back to the loop.
        save_update_state(state_, state_dir_);
        return restart;
    }

    // A job still running (a download may take up to 15 minutes) is asked to
    // stop, which kills the program it waits on, and is joined once it has
    // handed its outcome over. One that has not within the bound is left to
    // end alone: it holds copies of all it uses.
    void end_job() {
        if (!job_thread_.joinable()) return;
        job_thread_.request_stop();
        // The outcome, or the sender gone with the thread's end.
        const bool ended = !job_ || [&] {
            // An outcome that arrives now is dropped: its reports are still in the pending list,
            // as only handle_outcome removes them.
            auto outcome = job_->wait_for(kJobStopWait);
            return outcome || outcome.error() == RecvError::Closed;
        }();
        if (ended) {
            job_thread_.join();
        } else {
            log_warn("update: the update check did not end at the stop - left to end alone");
            // Needed because the destructor of a joinable jthread would join and so wait beyond
            // the bound.
            job_thread_.detach();
        }
    }

    SelfUpdateSettings settings_;
    fs::path state_dir_;
    InstallLayout layout_;
    // Shared with the run loop, which sets it when presence notes ask for a check; may be null, so
    // it is tested before use.
    std::shared_ptr<std::atomic<bool>> wanted_;
    UpdateState state_;
    std::optional<SwapPlan> plan_;
    Duties duties_;
    std::optional<std::uint64_t> idle_since_;
    bool version_reported_ = false;
    std::optional<std::uint64_t> last_hand_over_;
    std::vector<Report> handed_;
    std::optional<OneshotReceiver<UpdateOutcome>> job_;
    std::jthread job_thread_;
};

}  // namespace

SelfUpdateSettings system_self_update_settings() {
    SelfUpdateSettings settings;
    // Left empty when the path is unknown, which turns off checks; reports are still delivered.
    if (const auto exe = platform::executable_path()) settings.exe = fs::path(*exe);
    // Read at run time, as the `version` command prints it: the swap and the
    // probation compare it with what the staged binary said of itself.
    settings.own_version = fmt::format("{}", kAgentVersion);
    settings.target_name = std::string(platform::release_target());
    ReleaseSource source = release_source();
    // Read before the source is moved into the function below.
    settings.idle_needed_s = source.idle_before_swap_s;
    // Owns its copy of the release source, so a job left to end alone does not depend on these
    // settings. The stop token is passed on so that a stop can reach the running check.
    settings.run_check = [source = std::move(source)](const UpdateJob& job, const InstallLayout& layout,
                                                      const fs::path& exe, std::stop_token stop) {
        return check_for_update(job, layout, exe, system_update_services(source, std::move(stop)));
    };
    return settings;
}

// Takes the settings from the caller, so the check, the executable's path and the version can be
// replaced without touching the real system.
std::unique_ptr<SelfUpdate> new_self_update(SelfUpdateSettings settings) {
    return std::make_unique<SelfUpdateBinding>(std::move(settings));
}

std::unique_ptr<SelfUpdate> new_self_update() { return new_self_update(system_self_update_settings()); }

}  // namespace telvoro
