/*
 * Runs the swap of a staged binary, its rollback and the judging of its trial, with the clock, the
 * device's load and the copy function passed in, so no test waits or needs a full disk. The swap
 * tests work on real files in a temporary folder and call apply_staged_update repeatedly with
 * later times; the plan and the state carry what was decided from one call to the next. A finished
 * swap opens a trial in the state, which a rollback turns into a bad version and a queued report.
 * The probation tests need no files, just a state and a time. Log texts are compared word for
 * word, so rewording a message means changing it here too.
 */
#include "update/apply.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "update/file_digest.h"
#include "update/probation.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::slurp;
using testing::TempDir;
using testing::put;

// Every test starts with an installed binary, a staged one with a matching record, and an empty
// state. A test that needs a bad record or a missing file changes this start itself.
class Swap : public ::testing::Test {
protected:
    void SetUp() override {
        // The mode set next is deliberately not 0755, so that the first test can tell whether the
        // kept copy gets its own mode or inherits this one.
        put(exe, "old binary");
        ::chmod(exe.c_str(), 0700);
        stage("new binary");
    }

    // The record is the digest in hex, a blank, the size and a line feed. It is computed from the
    // file as written, so it matches until a test overwrites one of the two.
    void stage(const std::string& bytes) {
        put(new_path(exe), bytes);
        const auto digest = sha256_file_hex(new_path(exe));
        put(new_record_path(exe), digest->sha256 + " " + std::to_string(digest->size) + "\n");
    }

    // own_version is what a swap records as the version to go back to. The copy function keeps its
    // default unless a test replaces it.
    SwapContext context(std::uint64_t now, Duties duties) const {
        return SwapContext{.state_dir = dir.path(),
                           .exe = exe,
                           .own_version = "1.2.54",
                           .now = now,
                           .duties = duties,
                           .idle_needed_s = 120};
    }

    // Callers keep the result in a variable because apply_staged_update changes it: it marks a
    // held-back plan and clears one it has dealt with.
    static std::optional<SwapPlan> plan_for(std::string version, std::uint64_t since) {
        SwapPlan plan;
        plan.since = since;
        plan.version = std::move(version);
        return plan;
    }

    LogCapture log;
    TempDir dir{"swap"};
    // Built from dir, so it must be declared after it.
    fs::path exe = dir / "telvoro-agent";
    UpdateState state;
};

TEST_F(Swap, WaitsForTwoIdleMinutesThenSwapsKeepingTheOldBinary) {
    auto plan = plan_for("1.2.55", 1000);
    // One second short of the 120 needed: the plan survives and is marked as held back.
    EXPECT_EQ(apply_staged_update(state, plan, context(1000, {.idle_for_s = 119})), std::nullopt);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->state, SwapPlan::State::HeldBack);

    // The clock moves by one second only, so the idle time comes from the duties and not from the
    // age of the plan.
    EXPECT_EQ(apply_staged_update(state, plan, context(1001, {.idle_for_s = 120})), "update to 1.2.55");
    EXPECT_FALSE(plan);
    EXPECT_EQ(slurp(exe), "new binary");
    EXPECT_EQ(slurp(prev_path(exe)), "old binary");
    struct stat info {};
    ASSERT_EQ(::stat(prev_path(exe).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);  // a rollback must restore a file that starts
    EXPECT_FALSE(fs::exists(new_record_path(exe)));
    ASSERT_TRUE(state.trial);
    EXPECT_EQ(state.trial->version, "1.2.55");
    EXPECT_EQ(state.trial->previous, "1.2.54");
    EXPECT_EQ(state.trial->installed_at, 1001u);
    // The trial must be on disk before the restart, since the process that starts next has only
    // the file to learn of it.
    EXPECT_EQ(load_update_state(dir.path()).trial, state.trial);
    EXPECT_TRUE(log.has("update: applying 1.2.55: the device is idle (idle for 120 s)"));
    EXPECT_TRUE(log.has("update: 1.2.54 -> 1.2.55, restarting"));
    EXPECT_EQ(log.count("held back while the device is in use"), 1u);
}

