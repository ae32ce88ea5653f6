// The run loop's main cycle and the handling of connection events.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "app/run_agent.h"
#include "base/stop_flag.h"
#include "base/text.h"
#include "core/fingerprint.h"
#include "core/identity_check.h"
#include "core/journal.h"
#include "core/log.h"
#include "core/status_file.h"

namespace telvoro {

namespace {

// Negative times become 0, because a plain cast would turn -5 into a number near 2^64 and every
// age computed from it would be nonsense.
std::uint64_t unsigned_time(std::int64_t now) { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }

// One message from the bridge; presence notes are only gathered here.
void handle_loop_message(AgentLoopState& loop, LoopMessage message, bool& update_wanted) {
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            // Read for each message rather than once per batch, so an event taken late in a long
            // drain still carries its own time.
            const std::int64_t now = loop.clock.now_unix();
            if constexpr (std::is_same_v<M, StampedEvent>) {
                apply_connection_event(loop, m.event, now, m.stamp);
            } else if constexpr (std::is_same_v<M, SessionChanged>) {
                // A repeated notice of the same key does nothing; only a real change rewrites the
                // status, which otherwise waits for a transition or its period.
                if (m.session_key != loop.session) {
                    loop.session = std::move(m.session_key);
                    write_loop_status(loop, true, now);
                }
            } else if constexpr (std::is_same_v<M, BridgeTick>) {
                mark_loop_tick(loop.loops, "bridge", unsigned_time(now));
            } else {
                // Only the wish is noted here. receive_messages stores it once after the drain, so
                // a burst of presence notes asks for a single check.
                if (m.kind != 0) update_wanted = true;
            }
        },
        message);
}

// How often a wait looks at the stop flag when the flag's descriptor could
// not be made; otherwise a stop wakes the wait itself.
constexpr std::chrono::milliseconds kStopLookEvery{100};

