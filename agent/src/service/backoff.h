#pragma once
// The reconnect schedule: growing delays that stick at their last step, raised
// by the service's retry hint, each spread by a random factor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace telvoro {

// Uniform draws from [0, 1).
using RandomUnit = std::function<double()>;

// A thread-safe source seeded from the system.
RandomUnit system_random_unit();

// The bridge's schedule: 1, 2, 5, 10, 30, 60, 300 s.
std::vector<std::chrono::milliseconds> bridge_backoff_schedule();

// A hint never asks for more than this many units.
inline constexpr std::uint32_t kMaxRetryHintUnits = 900;

struct Backoff {
    std::vector<std::chrono::milliseconds> schedule;
    std::chrono::milliseconds unit{1000};  // what one unit of a retry hint is
    std::size_t index = 0;
    RandomUnit random;

    void reset() { index = 0; }
};

// Stops the program when the schedule is empty (a programming error). An empty
// `random` draws from the system.
Backoff new_backoff(std::vector<std::chrono::milliseconds> schedule, RandomUnit random = {},
                    std::chrono::milliseconds unit = std::chrono::seconds(1));

// The current step (raised to the capped hint), then one step on.
std::chrono::milliseconds next_backoff_delay(Backoff& backoff, std::optional<std::uint32_t> hint);

// The delay times a factor drawn from [0.7, 1.3).
std::chrono::milliseconds jitter_delay(const RandomUnit& random, std::chrono::milliseconds delay);

// The next delay, jittered; with a hint never shorter than the capped hint.
std::chrono::milliseconds backoff_after_refusal(Backoff& backoff, std::optional<std::uint32_t> hint);

}  // namespace telvoro
