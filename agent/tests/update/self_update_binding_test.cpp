#include "app/self_update_binding.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "update/file_digest.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::put;
using testing::slurp;
using testing::TempDir;

// A disk with no room for the copy of the running binary, while set.
std::atomic<bool> g_disk_full{false};

Status copy_unless_full(int from, const fs::path& to) {
    if (g_disk_full) return std::unexpected(Error::from_errno(ENOSPC));
    return copy_binary_synced(from, to);
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        put(exe, "agent 1.2.54");
        SelfUpdateSettings settings;
        settings.exe = exe;
        settings.own_version = "1.2.54";
        settings.target_name = "x86_64-unknown-linux-gnu";
        settings.idle_needed_s = 120;
        settings.copy_binary = copy_unless_full;
        g_disk_full = false;
        settings.run_check = [this](const UpdateJob& job, const InstallLayout&, const fs::path&, std::stop_token stop) {
            std::unique_lock lock(mutex);
            jobs.push_back(job);
            if (hold) {
                job_entered = true;
                held.notify_all();
                if (deaf) {
                    held.wait(lock, [this] { return released; });
                } else {
                    held.wait(lock, stop, [] { return false; });
                }
                saw_stop = stop.stop_requested();
            }
            UpdateOutcome outcome = next;
            if (!job.check) outcome.result = {};  // only reports were delivered
            return outcome;
        };
        settings.job_done = [this] {
            {
                std::lock_guard lock(mutex);
                ++jobs_done;
            }
            job_ended.notify_all();
        };
        update = new_self_update(std::move(settings));
    }

    std::optional<std::string> start(std::int64_t now) {
        return update->at_start(SelfUpdateStart{.state_dir = dir.path(), .now = now, .layout = {}, .update_check_wanted = wanted});
    }

    static ConnectionState state_of(ConnectionStateKind kind) {
        ConnectionState state;
        state.state = kind;
        state.reason = kind == ConnectionStateKind::Active ? ConnectionReason::None : ConnectionReason::Start;
        return state;
    }

    // Cycles once, waits until the job that cycle started has its outcome,
    // and cycles again, which handles it.
    std::optional<std::string> cycle_until_handled(std::int64_t now, ConnectionStateKind kind, LiveCounts counts = {}) {
        const ConnectionState state = state_of(kind);
        const std::size_t before = done_count();
        if (auto restart = update->each_cycle(state, now, counts)) return restart;
        if (!wait_done(before + 1, std::chrono::seconds(30))) {
            ADD_FAILURE() << "no job ended";
            return std::nullopt;
        }
        return update->each_cycle(state, now, counts);
    }

    // Cycles once; no job may start (it would end within the limit).
    void cycle_without_job(std::int64_t now, ConnectionStateKind kind) {
        const std::size_t before = done_count();
        EXPECT_EQ(update->each_cycle(state_of(kind), now, {}), std::nullopt);
        EXPECT_FALSE(wait_done(before + 1, std::chrono::milliseconds(200))) << "a job started";
    }

    std::size_t done_count() {
        std::lock_guard lock(mutex);
        return jobs_done;
    }
    bool wait_done(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return job_ended.wait_for(lock, limit, [&] { return jobs_done >= count; });
    }

    std::size_t job_count() {
        std::lock_guard lock(mutex);
        return jobs.size();
    }

    void stage_new(const std::string& bytes) {
        put(new_path(exe), bytes);
        const auto digest = sha256_file_hex(new_path(exe));
        put(new_record_path(exe), digest->sha256 + " " + std::to_string(digest->size) + "\n");
    }

    LogCapture log;
    TempDir dir{"self-update"};
    fs::path exe = dir / "telvoro-agent";
    std::shared_ptr<std::atomic<bool>> wanted = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::condition_variable job_ended;
    // A check that holds until it is asked to stop, as a long download does.
    bool hold = false;
    std::condition_variable_any held;
    bool job_entered = false;
    // ... or that does not heed the stop and holds until released.
    bool deaf = false;
    bool released = false;
    bool saw_stop = false;
    std::size_t jobs_done = 0;
    std::vector<UpdateJob> jobs;
    UpdateOutcome next;
    std::unique_ptr<SelfUpdate> update;
};

TEST_F(Binding, AtStartClearsLeftoversAndSettlesTheInstallersRequest) {
    put(part_path(exe), "x");
    put(path_with_suffix(exe, ".bad"), "x");
    put(restart_request_path(dir.path()), "999\n");
    EXPECT_EQ(start(1000), std::nullopt);
    EXPECT_FALSE(fs::exists(part_path(exe)));
    EXPECT_FALSE(fs::exists(path_with_suffix(exe, ".bad")));
    EXPECT_FALSE(restart_request_pending(dir.path()));
    EXPECT_TRUE(log.has("update: the installer's restart request is done (this start)"));
    EXPECT_TRUE(wanted->load());
    EXPECT_TRUE(fs::exists(dir / "update.json"));

    put(restart_request_path(dir.path()), "1000\n");  // written after this start began
    EXPECT_EQ(start(1000), std::nullopt);
    EXPECT_TRUE(restart_request_pending(dir.path()));
}