// Sleeps until `deadline` or a stop.
void sleep_unless_stopped(std::chrono::steady_clock::time_point deadline) {
    const int stop_fd = stop_wake_fd();
    // poll can return early, for example on a signal, so the stop flag and the clock are looked at
    // again before each wait. The steady clock keeps a changed wall clock from stretching the
    // sleep.
    for (auto now = std::chrono::steady_clock::now(); !stop_requested() && now < deadline;
         now = std::chrono::steady_clock::now()) {
        // Rounded up: with 0.4 ms left, rounding down would pass a timeout of 0 and spin until the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (stop_fd < 0) left = std::min(left, kStopLookEvery);
        // poll skips a negative descriptor, so without a wake descriptor the call is a plain sleep
        // of at most kStopLookEvery.
        pollfd fd{stop_fd, POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

// Waits for the bridge (or sleeps without one) until the cycle's wait is over
// or a stop is asked for, then takes every message already waiting.
void receive_messages(AgentLoopState& loop) {
    const auto deadline = std::chrono::steady_clock::now() + loop.settings.cycle_wait;
    if (!loop.bridge_messages) return sleep_unless_stopped(deadline);
    const int stop_fd = stop_wake_fd();
    const auto wait_end = [&] {
        // With a wake descriptor a single wait may run to the deadline. Without one it is cut into
        // slices of 100 ms, so a cycle wait of 1000 ms looks at the stop flag about ten times.
        return stop_fd >= 0 ? deadline : std::min(deadline, std::chrono::steady_clock::now() + kStopLookEvery);
    };
    auto first = loop.bridge_messages->receive_until(wait_end(), stop_fd);
    // Empty here may only mean that a slice ran out, so the wait goes on until the deadline or a
    // stop. Closed leaves the loop at once and is handled below.
    while (!first && first.error() == RecvError::Empty && !stop_requested() &&
           std::chrono::steady_clock::now() < deadline) {
        first = loop.bridge_messages->receive_until(wait_end(), stop_fd);
    }
    if (!first) {
        if (first.error() == RecvError::Closed) {
            log_error("bridge thread ended unexpectedly");
            // With the receiver gone, later cycles take the sleeping path above, the error is
            // logged once, and retry_when_due takes over the offline retries it had left to the
            // bridge.
            loop.bridge_messages.reset();
        }
        return;
    }
    bool update_wanted = false;
    handle_loop_message(loop, std::move(*first), update_wanted);
    // Draining without waiting lets the rest of the cycle see the state after all queued events. A
    // channel found closed here just ends the drain; the next cycle's first receive reports it.
    while (loop.bridge_messages) {
        auto next = loop.bridge_messages->try_receive();
        if (!next) break;
        handle_loop_message(loop, std::move(*next), update_wanted);
    }
    // The self-update binding takes this flag with an exchange in its each_cycle, which runs later
    // in the same pass.
    if (update_wanted) loop.update_check_wanted->store(true);
}

// Gathers the numbers for live.json's writer and for the self-update, which counts the agent as
// idle only while the client and session counts are all zero. When the daemon's state can't be
// read, its fields keep their defaults.
LiveCounts live_counts(const AgentLoopState& loop) {
    LiveCounts counts;
    if (const auto vipd = loop.neighbours.vipd->read_vipd_supervisor_state()) {
        counts.vipd_clients = vipd->clients;
        // Checked before the cast, since a negative pid would wrap to a large positive one.
        if (vipd->pid && *vipd->pid > 0) counts.vipd_pid = static_cast<std::uint32_t>(*vipd->pid);
    }
    const AgenticCounts agentic = loop.neighbours.automation->agentic_counts(loop.context);
    counts.agentic_sessions = saturating_add(agentic.started_runs, agentic.attached_callers);
    counts.ssh_sessions = 0;
    counts.pending = loop.neighbours.self_update->pending_text();
    return counts;
}

// The once-a-minute re-check of identity and configuration.
void re_evaluate(AgentLoopState& loop, std::int64_t now) {
    const IdentityCheck check = check_identity_and_config(loop.layout);
    // Compares with the last known problem, so a lasting one is logged when it appears or changes
    // and not at each re-check.
    if (check.message != loop.problem) {
        if (check.message) {
            log_warn(*check.message);
        } else if (loop.problem) {
            log_info("identity and config are valid again");
        }
        loop.problem = check.message;
    }
    loop.device_id = check.device_id;
    if (loop.whoami && loop.whoami->device_id) set_whoami_device_id(*loop.whoami->device_id, loop.device_id);
    // Comes after the problem and device id are stored, because a transition writes the status
    // file and the log line from those fields.
    apply_connection_event(loop, ConnectionEvent::evaluated(check), now);
    // Repeated at each re-check, not only at a transition, so the daemon's duty is asserted again
    // while the connection state stays the same.
    loop.neighbours.vipd->launch_or_adopt_vipd(duties_for(loop.connection.state).vipd);
    mark_loop_tick(loop.loops, "evaluate", unsigned_time(now));
    loop.last_check = now;
}

// The loop's own retries; with a bridge, offline waits are the bridge's.
void retry_when_due(AgentLoopState& loop, std::int64_t now) {
    const auto delay = retry_delay_for(loop.connection);
    if (!delay) return;
    if (loop.bridge_messages && loop.connection.state == ConnectionStateKind::Offline) return;
    // Counted from the moment the state was entered: with since = 1000 and a delay of 30, the
    // retry event is first applied at 1030.
    if (now < loop.connection.since + static_cast<std::int64_t>(*delay)) return;
    apply_connection_event(loop, ConnectionEvent::retry_due(), now);
}

// Joins the names for the log: a and b give ["a", "b"], and an empty list gives []. Quotes inside
// a name are not escaped.
std::string quoted_names(const std::vector<std::string>& names) {
    std::string list = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) list += ", ";
        list += fmt::format("\"{}\"", names[i]);
    }
    return list + "]";
}

// Pings the service manager's watchdog only while every loop ticks.
void feed_watchdog(AgentLoopState& loop, std::int64_t now) {
    if (!loop.ping_period) return;
    const std::int64_t period = loop.ping_period->count();
    // A clock that went back must not silence the ping until it catches up.
    if (loop.last_ping && now >= *loop.last_ping && now - *loop.last_ping < period) return;

    const auto stalled = stalled_loops(loop.loops, unsigned_time(now));
    if (stalled.empty()) {
        loop.notifier.watchdog_ping();
        // The withheld mark is written only when it flips, so healthy pings do not touch the state
        // folder.
        if (loop.ping_withheld) {
            set_watchdog_withheld(loop.layout.state_dir, false, unsigned_time(now));
            loop.ping_withheld = false;
        }
    } else if (!loop.ping_withheld) {
        log_error("loop(s) {} stopped ticking; withholding the watchdog ping so the service restarts",
                  quoted_names(stalled));
        set_watchdog_withheld(loop.layout.state_dir, true, unsigned_time(now));
        loop.ping_withheld = true;
    }
    // Set after a withholding too, so a stall is looked at once per period instead of once per
    // cycle.
    loop.last_ping = now;
}

std::chrono::system_clock::time_point wall_now(const AgentLoopState& loop) {
    return loop.settings.wall_clock ? loop.settings.wall_clock() : std::chrono::system_clock::now();
}

}  // namespace

