/*
 * Decides whether a freshly installed version may stay, by updating the Trial inside the caller's
 * UpdateState and returning a verdict. The start check counts starts and crashes, the running
 * check follows the connection, and both measure age as time since installation less the time
 * spent offline. Acting on a verdict is left to the caller.
 */
#include "update/probation.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvoro {

namespace {

// Gives 0 when the clock has been set back, where plain unsigned subtraction would wrap to a huge
// age.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void end_pause(Trial& trial, std::uint64_t now) {
    if (!trial.offline_since) return;
    trial.paused_s = std::min(trial.paused_s + since(now, *trial.offline_since), kMaxPausedSeconds);
    trial.offline_since.reset();
}

// Installed at 1000, now 1900, credit 400: the age is 900 - 400 = 500, still under the 600
// allowed.
std::uint64_t age_of(const Trial& trial, std::uint64_t now, std::uint64_t credit) {
    return since(since(now, trial.installed_at), std::min(credit, kMaxPausedSeconds));
}

}  // namespace

ProbationVerdict judge_trial_at_start(UpdateState& state, std::string_view own_version, std::uint64_t now) {
    using Kind = ProbationVerdict::Kind;
    if (!state.trial) return {};
    if (state.trial->version != own_version) {
        state.trial.reset();
        return {};
    }
    Trial& trial = *state.trial;
    // Closes a pause left open by the previous run, so the time the process was down counts as
    // offline too and is in paused_s for the age below.
    end_pause(trial, now);
    // Still running: the start before this one never reached the active state.
    if (trial.running) ++trial.crashes;
    ++trial.starts;
    trial.running = true;
    if (trial.crashes >= kCrashesBeforeRollback) {
        return {Kind::Bad, fmt::format("crashed {} times before reaching active", trial.crashes)};
    }
    if (age_of(trial, now, trial.paused_s) >= kProbationSeconds) return {Kind::Bad, "not active within 10 min"};
    return {Kind::OnProbation, {}};
}

ProbationVerdict judge_trial_running(UpdateState& state, const ProbationView& view, std::uint64_t now,
                                     bool& changed) {
    using Kind = ProbationVerdict::Kind;
    changed = false;
    if (!state.trial) return {};
    Trial& trial = *state.trial;
    // The copy shows whether the pause fields moved. During a pause only its first cycle changes
    // the trial; the growing credit is worked out below without being stored.
    const Trial before = trial;
    if (view.network_down) {
        if (!trial.offline_since) trial.offline_since = now;
    } else {
        end_pause(trial, now);
    }
    changed = trial != before;
    // Comes before the age test, so a connection that becomes active late still confirms the
    // update.
    if (view.active) return {Kind::Confirmed, {}};
    std::uint64_t credit = trial.paused_s;
    if (trial.offline_since) credit += since(now, *trial.offline_since);
    if (age_of(trial, now, credit) >= kProbationSeconds) {
        return {Kind::Bad, fmt::format("not active within 10 min (was {})", view.text)};
    }
    return {Kind::OnProbation, {}};
}

}  // namespace telvoro