TEST_F(Binding, ACrashingUpdateIsRolledBackAtStart) {
    UpdateState state;
    Trial trial;
    trial.version = "1.2.54";
    trial.previous = "1.2.53";
    trial.channel = "stable";
    trial.installed_at = 1000;
    trial.starts = 3;
    trial.crashes = 2;
    trial.running = true;
    state.trial = trial;
    save_update_state(state, dir.path());
    put(prev_path(exe), "agent 1.2.53");
    EXPECT_EQ(start(1010), "rollback to 1.2.53");
    EXPECT_EQ(slurp(exe), "agent 1.2.53");
    const UpdateState saved = load_update_state(dir.path());
    EXPECT_FALSE(saved.trial);
    EXPECT_EQ(saved.bad, std::vector<std::string>{"1.2.54"});
    ASSERT_EQ(saved.pending.size(), 1u);
    EXPECT_EQ(saved.pending[0].detail, "crashed 3 times before reaching active");
}

TEST_F(Binding, AStagedUpdateIsSwappedInAtTheNextIdleMoment) {
    ASSERT_EQ(start(1000), std::nullopt);
    next.result = CheckResult{CheckResult::Kind::Staged, "1.2.55"};
    next.status_channel = "owner";
    next.manifest_channel = "owner";
    next.issued = 77;
    stage_new("agent 1.2.55");
    // The first cycle starts the check; its outcome arrives while the device is busy.
    LiveCounts busy;
    busy.agentic_sessions = 1;
    EXPECT_EQ(cycle_until_handled(1000, ConnectionStateKind::Registering, busy), std::nullopt);
    ASSERT_EQ(job_count(), 1u);
    EXPECT_TRUE(jobs[0].check);
    EXPECT_EQ(update->pending_text(), "update to 1.2.55");
    UpdateState saved = load_update_state(dir.path());
    EXPECT_EQ(saved.last_result, "staged 1.2.55, waiting for an idle moment");
    EXPECT_EQ(saved.issued.at("owner"), 77u);
    EXPECT_EQ(saved.channel, "owner");
    EXPECT_EQ(saved.last_check, 1000u);

    ConnectionState registering;
    // Idle counts from the last cycle that saw the device in use.
    EXPECT_EQ(update->each_cycle(registering, 1119, {}), std::nullopt);
    EXPECT_EQ(update->each_cycle(registering, 1120, {}), "update to 1.2.55");
    EXPECT_EQ(slurp(exe), "agent 1.2.55");
    EXPECT_EQ(slurp(prev_path(exe)), "agent 1.2.54");
    saved = load_update_state(dir.path());
    ASSERT_TRUE(saved.trial);
    EXPECT_EQ(saved.trial->channel, "owner");
    EXPECT_EQ(job_count(), 1u);  // no second check while a staged update waited
}

TEST_F(Binding, ASwapThatFailsIsRecordedAsFailedAndTriedAgain) {
    ASSERT_EQ(start(1000), std::nullopt);
    next.result = CheckResult{CheckResult::Kind::Staged, "1.2.55"};
    stage_new("agent 1.2.55");
    g_disk_full = true;
    const std::string failed = "failed: 1.2.55 not swapped in: copy to .prev: no storage space";

    // Staged while the device is busy, swapped at the next idle moment: the copy fails.
    LiveCounts busy;
    busy.agentic_sessions = 1;
    EXPECT_EQ(cycle_until_handled(1000, ConnectionStateKind::Registering, busy), std::nullopt);
    EXPECT_EQ(load_update_state(dir.path()).last_result, "staged 1.2.55, waiting for an idle moment");
    EXPECT_EQ(update->each_cycle(ConnectionState{}, 1120, {}), std::nullopt);
    EXPECT_EQ(update->pending_text(), std::nullopt);
    UpdateState saved = load_update_state(dir.path());
    EXPECT_EQ(saved.last_result, failed);
    EXPECT_EQ(saved.failures, 1u);
    EXPECT_FALSE(saved.trial);

    // The next check (600 s on) stages it again and swaps at once, the device
    // being idle: still no room.
    EXPECT_EQ(cycle_until_handled(1600, ConnectionStateKind::Registering), std::nullopt);
    ASSERT_EQ(job_count(), 2u);
    saved = load_update_state(dir.path());
    EXPECT_EQ(saved.last_result, failed);
    EXPECT_EQ(saved.failures, 1u);
    EXPECT_EQ(slurp(exe), "agent 1.2.54");
    EXPECT_EQ(log.count("update: 1.2.55 not swapped in: copy to .prev: no storage space"), 2u);

    // With room again the one after that swaps it in.
    g_disk_full = false;
    EXPECT_EQ(cycle_until_handled(2200, ConnectionStateKind::Registering), "update to 1.2.55");
    ASSERT_EQ(job_count(), 3u);
    saved = load_update_state(dir.path());
    EXPECT_EQ(saved.last_result, "installed 1.2.55");
    EXPECT_EQ(slurp(exe), "agent 1.2.55");
    ASSERT_TRUE(saved.trial);
    EXPECT_EQ(saved.trial->version, "1.2.55");
}

