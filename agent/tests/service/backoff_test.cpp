#include "service/backoff.h"

#include <deque>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Hands out the given draws in order, then repeats the last.
RandomUnit draws(std::deque<double> values) {
    return [values = std::move(values)]() mutable {
        double value = values.front();
        if (values.size() > 1) values.pop_front();
        return value;
    };
}

TEST(Backoff, ScheduleSticksAtItsLastStep) {
    Backoff backoff = new_backoff(bridge_backoff_schedule(), draws({0.5}));
    std::vector<milliseconds> seen;
    for (int i = 0; i < 9; ++i) seen.push_back(next_backoff_delay(backoff, std::nullopt));
    EXPECT_EQ(seen, (std::vector<milliseconds>{1s, 2s, 5s, 10s, 30s, 60s, 300s, 300s, 300s}));
    backoff.reset();
    EXPECT_EQ(next_backoff_delay(backoff, std::nullopt), 1s);
}

TEST(Backoff, JitterSpansPointSevenToOnePointThree) {
    EXPECT_EQ(jitter_delay(draws({0.0}), 300s), 210s);
    EXPECT_EQ(jitter_delay(draws({0.5}), 300s), 300s);
    EXPECT_EQ(jitter_delay(draws({0.99}), 300s), 388'200ms);

    // From the seventh attempt on: 300 s times the factor until a reset.
    Backoff backoff = new_backoff(bridge_backoff_schedule(), draws({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.99}));
    for (int i = 0; i < 6; ++i) backoff_after_refusal(backoff, std::nullopt);
    EXPECT_EQ(backoff_after_refusal(backoff, std::nullopt), 210s);
    EXPECT_EQ(backoff_after_refusal(backoff, std::nullopt), 388'200ms);
}

TEST(Backoff, HintsRaiseTheDelayUpToTheirCap) {
    struct Case {
        std::uint32_t hint;
        std::deque<double> random;
        milliseconds next;      // next_backoff_delay on a fresh back-off
        milliseconds refusal;   // backoff_after_refusal on a fresh back-off
    };
    const Case cases[] = {
        {3600, {0.0, 0.0}, 900s, 900s},            // capped; jitter below the hint: the hint itself
        {3600, {0.0, 0.999}, 900s, 1'169'730ms},   // ... plus up to 30 %
        {3600, {0.9, 0.0}, 900s, 1'116s},          // jitter above the hint stands
        {0, {0.0}, 1s, 700ms},                     // a zero hint asks for nothing
        {1, {0.0, 0.0}, 1s, 1s},                   // never below the hint
        {1, {0.9}, 1s, 1'240ms},
    };
    for (const auto& c : cases) {
        Backoff fresh = new_backoff(bridge_backoff_schedule(), draws(c.random));
        EXPECT_EQ(next_backoff_delay(fresh, c.hint), c.next) << c.hint;
        Backoff other = new_backoff(bridge_backoff_schedule(), draws(c.random));
        EXPECT_EQ(backoff_after_refusal(other, c.hint), c.refusal) << c.hint;
    }
    // The hint's unit is injectable, so short schedules stay short in tests.
    Backoff quick = new_backoff({10ms}, draws({0.5}), 1ms);
    EXPECT_EQ(next_backoff_delay(quick, 120), 120ms);
}

TEST(BackoffDeathTest, EmptyScheduleStopsTheProgram) {
    EXPECT_DEATH(new_backoff({}), "assertion failed: !schedule.is_empty\\(\\)");
}

}  // namespace
}  // namespace telvoro