TEST_F(Swap, AfterADayTheQuietestMomentSeenIsTaken) {
    auto plan = plan_for("1.2.55", 0);
    // The smallest load seen, 1, is remembered in the plan across these calls and becomes the mark
    // to reach after a day.
    for (std::uint64_t load : {3u, 1u, 2u}) {
        EXPECT_EQ(apply_staged_update(state, plan, context(100, {.vipd_clients = load})), std::nullopt);
    }
    // A load of 2 is above the remembered 1, so this call still waits. The next one meets the mark
    // and swaps although the device is not idle.
    EXPECT_EQ(apply_staged_update(state, plan, context(86400, {.vipd_clients = 2})), std::nullopt);
    EXPECT_EQ(apply_staged_update(state, plan, context(86401, {.vipd_clients = 1})), "update to 1.2.55");
    EXPECT_TRUE(log.has("update: applying 1.2.55: no idle moment for 24 h - applied at the quietest moment seen "
                        "(1 Lumo-in client(s))"));
    // Four calls were held back, yet the message is logged once.
    EXPECT_EQ(log.count("update: 1.2.55 is verified and staged - held back while the device is in use"), 1u);
}

TEST_F(Swap, RefusesAStagedBinaryThatDoesNotMatchItsRecord) {
    struct Case {
        std::string record;
        std::string failure;
    };
    // The staged file is 10 bytes long. A record without a size is no record, the second has the
    // right size and a wrong digest, and the third is wrong in both but reported by its size.
    const Case cases[] = {
        {"abc", "the staged binary has no verification record"},
        {std::string(64, 'a') + " 10\n", "the staged binary changed since it was verified (sha256 mismatch)"},
        {std::string(64, 'a') + " 3\n", "the staged binary changed since it was verified (size 10 != 3)"},
    };
    for (const Case& c : cases) {
        // A refusal deletes the staged binary and its record, so each case has to write them
        // again. The state is reset as well, or the failures would add up over the cases.
        put(new_path(exe), "new binary");
        put(new_record_path(exe), c.record);
        auto plan = plan_for("1.2.55", 0);
        state = {};
        EXPECT_EQ(apply_staged_update(state, plan, context(500, {.idle_for_s = 500})), std::nullopt);
        EXPECT_TRUE(log.has("update: 1.2.55 not swapped in: " + c.failure)) << c.failure;
        EXPECT_EQ(state.failures, 1u);
        EXPECT_FALSE(state.trial);
        EXPECT_FALSE(fs::exists(new_path(exe)));
        EXPECT_FALSE(fs::exists(new_record_path(exe)));
        EXPECT_EQ(slurp(exe), "old binary");
    }
}

// Takes the place of the copy function. It leaves a partial file before it fails, so that the
// caller's cleanup has something to remove.
Status disk_full(int, const fs::path& to) {
    put(to, "half a bin");  // what a copy leaves when the disk fills up
    return std::unexpected(Error::from_errno(ENOSPC));
}

TEST_F(Swap, ACopyThatRunsOutOfSpaceLeavesTheBinaryAndSaysSo) {
    auto plan = plan_for("1.2.55", 0);
    SwapContext full = context(500, {.idle_for_s = 500});
    full.copy_binary = disk_full;
    EXPECT_EQ(apply_staged_update(state, plan, full), std::nullopt);
    // The plan is cleared on failure too; the next try needs a new one, as made further down.
    EXPECT_FALSE(plan);
    EXPECT_TRUE(log.has("update: 1.2.55 not swapped in: copy to .prev: no storage space"));
    EXPECT_EQ(slurp(exe), "old binary");
    // Neither the partial copy nor a .prev may remain, because a later rollback would take .prev
    // for a whole binary.
    EXPECT_FALSE(fs::exists(path_with_suffix(exe, ".prev.tmp")));
    EXPECT_FALSE(fs::exists(prev_path(exe)));
    EXPECT_FALSE(state.trial);
    EXPECT_EQ(state.failures, 1u);
    EXPECT_EQ(state.last_result, "failed: 1.2.55 not swapped in: copy to .prev: no storage space");
    EXPECT_EQ(load_update_state(dir.path()), state);
    // The staged binary stays for the next try, which swaps once there is room.
    plan = plan_for("1.2.55", 600);
    // Unlike a mismatch with the record, a failed copy says nothing against the staged file, so
    // this try succeeds without staging again.
    EXPECT_EQ(apply_staged_update(state, plan, context(600, {.idle_for_s = 600})), "update to 1.2.55");
    EXPECT_EQ(slurp(exe), "new binary");
    EXPECT_EQ(slurp(prev_path(exe)), "old binary");
}