TEST_F(Binding, FailedChecksStretchTheWaitAndReportsAreHandedOver) {
    ASSERT_EQ(start(1000), std::nullopt);
    const Report version_report{"version", "1.2.54", "stable", ""};
    next.result = CheckResult{CheckResult::Kind::Failed, "manifest: curl exit 6"};
    next.undelivered = {version_report};
    EXPECT_EQ(cycle_until_handled(1000, ConnectionStateKind::Active), std::nullopt);
    EXPECT_TRUE(log.has("update check failed (1x): manifest: curl exit 6"));
    ASSERT_EQ(job_count(), 1u);
    // The version report of this run was queued once the state was active.
    EXPECT_EQ(jobs[0].reports, std::vector<Report>{version_report});
    UpdateState saved = load_update_state(dir.path());
    EXPECT_EQ(saved.failures, 1u);
    EXPECT_EQ(saved.pending, std::vector<Report>{version_report});

    // After one failure the next check waits 600 s; reports wait as long.
    cycle_without_job(1599, ConnectionStateKind::Active);
    EXPECT_EQ(job_count(), 1u);
    EXPECT_EQ(cycle_until_handled(1600, ConnectionStateKind::Active), std::nullopt);
    ASSERT_EQ(job_count(), 2u);
    EXPECT_TRUE(jobs[1].check);
    EXPECT_EQ(load_update_state(dir.path()).failures, 2u);

    // After two failures the check waits 1200 s, but the report goes in a job
    // without a check 600 s after the last hand-over.
    EXPECT_EQ(cycle_until_handled(2200, ConnectionStateKind::Active), std::nullopt);
    ASSERT_EQ(job_count(), 3u);
    EXPECT_FALSE(jobs[2].check);
    next = {};  // delivered this time, and nothing new
    next.result = CheckResult{CheckResult::Kind::Decided, "UpToDate"};
    EXPECT_EQ(cycle_until_handled(2800, ConnectionStateKind::Active), std::nullopt);
    ASSERT_EQ(job_count(), 4u);
    EXPECT_TRUE(jobs[3].check);
    saved = load_update_state(dir.path());
    EXPECT_TRUE(saved.pending.empty());
    EXPECT_EQ(saved.failures, 0u);
    EXPECT_EQ(saved.last_result, "UpToDate");
}

// An agent that stops during a check ends it and waits for it, so nothing of
// the check runs on while the process ends.
TEST_F(Binding, AStopEndsARunningCheckAndWaitsForIt) {
    hold = true;
    ASSERT_EQ(start(1000), std::nullopt);
    EXPECT_EQ(update->each_cycle(state_of(ConnectionStateKind::Active), 1000, {}), std::nullopt);
    {
        std::unique_lock lock(mutex);
        held.wait(lock, [&] { return job_entered; });
    }
    update.reset();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(jobs_done, 1u);
}

// One that does not heed the stop holds the end for a bounded time only, and
// is left to end alone.
TEST_F(Binding, ACheckThatIgnoresTheStopHoldsTheEndForABoundedTime) {
    hold = true;
    deaf = true;
    ASSERT_EQ(start(1000), std::nullopt);
    EXPECT_EQ(update->each_cycle(state_of(ConnectionStateKind::Active), 1000, {}), std::nullopt);
    {
        std::unique_lock lock(mutex);
        held.wait(lock, [&] { return job_entered; });
    }
    update.reset();
    EXPECT_TRUE(log.has("update: the update check did not end at the stop - left to end alone"));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    held.notify_all();
    EXPECT_TRUE(wait_done(1, std::chrono::seconds(30)));
}

TEST_F(Binding, AtAPlainStopTheProbationRunEndsCleanly) {
    UpdateState state;
    Trial trial;
    trial.version = "1.2.54";
    trial.previous = "1.2.53";
    trial.channel = "stable";
    trial.installed_at = 1000;
    state.trial = trial;
    save_update_state(state, dir.path());
    ASSERT_EQ(start(1001), std::nullopt);
    EXPECT_TRUE(log.has("update: 1.2.54 on probation (start 1)"));
    EXPECT_TRUE(load_update_state(dir.path()).trial->running);
    update->at_stop();
    const auto saved = load_update_state(dir.path());
    EXPECT_FALSE(saved.trial->running);
    EXPECT_EQ(saved.trial->crashes, 0u);
}

}  // namespace
}  // namespace telvoro
