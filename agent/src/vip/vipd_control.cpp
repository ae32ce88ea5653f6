/*
 * Carries requests to the supervisor thread and lets callers wait for their effect. Each event
 * gets a number when it is sent, and the supervisor publishes how many it has handled; a waiter
 * compares the two to tell a state that reflects its request from an older one. Published state,
 * notices and the thread object share one mutex. Stopping and handing over queue a last event and
 * then join the thread.
 */
#include "vip/vipd_control.h"

#include <fmt/format.h>

namespace telvoro {

namespace {

void join_supervisor(VipdControl& control) {
    std::jthread thread;
    {
        // The thread object is moved out under the lock, so only one caller gets to join it and a
        // later call finds nothing joinable. The join itself happens without the lock, which the
        // supervisor needs for publishing.
        std::lock_guard lock(control.shared->mutex);
        thread = std::move(control.shared->thread);
    }
    if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) return;
    // Its end or hand-over is queued: a session request under way need not finish.
    thread.request_stop();
    thread.join();
}

// States in which waiting longer is pointless; both waits below end early on them.
bool settled(const VipdPublishedState& s) { return s.state == "held" || s.state == "shut_down"; }

std::string failure_of(const VipdPublishedState& s) {
    return s.detail ? *s.detail : fmt::format("vipd_{}", s.state);
}

}  // namespace

VipdControl::~VipdControl() {
    if (shared) stop_vipd_supervisor(*this);
}

std::uint64_t VipdControl::send(VipdEvent event) {
    // Numbering and sending share one lock so that numbers follow the queue order. Otherwise two
    // threads could enqueue in the opposite order and a waiter would take the other's event for
    // its own.
    std::lock_guard lock(send_mutex_);
    ++sent_;
    sender_.send(std::move(event));
    return sent_;
}

VipdPublishedState read_vipd_supervisor_state(const VipdControl& control) {
    std::lock_guard lock(control.shared->mutex);
    return control.shared->published;
}

VipdWaitResult wait_for_vipd_state(VipdControl& control, std::chrono::milliseconds timeout) {
    // Read before the check is sent, so that a start it causes is counted: 3 before and 4 after
    // returns true.
    const std::uint64_t starts = read_vipd_supervisor_state(control).starts;
    const std::uint64_t sequence = control.send(vipd_event::Check{});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(control.shared->mutex);
    const VipdPublishedState& s = control.shared->published;
    control.shared->changed.wait_until(lock, deadline, [&] {
        // Without the sequence test, an `up` published before the check was handled would end the
        // wait at once.
        return s.events_handled >= sequence && (s.up || settled(s));
    });
    if (s.up) return s.starts > starts;
    return std::unexpected(failure_of(s));
}

VipdWaitResult prepare_vipd_for_wake(VipdControl& control, std::chrono::milliseconds timeout) {
    const VipdPublishedState before = read_vipd_supervisor_state(control);
    const std::uint64_t sequence = control.send(vipd_event::Wake{});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(control.shared->mutex);
    const VipdPublishedState& s = control.shared->published;
    control.shared->changed.wait_until(lock, deadline, [&] {
        // Stricter than the plain wait: the daemon must also have its bridge connected, unless it
        // has settled.
        return s.events_handled >= sequence && ((s.up && s.bridge_connected) || settled(s));
    });
    if (!s.up) return std::unexpected(failure_of(s));
    if (s.bridge_connected) return s.starts > before.starts;
    // A higher refresh count only changes the wording of the error. The timeout is cut to whole
    // seconds, so 1500 ms reads as "1 s".
    const char* how = s.refreshes > before.refreshes ? "was restarted for this wake" : "runs";
    return std::unexpected(fmt::format("tel-vipd {} but not bridge connected within {} s", how,
                                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

void stop_vipd_supervisor(VipdControl& control) {
    control.send(vipd_event::Quit{});
    join_supervisor(control);
}

void hand_over_vipd(VipdControl& control) {
    control.send(vipd_event::HandOver{});
    join_supervisor(control);
}

std::vector<VipdNotice> take_vipd_notices(const VipdControl& control) {
    std::lock_guard lock(control.shared->mutex);
    // Swapping in an empty list under the lock hands each notice to one caller only.
    return std::exchange(control.shared->notices, {});
}

}  // namespace telvoro