TEST_F(Swap, TheInstallersRequestRestartsAtTheNextIdleMoment) {
    std::optional<SwapPlan> plan;
    // Without a plan and without a request, even a long idle time leads to no restart.
    EXPECT_EQ(apply_staged_update(state, plan, context(10, {.idle_for_s = 500})), std::nullopt);
    put(restart_request_path(dir.path()), "10\n");
    EXPECT_EQ(apply_staged_update(state, plan, context(11, {.agentic_sessions = 1})), std::nullopt);
    EXPECT_TRUE(log.has("update: a restart onto the installed binary is due - held back while the device is in use "
                        "(1 Vezoraz session(s))"));
    // The request is used up by the restart it causes; if it stayed, the next process would find
    // it and restart again. The binary is left alone although one is staged, since there is no
    // plan.
    EXPECT_EQ(apply_staged_update(state, plan, context(12, {.idle_for_s = 200})),
              "restart requested by the installer");
    EXPECT_FALSE(restart_request_pending(dir.path()));
    EXPECT_EQ(slurp(exe), "old binary");
}

TEST_F(Swap, RollbackRestoresThePreviousBinaryAndQueuesABadReport) {
    auto plan = plan_for("1.2.55", 0);
    // A real swap comes first, because the rollback needs both the .prev file and the trial it
    // leaves.
    ASSERT_TRUE(apply_staged_update(state, plan, context(100, {.idle_for_s = 500})));
    const std::string reason(1000, 'r');
    EXPECT_EQ(roll_back_update(state, reason, exe, 200, dir.path()), "rollback to 1.2.54");
    EXPECT_EQ(slurp(exe), "old binary");
    EXPECT_FALSE(state.trial);
    EXPECT_EQ(state.bad, std::vector<std::string>{"1.2.55"});
    EXPECT_EQ(state.bad_at.at("1.2.55"), 200u);
    ASSERT_EQ(state.pending.size(), 1u);
    EXPECT_EQ(state.pending[0].kind, "bad");
    // The reason of 1000 characters is cut to 400 in the report.
    EXPECT_EQ(state.pending[0].detail, std::string(400, 'r'));
    EXPECT_EQ(load_update_state(dir.path()), state);
    EXPECT_TRUE(log.has("update: 1.2.55 rolled back to 1.2.54: rrr"));
}

TEST_F(Swap, ABadVersionWithoutAPreviousBinaryIsStillMarked) {
    // The trial is set by hand, so no .prev file exists. The version must be marked as bad all the
    // same, but nothing is returned because no binary was put back to restart onto.
    state.trial = Trial{};
    state.trial->version = "1.2.55";
    state.trial->previous = "1.2.54";
    EXPECT_EQ(roll_back_update(state, "crashed 3 times before reaching active", exe, 5, dir.path()), std::nullopt);
    EXPECT_EQ(state.bad, std::vector<std::string>{"1.2.55"});
    EXPECT_TRUE(log.has("update: 1.2.55 is bad (crashed 3 times before reaching active) but cannot be rolled back: "
                        "no previous binary kept"));
    EXPECT_EQ(roll_back_update(state, "again", exe, 6, dir.path()), std::nullopt);  // no trial: nothing
    // Still the one report of the first call: that call closed the trial, so the second has
    // nothing to judge.
    EXPECT_EQ(state.pending.size(), 1u);
}

// Starts, crashes and offline time keep their defaults, so each trial begins unjudged.
Trial trial_of(std::string version, std::uint64_t installed_at) {
    Trial trial;
    trial.version = std::move(version);
    trial.previous = "1.2.54";
    trial.channel = "stable";
    trial.installed_at = installed_at;
    return trial;
}