// Collects the status from the loop's current fields, so callers must update those first. The
// supervisor session stays unset when the daemon's state can't be read.
void write_loop_status(AgentLoopState& loop, bool running, std::int64_t now) {
    StatusInputs in = status_inputs_for(loop.connection);
    in.session = loop.session;
    if (const auto vipd = loop.neighbours.vipd->read_vipd_supervisor_state()) in.supervisor_session = vipd->session;
    in.detail = loop.problem;
    in.device_id = loop.device_id;
    in.layout = loop.layout.kind;
    in.virtualip_dir = loop.layout.virtualip_dir;
    in.home = loop.layout.home;
    in.container = is_in_container();
    in.pid = loop.pid;
    write_agent_status(loop.layout.state_dir, in, running, now, loop.last_status_write);
}

void publish_state_to_bridge(AgentLoopState& loop, std::optional<std::uint64_t> stamp) {
    if (!loop.bridge_view) return;
    const ConnectionState& state = loop.connection;
    loop.bridge_view->update([&](ConnectionView& view) {
        view.retry_after = state.retry_hint;
        view.kind = state.state;
        view.reason = state.reason;
        // The stamp only moves forward: a view at 7 stays at 7 when an event stamped 5 is applied.
        // Events without a stamp leave it alone.
        if (stamp) view.stamp = std::max(view.stamp, *stamp);
    });
}

void log_state_transition(AgentLoopState& loop, const LastTransition& transition, std::int64_t now) {
    if (auto line = loop.transitions.line_for(transition, loop.connection, loop.problem, now)) log_info(*line);

    loop.notifier.status(transition.to);
    const ConnectionState& state = loop.connection;
    const bool network_gone = state.state == ConnectionStateKind::Offline &&
                              (state.reason == ConnectionReason::NetworkDown ||
                               state.reason == ConnectionReason::ConnectionLost);
    // Sent before the duties are applied, and only to a supervisor that is already running.
    if (network_gone && loop.neighbours.vipd->supervisor_running()) loop.neighbours.vipd->send_network_event();
    const ConnectionDuties duties = duties_for(state.state);
    loop.neighbours.vipd->launch_or_adopt_vipd(duties.vipd);
    // The duty "keep" leaves the host as it is; any other value is passed on.
    if (loop.host && duties.host != "keep") loop.host->set_host_duty(duties.host);
    write_loop_status(loop, true, now);
}

// Publishes even when the event changed nothing, so the bridge still sees its stamp come back and
// knows the event was handled. When there was a transition, its side effects run first.
void apply_connection_event(AgentLoopState& loop, const ConnectionEvent& event, std::int64_t now,
                            std::optional<std::uint64_t> stamp) {
    if (auto transition = advance_connection_state(loop.connection, event, now)) {
        log_state_transition(loop, *transition, now);
    }
    publish_state_to_bridge(loop, stamp);
}

// Each pass waits for messages, then does the periodic work with one shared time. Steps that apply
// events come after the message drain, and the watchdog is fed last, once the other steps have
// returned.
std::optional<std::string> run_main_cycle(AgentLoopState& loop) {
    for (;;) {
        if (stop_requested()) return std::nullopt;
        receive_messages(loop);

        const std::int64_t now = loop.clock.now_unix();
        const LiveCounts counts = live_counts(loop);
        write_live_file(loop.layout.state_dir, loop.live, counts, unsigned_time(now), loop.clock.now());

        // A restart reason leaves the loop at once, skipping the rest of this pass; stop_agent
        // then does the orderly shutdown.
        if (auto restart = loop.neighbours.self_update->each_cycle(loop.connection, now, counts)) return restart;

        if (heartbeat_due(loop.heartbeat, loop.device_id.has_value(), unsigned_time(now))) {
            write_heartbeat(loop.layout.state_dir, loop.heartbeat, wall_now(loop));
        }
        if (now - loop.last_check >= loop.settings.evaluate_every_s) re_evaluate(loop, now);

        // The events were made for the state at the time of the call; they are applied in order,
        // and each may move the state on for the next.
        for (const ConnectionEvent& event : loop.neighbours.monitor->tick(loop.connection.state, now)) {
            apply_connection_event(loop, event, now);
        }
        retry_when_due(loop, now);
        // Any status write passes last_status_write along, and the age is measured from it: with
        // the default of 300, a write at 1000 makes the next periodic one due at 1300.
        if (now - loop.last_status_write >= loop.settings.status_every_s) write_loop_status(loop, true, now);
        feed_watchdog(loop, now);
    }
}

}  // namespace telvoro
