// The runner: which targets should have a tunnel, connecting and stopping
// them, and how long a failed one rests.

#include <algorithm>
#include <limits>
#include <vector>

#include "core/log.h"
#include "devicelumo/audit_log.h"
#include "devicelumo/service_state.h"

namespace telvoro::devicelumo {

namespace {

// Times in this file are seconds. Rests after failures start at this value and double up to
// kMaxDelay; apply_tunnel_end also takes it as the shortest rest for an unavailable target.
constexpr std::uint64_t kBaseDelay = 30;
constexpr std::uint64_t kMaxDelay = 1800;
constexpr std::uint64_t kSetAsideSeconds = 3600;
// Applies only when the connector can hold a single tunnel and a switch therefore interrupts the
// running one.
constexpr std::uint64_t kBetterTargetAfter = 1800;
// Least gap between the last poll attempt and an early one, so that several tunnels failing in a
// row cannot cause a burst of polls.
constexpr std::uint64_t kEarliestRepoll = 10;
// As long as one connect may wait for its target.
constexpr auto kFallThroughBudget = std::chrono::seconds(90);

RetryState retry_state_of(const LumoServiceState& state, const std::string& id) {
    auto it = state.retry_states.find(id);
    return it == state.retry_states.end() ? RetryState{RetryIdle{}} : it->second;
}

// Backoff with one more consecutive failure.
void back_off(LumoServiceState& state, const std::string& id, std::uint64_t now) {
    // An id without an entry becomes idle through operator[], and an idle or up target starts at
    // attempt 1, so a tunnel that had been up rests 30 s first. At its maximum the counter stays
    // put, since wrapping to 0 would restart the short delays.
    std::uint32_t attempt = 1;
    if (const auto* b = std::get_if<RetryBackoff>(&state.retry_states[id])) {
        attempt = b->attempt == std::numeric_limits<std::uint32_t>::max() ? b->attempt : b->attempt + 1;
    }
    state.retry_states[id] = RetryBackoff{attempt, now + target_retry_delay(attempt)};
}

// Moves the next poll forward, never back. With the last attempt at 1000 and now at 1004, a poll
// due at 1300 moves to 1010, while one due at 1005 stays.
void ask_early_poll(LumoServiceState& state, std::uint64_t now) {
    state.next_poll_at = std::min(state.next_poll_at, std::max(state.last_poll_attempt_at + kEarliestRepoll, now));
}

void notice_ended_tunnels(LumoServiceState& state, std::uint64_t now) {
    // Works on a copy because the loop erases from the set it walks.
    const auto connected = state.connected_targets;
    for (const auto& id : connected) {
        if (state.connector->check_tunnel(id)) continue;
        TargetFailure failure = state.connector->ended_status(id).value_or(
            TargetFailure{"ended", "the tunnel ended", std::nullopt, CloseClass::Retry});
        log_warn("devicelumo: {}: the tunnel ended ({}: {})", id, failure.code, failure.message);
        state.connected_targets.erase(id);
        // The backoff must exist before apply_tunnel_end runs, since an Unavailable close only
        // lengthens a RetryBackoff that is already there. The failure is moved into target_states
        // last, after both have used it.
        back_off(state, id, now);
        apply_tunnel_end(state, id, failure, now);
        state.target_states[id] = TargetState{std::move(failure), "reconnecting", now};
    }
}

// The retry state with the target's set-aside time laid over it.
RetryState availability_of(const LumoServiceState& state, const std::string& id) {
    // The result is a computed view and is not stored. A target that is up stays up even when set
    // aside; otherwise the set-aside time replaces the retry time.
    RetryState rs = retry_state_of(state, id);
    auto aside = state.set_aside.find(id);
    if (aside == state.set_aside.end() || std::holds_alternative<RetryUp>(rs)) return rs;
    const std::uint32_t attempt = std::holds_alternative<RetryBackoff>(rs) ? std::get<RetryBackoff>(rs).attempt : 1;
    return RetryBackoff{attempt, aside->second};
}

// The pointers lead into state.config->targets, so they hold only until the config is replaced. A
// target still resting is in neither list.
struct Candidates {
    std::vector<const LumoTarget*> up;         // by position
    std::vector<const LumoTarget*> available;  // by position
    std::map<std::string, std::uint64_t> up_since;
};

Candidates sort_candidates(const LumoServiceState& state, std::uint64_t now) {
    std::vector<const LumoTarget*> targets;
    for (const auto& t : state.config->targets) targets.push_back(&t);
    // The sort is stable: targets with equal positions keep their order in the config.
    std::ranges::stable_sort(targets, {}, &LumoTarget::position);
    Candidates out;
    for (const LumoTarget* t : targets) {
        const RetryState rs = availability_of(state, t->device_id);
        if (const auto* up = std::get_if<RetryUp>(&rs)) {
            out.up.push_back(t);
            out.up_since[t->device_id] = up->since;
        } else if (const auto* b = std::get_if<RetryBackoff>(&rs); b == nullptr || b->retry_at <= now) {
            // Idle targets come here, and rested ones from the very second retry_at is reached.
            out.available.push_back(t);
        }
    }
    return out;
}

std::vector<const LumoTarget*> choose_wanted(const LumoServiceState& state, std::uint64_t now, std::uint32_t capacity) {
    const Candidates c = sort_candidates(state, now);
    std::vector<const LumoTarget*> wanted;
    if (state.config->multi_mode) {
        // Running tunnels take the capacity first, so a newly available target does not push one
        // out. With capacity 2, targets 3 and 4 up and target 1 available, the result is 3 and 4.
        // The sort below only sets the connect order.
        for (const LumoTarget* t : c.up) {
            if (wanted.size() < capacity) wanted.push_back(t);
        }
        for (const LumoTarget* t : c.available) {
            if (wanted.size() < capacity) wanted.push_back(t);
        }
        std::ranges::stable_sort(wanted, {}, &LumoTarget::position);
        return wanted;
    }
    // Without multi mode a single target is tried at a time. If it fails, it goes into backoff,
    // and the next pass from tick_runner finds the following one at the front.
    if (c.up.empty()) {
        if (!c.available.empty()) wanted.push_back(c.available.front());
        return wanted;
    }
    const LumoTarget* current = c.up.front();
    const LumoTarget* better = nullptr;
    // Strictly smaller: a target with the same position is no reason to leave the running one.
    if (!c.available.empty() && c.available.front()->position < current->position) better = c.available.front();
    if (better == nullptr) return {current};
    // While both are wanted, step_targets keeps the current tunnel and connects the better one. On
    // a later pass the better one is first in `up`, the other is no longer wanted and is stopped.
    // If the connect fails, the current tunnel has not been touched.
    if (capacity >= 2) return {better, current};  // the better one comes up before the current one goes
    // Here a switch means a gap, so the current target keeps its place for 1800 s: up since 1000,
    // it stays at 2799 and gives way at 2800. The `now >= since` test keeps the unsigned
    // subtraction from wrapping when the clock was set back.
    const std::uint64_t since = c.up_since.at(current->device_id);
    return {now >= since && now - since >= kBetterTargetAfter ? better : current};
}

// Connects one wanted target; true when the connect failed.
bool connect_one(LumoServiceState& state, const LumoTarget& target, std::uint64_t now) {
    const std::string name = clean_text(target_display_name(target));
    log_info("devicelumo: connecting to {} ({}, {}, routing {})", name, clean_text(target.role),
             describe_reach(target.reach), routing_word(target.routing));
    auto result = state.connector->connect_target(target, *state.config);
    const std::string& id = target.device_id;
    if (!result) {
        TargetFailure failure = std::move(result.error());
        log_warn("devicelumo: {} not connected: {} ({})", name, failure.message, failure.code);
        // Same order as in notice_ended_tunnels: backoff first, then what the close class adds to
        // it.
        back_off(state, id, now);
        apply_tunnel_end(state, id, failure, now);
        state.target_states[id] = TargetState{std::move(failure), "failed", now};
        return true;
    }
    log_info("devicelumo: {} up ({} -> {}{})", name, result->local_varnet, result->target_address,
             result->direct ? ", direct" : "");
    state.connected_targets.insert(id);
    // Replaces the backoff and with it the failure count; `since` is what choose_wanted measures
    // the 1800 s from.
    state.retry_states[id] = RetryUp{now};
    state.target_states[id] = TargetState{std::nullopt, "connected", now};
    return false;
}

}  // namespace

// Attempt 1 gives 30 s, 2 gives 60, 6 gives 960, and 7 would give 1920 and is cut to 1800. Attempt
// 0 counts as 1. The cap on the exponent keeps the shift within 64 bits for large counts.
std::uint64_t target_retry_delay(std::uint32_t attempt) {
    const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
    return std::min(kBaseDelay << exponent, kMaxDelay);
}

// A stopped target becomes idle, not resting, so it may be chosen again at once unless it is set
// aside. Works without a connector too, and keeps last_end for the status.
void stop_target(LumoServiceState& state, const std::string& device_id) {
    if (state.connector) state.connector->drop_target(device_id);
    state.connected_targets.erase(device_id);
    state.retry_states[device_id] = RetryIdle{};
    if (auto it = state.target_states.find(device_id); it != state.target_states.end()) it->second.mode = "standby";
}

void stop_all_targets(LumoServiceState& state) {
    // A copy, because stop_target erases from the set and takes the id by reference.
    const auto connected = state.connected_targets;
    for (const auto& id : connected) stop_target(state, id);
}

void apply_tunnel_end(LumoServiceState& state, const std::string& device_id, const TargetFailure& failure,
                      std::uint64_t now) {
    switch (failure.close_class) {
        case CloseClass::Retry:
            return;
        case CloseClass::Unavailable:
            if (auto* b = std::get_if<RetryBackoff>(&state.retry_states[device_id])) {
                // The bridge may ask for a longer rest, but not for one beyond a day.
                const std::uint64_t wait = std::clamp<std::uint64_t>(failure.retry_after.value_or(0), kBaseDelay,
                                                                     kMaxRetryAfter);
                // Only ever lengthens the rest. At attempt 3 the backoff is 120 s: a request for
                // 600 s wins, while no request counts as 30 s and leaves the 120.
                b->retry_at = std::max(b->retry_at, now + wait);
            }
            return;
        case CloseClass::Recheck:
        case CloseClass::TargetGone:
            // Affects this one target. The entry outranks its backoff in availability_of until
            // step_targets removes it.
            state.set_aside[device_id] = now + kSetAsideSeconds;
            break;
        case CloseClass::Paused:
            // A pause holds for all targets: step_targets stops every tunnel until it is over. The
            // requested time is kept between 60 and 3600 s, and without one it is 300 s.
            state.paused_until =
                now + (failure.retry_after ? std::clamp<std::uint64_t>(*failure.retry_after, 60, 3600) : 300);
            break;
    }
    // Reached by the classes that break out of the switch; Retry and Unavailable have returned and
    // leave the poll time alone.
    ask_early_poll(state, now);
}

bool step_targets(LumoServiceState& state, std::uint64_t now) {
    if (!state.config) return false;
    if (state.config->status != ConfigStatus::active || state.config->targets.empty() || now < state.paused_until) {
        stop_all_targets(state);
        return false;
    }
    if (!state.connector) {
        // The connector is built on first need. drop_identity resets it, so that a new enrolment
        // gets one made from the new identity.
        if (!state.identity || !state.device_key || !state.connector_factory) return false;
        state.connector = state.connector_factory(*state.identity, *state.device_key);
        if (!state.connector) return false;
    }
    notice_ended_tunnels(state, now);
    // Checked a second time because a tunnel noticed as ended just above may have set
    // paused_until.
    if (now < state.paused_until) {
        stop_all_targets(state);
        return false;
    }
    // Must run before choosing, as availability_of applies any entry it finds. An emptied map also
    // lets poll_config return to its normal interval.
    std::erase_if(state.set_aside, [now](const auto& entry) { return entry.second <= now; });

    const std::uint32_t capacity = std::max<std::uint32_t>(state.connector->max_targets(state.config->multi_mode), 1);
    const auto wanted = choose_wanted(state, now, capacity);
    const auto is_wanted = [&](const std::string& id) {
        return std::ranges::any_of(wanted, [&](const LumoTarget* t) { return t->device_id == id; });
    };
    // Stopping comes before connecting, so that with capacity 1 the old tunnel has made room when
    // the new one starts.
    const auto connected = state.connected_targets;
    for (const auto& id : connected) {
        if (is_wanted(id)) continue;
        log_info("devicelumo: {}: stopped (a better target is due)", id);
        stop_target(state, id);
    }
    bool failed = false;
    for (const LumoTarget* target : wanted) {
        if (state.connected_targets.contains(target->device_id)) continue;
        if (connect_one(state, *target, now)) failed = true;
    }
    return failed;
}

void tick_runner(LumoServiceState& state, std::uint64_t now) {
    // Each failed pass puts at least one target into backoff, so this many passes reach them all:
    // with 3 targets failing one by one, the fourth pass finds nothing left to try.
    const std::size_t rounds = state.config ? state.config->targets.size() + 1 : 1;
    // `now` stays the same for the whole tick, so the time spent on connects needs a clock of its
    // own.
    const MonoTime began = state.monotonic();
    for (std::size_t i = 0; i < rounds; ++i) {
        if (!step_targets(state, now)) break;
        // Failed targets rest in backoff, so the next tick goes on with the
        // next one; the loop between them polls, writes the status and sees a
        // stop, however many targets keep their connects waiting.
        if (state.monotonic() - began >= kFallThroughBudget) break;
    }
    if (!state.connector) return;
    state.connector->refresh_routes();
    const auto reports = state.connector->take_inbound_reports();
    if (!reports.empty()) append_audit_records(state, reports, now);
}

}  // namespace telvoro::devicelumo
