#pragma once
// Running the host thread on a clock the test moves: its deadlines and its
// loop's timers end only when the test advances the clock.

#include <chrono>

#include "base/clock.h"
#include "fakes/wait_until.h"
#include "host/host_thread.h"

namespace telvoro::testing {

// The loop wakes by itself only hourly, so the earliest wait on the clock is
// a connection's (a duty change still wakes the loop at once).
inline HostSettings with_loop_aside(HostSettings settings) {
    settings.tick = std::chrono::hours(1);
    settings.survey_every = std::chrono::hours(1);
    return settings;
}

// True once the earliest wait on `clock` ends `after` from now: the timer the
// host arms on its own thread is in place, and the test may advance past it.
inline bool next_wake_in(const FakeClock& clock, std::chrono::milliseconds after) {
    return wait_until([&] { return clock.next_wake() == clock.now() + after; });
}

}  // namespace telvoro::testing
