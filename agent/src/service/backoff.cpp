/*
 * Works out how long to wait before the next reconnect attempt. A Backoff moves one step along its
 * schedule per call and stays on the last; backoff_after_refusal spreads that step at random
 * without going below the service's hint.
 */
#include "service/backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace telvoro {

using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds scaled(std::chrono::milliseconds delay, double factor) {
    return std::chrono::milliseconds(std::llround(static_cast<double>(delay.count()) * factor));
}

double draw(const RandomUnit& random) {
    double value = random ? random() : system_random_unit()();
    // A supplied source may return 1.0 or more; the clamp keeps the draw below 1.
    return std::clamp(value, 0.0, std::nextafter(1.0, 0.0));
}

}  // namespace

RandomUnit system_random_unit() {
    return [] {
        static std::mutex mutex;
        static std::mt19937_64 engine{std::random_device{}()};
        std::lock_guard lock(mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
}

std::vector<std::chrono::milliseconds> bridge_backoff_schedule() {
    return {1s, 2s, 5s, 10s, 30s, 60s, 300s};
}

Backoff new_backoff(std::vector<std::chrono::milliseconds> schedule, RandomUnit random,
                    std::chrono::milliseconds unit) {
    if (schedule.empty()) {
        std::fputs("assertion failed: !schedule.is_empty()\n", stderr);
        std::abort();
    }
    return Backoff{std::move(schedule), unit, 0, random ? std::move(random) : system_random_unit()};
}

std::chrono::milliseconds next_backoff_delay(Backoff& backoff, std::optional<std::uint32_t> hint) {
    auto step = backoff.schedule[std::min(backoff.index, backoff.schedule.size() - 1)];
    if (backoff.index < backoff.schedule.size()) ++backoff.index;  // no need to count further
    // The hint raises this delay but not the index: at index 0 of the bridge's schedule a hint of
    // 10 gives 10 s, and the next call without a hint gives 2 s.
    if (hint) step = std::max(step, backoff.unit * std::min(*hint, kMaxRetryHintUnits));
    return step;
}

std::chrono::milliseconds jitter_delay(const RandomUnit& random, std::chrono::milliseconds delay) {
    return scaled(delay, 0.7 + 0.6 * draw(random));
}

std::chrono::milliseconds backoff_after_refusal(Backoff& backoff, std::optional<std::uint32_t> hint) {
    auto jittered = jitter_delay(backoff.random, next_backoff_delay(backoff, hint));
    if (!hint) return jittered;
    auto floor = backoff.unit * std::min(*hint, kMaxRetryHintUnits);
    if (jittered >= floor) return jittered;
    // Jitter can undercut the hint: a 10 s step times 0.7 is 7 s. The wait is then drawn again
    // between 10 s and 13 s, so it stays random.
    return floor + scaled(floor, 0.3 * draw(backoff.random));
}

}  // namespace telvoro
