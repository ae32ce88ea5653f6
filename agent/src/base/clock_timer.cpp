/*
 * Waits on a steady timer that, for a clock moved by hand, is parked at the maximum time until
 * that clock's wake cancels it. Each new expiry or cancel advances a generation, so a wake left
 * from an earlier one changes nothing.
 */
#include "base/clock_timer.h"

#include <boost/asio/post.hpp>

namespace telvoro {

ClockTimer::State::State(boost::asio::any_io_executor executor, const Clock& clock,
                         std::shared_ptr<const Clock> shared)
    : timer(std::move(executor)), clock(clock), shared_clock(std::move(shared)), told(clock.moves_only_when_told()) {
    if (told) timer.expires_at(MonoTime::max());
}

ClockTimer::ClockTimer(boost::asio::any_io_executor executor, const Clock& clock)
    : state_(std::make_shared<State>(std::move(executor), clock, nullptr)) {}

ClockTimer::ClockTimer(boost::asio::any_io_executor executor, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(executor), *clock, clock)) {}

ClockTimer::~ClockTimer() { state_->clock.remove_wake(state_->wake_id); }

void ClockTimer::expires_at(MonoTime when) {
    State& state = *state_;
    state.expiry = when;
    ++state.generation;
    state.clock.remove_wake(std::exchange(state.wake_id, 0));
    // Re-arming Asio's timer is also what ends a pending wait.
    state.timer.expires_at(state.told ? MonoTime::max() : when);
}

void ClockTimer::expires_after(std::chrono::steady_clock::duration after) {
    const MonoTime now = state_->clock.now();
    // Compared by subtraction, since now + after could overflow; a delay that long means never.
    expires_at(after >= MonoTime::max() - now ? MonoTime::max() : now + after);
}

void ClockTimer::cancel() {
    State& state = *state_;
    ++state.generation;
    state.clock.remove_wake(std::exchange(state.wake_id, 0));
    state.timer.cancel();
}

std::uint64_t ClockTimer::arm_wake() {
    State& state = *state_;
    state.clock.remove_wake(std::exchange(state.wake_id, 0));
    const std::uint64_t generation = state.generation;
    if (state.expiry == MonoTime::max()) return generation;  // never: nothing to wake
    // The wake comes on the thread that moves the clock; the timer is touched
    // only on its own executor.
    auto reach = [weak = std::weak_ptr<State>(state_), generation] {
        // A posted call may run after the timer is gone or its expiry changed, and must not end a
        // newer wait.
        const auto state = weak.lock();
        if (!state || state->generation != generation) return;
        state->wake_id = 0;
        // Stored before the cancel, so the wait's handler finds its generation here and reports
        // success instead of operation_aborted.
        state->reached_generation.store(generation);
        state->timer.cancel();
    };
    // add_wake may call back at once for a past expiry; post never runs reach inside that call.
    state.wake_id = state.clock.add_wake(state.expiry, [executor = state.timer.get_executor(), reach] {
        boost::asio::post(executor, reach);
    });
    return generation;
}

}  // namespace telvoro
