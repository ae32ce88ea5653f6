/*
 * Keeps a list of named loops with their last ticks and picks out those gone quiet; a loop has to
 * be registered before its ticks count.
 */
#include "core/loop_watch.h"

#include <algorithm>

namespace telvoro {

void register_loop(LoopWatch& watch, std::string_view name, std::uint64_t now) {
    std::erase_if(watch.loops, [&](const WatchedLoop& loop) { return loop.name == name; });
    watch.loops.push_back({std::string(name), kLoopPeriodSeconds, now});
}

void mark_loop_tick(LoopWatch& watch, std::string_view name, std::uint64_t now) {
    auto it = std::find_if(watch.loops.begin(), watch.loops.end(),
                           [&](const WatchedLoop& loop) { return loop.name == name; });
    if (it != watch.loops.end()) it->last_tick = now;
}

std::vector<std::string> stalled_loops(const LoopWatch& watch, std::uint64_t now) {
    std::vector<std::string> stalled;
    for (const auto& loop : watch.loops) {
        std::uint64_t age = now > loop.last_tick ? now - loop.last_tick : 0;
        // With a period of 60, an age of 120 still passes and 121 is stalled.
        if (age > 2 * loop.period_s) stalled.push_back(loop.name);
    }
    return stalled;
}

}  // namespace telvoro