TEST(Probation, CrashesAreCountedAtStart) {
    UpdateState state;
    state.trial = trial_of("1.2.55", 0);
    using Kind = ProbationVerdict::Kind;
    // The first start after the swap never counts as a crash.
    for (std::uint32_t start = 1; start <= 3; ++start) {
        // A start with the trial still open means that the run before it never got confirmed. The
        // counts are therefore one apart, and the fourth start brings the third crash. The time
        // stays at 10 s to keep the 10 minute limit out of it.
        EXPECT_EQ(judge_trial_at_start(state, "1.2.55", 10).kind, Kind::OnProbation);
        EXPECT_EQ(state.trial->starts, start);
        EXPECT_EQ(state.trial->crashes, start - 1);
    }
    const auto verdict = judge_trial_at_start(state, "1.2.55", 10);
    EXPECT_EQ(verdict.kind, Kind::Bad);
    EXPECT_EQ(verdict.reason, "crashed 3 times before reaching active");
}

TEST(Probation, AtStartOtherVersionsAreDroppedAndOldTrialsAreBad) {
    UpdateState state;
    state.trial = trial_of("1.2.55", 1000);
    // A trial of another version than the one running is dropped without a verdict.
    EXPECT_EQ(judge_trial_at_start(state, "1.2.54", 1000).kind, ProbationVerdict::Kind::Nothing);
    EXPECT_FALSE(state.trial);

    state.trial = trial_of("1.2.55", 1000);
    state.trial->offline_since = 1000;  // offline with the network down since the swap
    // The whole 1199 s were offline, so they go to paused_s and none count towards the limit.
    EXPECT_EQ(judge_trial_at_start(state, "1.2.55", 1000 + 1199).kind, ProbationVerdict::Kind::OnProbation);
    EXPECT_EQ(state.trial->paused_s, 1199u);
    // Of 1799 s since the swap 1199 are paused, which leaves exactly 600, the limit. The pause
    // ended at the start before, so the time since then counts.
    const auto verdict = judge_trial_at_start(state, "1.2.55", 1000 + 1199 + 600);
    EXPECT_EQ(verdict.reason, "not active within 10 min");
}

TEST(Probation, WhileRunningTheNetworkDownTimeIsNotCountedUpToADay) {
    UpdateState state;
    state.trial = trial_of("1.2.55", 0);
    bool changed = false;
    const ProbationView down{.active = false, .network_down = true, .text = "offline(network_down)"};
    EXPECT_EQ(judge_trial_running(state, down, 10, changed).kind, ProbationVerdict::Kind::OnProbation);
    EXPECT_TRUE(changed);
    EXPECT_EQ(state.trial->offline_since, 10u);
    // 86390 s offline are taken off, so only 10 s count. Nothing in the state is altered, and
    // `changed` must be set back to false from the call before.
    EXPECT_EQ(judge_trial_running(state, down, 86400, changed).kind, ProbationVerdict::Kind::OnProbation);
    EXPECT_FALSE(changed);
    // At most 86400 s can be taken off: 87010 less 86400 leaves 610, over the limit of 600.
    const auto late = judge_trial_running(state, down, 86400 + 610, changed);
    EXPECT_EQ(late.kind, ProbationVerdict::Kind::Bad);
    EXPECT_EQ(late.reason, "not active within 10 min (was offline(network_down))");

    state.trial = trial_of("1.2.55", 0);
    const ProbationView registering{.active = false, .network_down = false, .text = "registering(retry)"};
    // With the network up nothing is taken off, so the limit falls exactly at 600 s.
    EXPECT_EQ(judge_trial_running(state, registering, 599, changed).kind, ProbationVerdict::Kind::OnProbation);
    EXPECT_EQ(judge_trial_running(state, registering, 600, changed).reason,
              "not active within 10 min (was registering(retry))");
    const ProbationView active{.active = true, .network_down = false, .text = "active"};
    // Being active is decided ahead of the time limit, so a trial that gets there at 700 s is
    // still confirmed.
    EXPECT_EQ(judge_trial_running(state, active, 700, changed).kind, ProbationVerdict::Kind::Confirmed);
}

}  // namespace
}  // namespace telvoro
