// Watching the running daemon: its output, its status file, its end; and the
// restarts, refreshes, stops and the hand-over.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "core/log.h"
#include "platform/spawn.h"
#include "vip/vipd_process.h"
#include "vip/vipd_supervisor_impl.h"

namespace telvoro::vipd_detail {

namespace {

constexpr std::size_t kStatusFileCap = 64 * 1024;
constexpr milliseconds kStopPoll{20};
// Not part of VipdTimings, so shortening the timings does not shorten this wait.
constexpr milliseconds kReapAfterKill{5'000};

VipdEnd end_from_wait_status(int status) {
    if (WIFSIGNALED(status)) return VipdEnd{WTERMSIG(status), -1};
    return VipdEnd{std::nullopt, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

BridgeRefusal transient(TransientCause cause) { return {BridgeRefusal::Transient{cause, std::nullopt}}; }
VipdRefusalNotice bridge_unreachable() { return {transient(TransientCause::ConnectionLost), true}; }

}  // namespace

// The callback is copied under the lock and called outside it, so a slow callback does not hold up
// other users of the shared state. The watch is updated before the callback sees the line.
void Supervisor::take_lines(RunningVipd& running) {
    VipdLineCallback callback;
    {
        std::lock_guard lock(shared_->mutex);
        callback = shared_->line_callback;
    }
    for (;;) {
        auto line = running.lines.try_receive();
        if (!line) return;
        apply_vipd_output_line(running.watch, *line, now());
        if (callback) callback(*line);
    }
}

// Returns true only for a hung daemon. A file that is missing, unreadable or written under another
// pid returns false and leaves the watch unchanged, so what an earlier daemon left behind is not
// taken for this one's state.
bool Supervisor::read_status(RunningVipd& running, MonoTime at) {
    running.last_status_read = at;
    auto text = read_kept_file(config_.paths.status, kStatusFileCap);
    if (!text) return false;
    const auto status = parse_vipd_status_file(*text);
    if (!status || !status->pid || *status->pid != static_cast<std::uint32_t>(running.pid)) return false;
    VipdWatch& watch = running.watch;
    watch.status_file_seen = true;
    const std::int64_t updated = static_cast<std::int64_t>(std::min<std::uint64_t>(status->updated, INT64_MAX / 2));
    // The age is in seconds and the limit in milliseconds: with the default of 180000, an age of
    // 180 s still passes and 181 s counts as hung.
    const bool hung = (unix_now() - updated) * 1000 > t_.hung_after.count();
    if (status->state == "connected") {
        watch.connected = true;
        watch.ever_connected = true;
        watch.not_connected_since.reset();
    } else {
        watch.connected = false;
        // Set only on the first unconnected read, so the limit in check_running() counts from the
        // start of the outage and not from the latest read.
        if (!watch.not_connected_since) watch.not_connected_since = at;
    }
    return hung;
}

// A daemon this process started is reaped here; so is an adopted one that is
// still our child after the agent executed itself anew. Any other adopted
// daemon is gone once no signal reaches it, and its status file may tell its code.
std::optional<VipdEnd> Supervisor::has_ended(RunningVipd& running) {
    // A value inside the result is the wait status, an empty one means still running, and an error
    // leads on to the checks below. A child can be reaped only once, so callers must keep the
    // first answer that says it ended.
    const auto reaped = platform::reap_if_ended(running.pid);
    if (reaped && *reaped) return end_from_wait_status(**reaped);
    if (reaped) return std::nullopt;
    if (running.our_child && reaped.error().sys_errno != ECHILD)
        return std::nullopt;  // a failure to ask counts as running
    if (vipd_process_alive(running.pid)) return std::nullopt;
    VipdEnd end;
    // The exit code counts only if the file names this pid; otherwise it stays -1, which on_end()
    // treats as a crash unless the output showed a refusal.
    if (auto text = read_kept_file(config_.paths.status, kStatusFileCap)) {
        if (auto parsed = parse_vipd_status_file(*text);
            parsed && parsed->pid == static_cast<std::uint32_t>(running.pid) && parsed->exit_code) {
            end.code = *parsed->exit_code;
        }
    }
    return end;
}

void Supervisor::check_running() {
    // This refers into running_, which refresh(), on_end() and restart_now() empty, so nothing may
    // use it after one of them.
    RunningVipd& r = *running_;
    take_lines(r);
    const MonoTime at = now();
    if (at - r.started >= t_.up_after) r.up = true;

    const bool settled = settle_deadline_ && at >= *settle_deadline_;
    const bool self_check = at >= next_self_check_;
    if (settled) settle_deadline_.reset();
    if (self_check) next_self_check_ = at + t_.self_check;
    if (settled || self_check) {
        // Only a network change is acted on here; a daemon that is merely unconnected is left to a
        // Wake or to the limit below. The settle deadline is used up even if attached clients
        // prevent the refresh, and the self-check then catches it later.
        if (refresh_test(r, t_.wake_min_age, at) == "network_changed") {
            refresh("network_changed", settled ? "after a network change" : "by the 15-min self-check");
            return;
        }
    }

    bool hung = false;
    if (at - r.last_status_read >= t_.status_interval) {
        hung = read_status(r, at);
    }
    // Asked before acting on a stopped stamp, because a daemon that has ended stops stamping too,
    // and its exit code gives the better cause.
    if (auto end = has_ended(r)) {
        on_end(*end);
        return;
    }
    if (hung) {
        restart_now("its status stamp stopped (hung)", "hung", StartKind::Current);
        return;
    }
    if (r.watch.not_connected_since && at - *r.watch.not_connected_since >= t_.not_connected_limit) {
        const auto reason = fmt::format("not bridge connected for {} s", whole_seconds(at - *r.watch.not_connected_since));
        notice(VipdNotice{VipdNotice::Kind::Refusal, 0, {}, bridge_unreachable()});
        restart_now(reason, "not_connected", StartKind::RemintOrLast);
    }
}

void Supervisor::restart_now(std::string_view reason, std::string cause, StartKind kind) {
    log_warn("tel-vipd: {} - restarting it", reason);
    // The stop must come first: it leaves the phase at Idle, which would undo the Waiting that
    // make_due() sets.
    stop_daemon(reason);
    make_due(std::move(cause), kind, milliseconds(0));
}

void Supervisor::on_end(VipdEnd end) {
    RunningVipd& r = *running_;
    // The last lines may carry the refusal that decides the cause below, and the very last one
    // goes to the supervisor log, so they are collected before anything is judged.
    const auto drain_until = now() + t_.end_drain;
    while (now() < drain_until) {
        auto line = r.lines.receive_for(milliseconds(20));
        if (!line) {
            if (line.error() == RecvError::Closed) break;
            continue;
        }
        apply_vipd_output_line(r.watch, *line, now());
        VipdLineCallback callback;
        {
            std::lock_guard lock(shared_->mutex);
            callback = shared_->line_callback;
        }
        if (callback) callback(*line);
    }
    r.tail.stop();
    take_lines(r);

    // This end counts itself, so a daemon that ran longer than the window resets the count to 1,
    // not 0. With the defaults, successive quick ends wait 1, 2, 4, 8, 16 and 32 s, and the
    // seventh, at 64 s, is cut to 60 s.
    quick_ends_ = now() - r.started < t_.quick_end_window ? quick_ends_ + 1 : 1;
    milliseconds end_delay = t_.end_delay_base;
    for (std::uint32_t i = 1; i < std::min<std::uint32_t>(quick_ends_, 17) && end_delay < t_.end_delay_max; ++i) {
        end_delay *= 2;
    }
    end_delay = std::min(end_delay, t_.end_delay_max);

    const std::string text = end.signal ? fmt::format("killed by signal {}", *end.signal)
                                        : fmt::format("exited with code {}", end.code);
    std::string cause;
    StartKind kind = StartKind::Current;
    milliseconds delay = end_delay;
    std::optional<VipdRefusalNotice> refusal;
    const int code = end.signal ? -1 : end.code;
    // These four exit codes outrank a refusal seen in the output: code 13 stays bridge_unreachable
    // even if the watch noted a refused session. For other codes, and for a signal, the noted
    // refusal decides first.
    const bool special = !end.signal && (code == 10 || code == 11 || code == 13 || code == 14);
    if (code == 10 || (!special && r.watch.refusal == VipdRefusal::SessionRefused)) {
        // Waits the base delay however many quick ends came before, unlike a refused auth key,
        // which keeps the growing delay.
        cause = "session_invalid", kind = StartKind::Remint, delay = t_.end_delay_base;
        refusal = VipdRefusalNotice{{BridgeRefusal::NewSession{}}, false};
    } else if (code == 11 || (!special && r.watch.refusal == VipdRefusal::AuthRefused)) {
        cause = "auth_refused", kind = StartKind::Remint;
        refusal = VipdRefusalNotice{{BridgeRefusal::Reauth{ReauthKind::AuthRefused}}, false};
    } else if (code == 13) {
        cause = "bridge_unreachable", kind = StartKind::RemintOrLast;
        refusal = bridge_unreachable();
    } else if (code == 14) {
        refusal = VipdRefusalNotice{{BridgeRefusal::Replaced{}}, false};
    } else if (end.signal) {
        cause = "crashed";
    } else if (code == 1) {
        cause = "start_error", kind = StartKind::RemintOrLast, delay = t_.start_error_delay;
    } else if (code == 0) {
        cause = "exited_clean";
    } else {
        cause = "crashed";
    }

    const pid_t pid = r.pid;
    supervisor_log(fmt::format("tel-vipd pid {} {}; last line: {}", pid, text, r.watch.last_line));
    remove_vipd_pid_and_session(config_.paths);
    last_end_ = text;
    notice(VipdNotice{VipdNotice::Kind::Ended, static_cast<std::uint32_t>(pid), text, std::nullopt});
    if (refusal) notice(VipdNotice{VipdNotice::Kind::Refusal, 0, {}, refusal});
    running_.reset();

    // Returns before make_due(), so no timer ends the hold and the empty cause is never used.
    if (code == 14) {
        log_warn("tel-vipd {}: another daemon holds this device's place (replaced) - not restarted until asked", text);
        supervisor_log("supervisor holds: replaced by another connection for this device");
        phase_ = Phase::Held;
        return;
    }
    log_warn("tel-vipd {} ({}) - starting it again in {} s{}", text, cause, whole_seconds(delay),
             kind == StartKind::Remint ? " with a new session" : "");
    make_due(std::move(cause), kind, delay);
}

// An attached client rules out a refresh altogether. For a daemon started at 100 s and a network
// change at 500 s, client activity at 300 s still gives network_changed, while activity at 600 s
// shows it served since. The minimum age protects only a young daemon that has yet to connect.
std::optional<std::string> Supervisor::refresh_test(const RunningVipd& r, milliseconds min_age, MonoTime at) const {
    if (!r.watch.clients.empty()) return std::nullopt;
    if (network_change_ && r.started < *network_change_ &&
        (!r.watch.last_client_activity || *r.watch.last_client_activity < *network_change_)) {
        return "network_changed";
    }
    if (!r.watch.connected && at - r.started >= min_age) return "wake_not_connected";
    return std::nullopt;
}

void Supervisor::refresh(const std::string& cause, std::string_view reason) {
    if (phase_ != Phase::Running || !running_) {
        phase_ = Phase::Idle;
        return;
    }
    const RunningVipd& r = *running_;
    const MonoTime at = now();
    // Built before the stop, which empties running_. The cause must come from refresh_test(),
    // which gives network_changed only when network_change_ is set.
    const std::string explanation =
        cause == "network_changed"
            ? fmt::format("it started {} s before the last network change and served no Lumo since",
                          whole_seconds(*network_change_ - r.started))
            : fmt::format("it has not been bridge connected for {} s",
                          r.watch.not_connected_since ? whole_seconds(at - *r.watch.not_connected_since) : 0);
    log_info("tel-vipd pid {} refreshed {} ({}): {} - restarting it with session {}", r.pid, reason, cause,
             explanation, replace_control_chars(r.line.session_id));
    ++refreshes_;
    stop_daemon(fmt::format("refreshed {} ({})", reason, cause));
    make_due(cause, StartKind::Current, milliseconds(0));
}

void Supervisor::stop_daemon(std::string_view reason) {
    if (!running_) return;
    RunningVipd& r = *running_;
    r.tail.stop();
    r.control_writer.reset();
    signal_vipd(r.pid, SIGTERM);
    const auto ended = [&] { return has_ended(r).has_value(); };
    const auto grace_end = now() + t_.stop_grace;
    bool gone = ended();
    while (!gone && now() < grace_end) {
        std::this_thread::sleep_for(kStopPoll);
        gone = ended();
    }
    // SIGKILL goes out only while the daemon has not been seen to end; once it is reaped, its pid
    // may belong to another process. With the defaults both waits can block the supervisor thread
    // for about 10 s, while events queue up.
    if (!gone) {
        signal_vipd(r.pid, SIGKILL);
        const auto reap_end = now() + kReapAfterKill;
        while (!ended() && now() < reap_end) std::this_thread::sleep_for(kStopPoll);
    }
    remove_vipd_pid_and_session(config_.paths);
    const std::string text = fmt::format("stopped: {}", reason);
    supervisor_log(fmt::format("tel-vipd pid {} stopped: {}", r.pid, reason));
    last_end_ = text;
    notice(VipdNotice{VipdNotice::Kind::Ended, static_cast<std::uint32_t>(r.pid), text, std::nullopt});
    running_.reset();
    phase_ = Phase::Idle;
}

// Sends no signal and, unlike a stop, leaves the pid and session files in place and posts no Ended
// notice. In any phase but Running there is nothing to hand over, and a pending start is dropped
// as the loop ends.
void Supervisor::hand_over() {
    if (phase_ != Phase::Running || !running_) return;
    RunningVipd& r = *running_;
    r.tail.stop();
    r.control_writer.reset();
    const std::string line = fmt::format("tel-vipd pid {} handed over to the next agent run (session {}, {} client(s) attached)",
                                         r.pid, r.line.session_id, r.watch.clients.size());
    log_info(replace_control_chars(line));
    supervisor_log(line);
    running_.reset();
    phase_ = Phase::Idle;
}

}  // namespace telvoro::vipd_detail
