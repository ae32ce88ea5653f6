#pragma once
// The run loop's named loops and their last ticks, in memory only: a loop that
// stops ticking makes the watchdog withhold its ping.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telvoro {

inline constexpr std::uint64_t kLoopPeriodSeconds = 60;

struct WatchedLoop {
    std::string name;
    std::uint64_t period_s = kLoopPeriodSeconds;
    std::uint64_t last_tick = 0;  // Unix seconds
};

struct LoopWatch {
    std::vector<WatchedLoop> loops;  // registration order
};

// Replaces any entry of that name with a fresh one at the end of the list.
void register_loop(LoopWatch& watch, std::string_view name, std::uint64_t now);

// Ticks the first entry of that name; an unknown name is ignored.
void mark_loop_tick(LoopWatch& watch, std::string_view name, std::uint64_t now);

// Names, in list order, of the loops whose last tick is more than twice their
// period old; a clock that went back counts as age 0.
std::vector<std::string> stalled_loops(const LoopWatch& watch, std::uint64_t now);

}  // namespace telvoro
