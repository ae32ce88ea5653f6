/*
 * Runs the supervisor loop on its own thread: each pass waits up to a tick for events, handles
 * those already queued, lets the current phase do its work and publishes a snapshot for other
 * threads. Handling an event can stop the daemon at once, whereas a start is scheduled with
 * make_due() and carried out by act(). The phase, the due start and the running daemon belong to
 * the loop's thread and take no lock; notices, snapshot and line callback sit in VipdSharedState
 * under its mutex. When the loop ends, finish() stops a daemon that was not handed over.
 */
#include "vip/vipd_supervisor.h"

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"
#include "vip/vipd_supervisor_impl.h"

namespace telvoro {

namespace vipd_detail {

namespace {

const char* phase_name(Phase phase) {
    switch (phase) {
        case Phase::Idle: return "idle";
        case Phase::Waiting: return "waiting";
        case Phase::Running: return "running";
        case Phase::Held: return "held";
    }
    return "idle";
}

}  // namespace

Supervisor::Supervisor(VipdSupervisorConfig config, std::shared_ptr<VipdSharedState> shared,
                       Receiver<VipdEvent> events, std::stop_token stop)
    : config_(std::move(config)),
      shared_(std::move(shared)),
      events_(std::move(events)),
      stop_(std::move(stop)),
      t_(config_.timings) {
    next_self_check_ = now() + t_.self_check;
}

MonoTime Supervisor::now() const { return config_.clock != nullptr ? config_.clock->now() : real_clock().now(); }

void Supervisor::supervisor_log(std::string_view line) const {
    append_supervisor_log(config_.paths.supervisor_log, line, static_cast<std::int64_t>(std::time(nullptr)));
}

void Supervisor::notice(VipdNotice n) {
    std::lock_guard lock(shared_->mutex);
    // The monitor tick drains the list; without one it must not grow for ever.
    if (shared_->notices.size() >= kMaxVipdNotices) shared_->notices.erase(shared_->notices.begin());
    shared_->notices.push_back(std::move(n));
}

// Replaces due_ as a whole, so an earlier pending start is forgotten along with its failures and
// detail. It does not touch running_: callers stop a running daemon first. With a zero delay the
// start happens at the next act().
void Supervisor::make_due(std::string cause, StartKind kind, milliseconds delay, std::uint32_t failures,
                          std::optional<std::string> detail) {
    phase_ = Phase::Waiting;
    due_ = DueStart{now() + delay, kind, std::move(cause), failures, std::move(detail)};
}

void Supervisor::run() {
    if (config_.adopted) adopt(std::move(*config_.adopted));
    config_.adopted.reset();
    publish();
    for (;;) {
        if (!take_events()) break;
        act();
        publish();
    }
    finish();
}

// Waits up to a tick for one event, then handles every event already queued.
bool Supervisor::take_events() {
    // A timeout also arrives as an error, but returns true so that act() gets its turn without any
    // event; only a closed channel ends the loop.
    auto first = events_.receive_for(t_.tick);
    if (!first) return first.error() != RecvError::Closed;
    ++events_handled_;
    if (!handle_event(std::move(*first))) return false;
    // Draining before act() means a burst is judged by where it leaves the phase: a Check followed
    // by a Stop goes from Idle to Waiting and back to Idle, and nothing is started.
    for (;;) {
        auto next = events_.try_receive();
        if (!next) return next.error() != RecvError::Closed;
        ++events_handled_;
        if (!handle_event(std::move(*next))) return false;
    }
}

bool Supervisor::handle_event(VipdEvent event) {
    using namespace vipd_event;
    // Held counts as startable, so a Check or a Wake ends a hold. While a start is pending, a
    // Check leaves its delay alone, but a Wake pulls it forward to now.
    const bool startable = phase_ == Phase::Idle || phase_ == Phase::Held;
    if (std::holds_alternative<Check>(event)) {
        if (startable) make_due("start", StartKind::Current, milliseconds(0));
    } else if (std::holds_alternative<Stop>(event)) {
        if (phase_ == Phase::Running) stop_daemon("its supervisor was told to stop");
        // Needed for Waiting and Held too, where no daemon is stopped: it cancels the pending
        // start.
        phase_ = Phase::Idle;
    } else if (std::holds_alternative<HandOver>(event)) {
        // This empties running_ and sets Idle, so finish() finds nothing to stop. Quit leaves both
        // as they are, and finish() then stops the daemon.
        hand_over();
        return false;
    } else if (std::holds_alternative<Quit>(event)) {
        return false;
    } else if (auto* source = std::get_if<NewSessionSource>(&event)) {
        // A daemon is restarted only when the new source has another key fingerprint or URL; a
        // source with the same identity, or a null one, replaces the old without disturbing it.
        if (phase_ == Phase::Running && source->source) {
            const VipdIdentityKey key = source->source->identity_key();
            if (key.key_fingerprint != running_->line.key_fingerprint || key.worker_url != running_->line.worker_url) {
                stop_daemon("the auth key or the bridge URL changed");
                make_due("backend_changed", StartKind::Remint, milliseconds(0));
            }
        }
        config_.session_source = std::move(source->source);
        last_session_.reset();
    } else if (auto* executable = std::get_if<NewExecutable>(&event)) {
        if (executable->path != config_.executable) {
            log_info("tel-vipd from {} from its next start (was {})", executable->path.string(),
                     config_.executable.string());
            config_.executable = executable->path;
        }
    } else if (auto* lumolink = std::get_if<LumoLinkSwitch>(&event)) {
        config_.lumolink = lumolink->on;
    } else if (std::holds_alternative<NetworkChanged>(event)) {
        network_change_ = now();
        // Each further change pushes the deadline back, so a burst leads to one test after the
        // last change: with the default 20 s, changes at 0 s and 15 s are tested at 35 s.
        settle_deadline_ = *network_change_ + t_.settle;
    } else if (std::holds_alternative<Wake>(event)) {
        if (running_) take_lines(*running_);
        if (startable) {
            make_due("start", StartKind::Current, milliseconds(0));
        } else if (phase_ == Phase::Waiting) {
            due_.due = now();
        } else if (phase_ == Phase::Running) {
            if (auto cause = refresh_test(*running_, t_.wake_min_age, now())) refresh(*cause, "for a wake");
        }
    }
    return true;
}

void Supervisor::act() {
    if (phase_ == Phase::Waiting && now() >= due_.due) {
        start_due();
    } else if (phase_ == Phase::Running) {
        check_running();
    }
}

void Supervisor::publish() {
    VipdPublishedState s;
    s.state = shut_down_ ? "shut_down" : phase_name(phase_);
    s.last_end = last_end_;
    s.last_cause = last_cause_;
    s.events_handled = events_handled_;
    s.refreshes = refreshes_;
    s.starts = starts_;
    s.remints = remints_;
    if (phase_ == Phase::Waiting) s.detail = due_.detail;
    if (phase_ == Phase::Held) s.detail = "replaced";
    if (phase_ == Phase::Running && running_) {
        const RunningVipd& r = *running_;
        s.session = r.line.session_id;
        s.pid = static_cast<std::uint32_t>(r.pid);
        s.clients = r.watch.clients.size();
        s.lumo_in_clients = r.watch.lumo_in_clients();
        s.up = r.up;
        s.bridge_connected = r.watch.connected;
        // The same network test as in refresh_test(), but without its check for attached clients,
        // so a daemon can be shown as stale while it is not yet refreshed.
        s.stale = network_change_ && r.started < *network_change_ &&
                  (!r.watch.last_client_activity || *r.watch.last_client_activity < *network_change_);
    }
    {
        std::lock_guard lock(shared_->mutex);
        // An unchanged snapshot returns before the notify, so waiters are not woken by idle ticks.
        if (shared_->published == s) return;
        shared_->published = std::move(s);
    }
    shared_->changed.notify_all();
}

void Supervisor::finish() {
    if (phase_ == Phase::Running && running_) stop_daemon("the agent is stopping");
    phase_ = Phase::Idle;
    shut_down_ = true;
    publish();
}

}  // namespace vipd_detail

void run_vipd_supervisor(VipdSupervisorConfig config, std::shared_ptr<VipdSharedState> shared,
                         Receiver<VipdEvent> events, std::stop_token stop) {
    vipd_detail::Supervisor(std::move(config), std::move(shared), std::move(events), std::move(stop)).run();
}

Result<std::shared_ptr<VipdControl>> start_vipd_supervisor(VipdSupervisorConfig config,
                                                           VipdLineCallback line_callback) {
    auto [sender, receiver] = make_channel<VipdEvent>();
    auto shared = std::make_shared<VipdSharedState>();
    shared->line_callback = std::move(line_callback);
    auto thread = spawn_named_thread(
        "vipd-supervisor",
        [config = std::move(config), shared, receiver = std::move(receiver)](std::stop_token stop) mutable {
            run_vipd_supervisor(std::move(config), shared, std::move(receiver), std::move(stop));
        });
    if (!thread) return std::unexpected(thread.error());
    {
        std::lock_guard lock(shared->mutex);
        shared->thread = std::move(*thread);
    }
    auto control = std::make_shared<VipdControl>(std::move(sender), shared);
    // Moves an Idle supervisor to its first start; if adoption has already left the phase at
    // Running, the check does nothing.
    control->send(vipd_event::Check{});
    return control;
}

}  // namespace telvoro
