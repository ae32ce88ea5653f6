/*
 * Checks how a list of named loops is watched for ones that stopped ticking. Times are plain
 * numbers passed in, so no test waits. A loop is registered with a start time, moves that time
 * forward with each tick, and is reported once it has been silent for more than twice its period.
 */
#include "core/loop_watch.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

using Names = std::vector<std::string>;

TEST(LoopWatchTest, StallsAfterTwiceThePeriod) {
    LoopWatch watch;
    register_loop(watch, "evaluate", 1000);
    register_loop(watch, "bridge", 1000);
    struct Case {
        std::uint64_t now;
        Names stalled;
    };
    // With a 60 s period, 1120 - 1000 = 120 is still allowed and 121 is not. Names come back in
    // the order of registration.
    const Case cases[] = {
        {1000, {}},
        {1120, {}},
        {1121, {"evaluate", "bridge"}},
        {500, {}},  // the clock went back
    };
    for (const auto& c : cases) EXPECT_EQ(stalled_loops(watch, c.now), c.stalled) << c.now;

    mark_loop_tick(watch, "bridge", 1100);
    EXPECT_EQ(stalled_loops(watch, 1200), Names{"evaluate"});
    mark_loop_tick(watch, "presence", 1200);  // never registered: ignored
    EXPECT_EQ(watch.loops.size(), 2u);
}

TEST(LoopWatchTest, RegisteringAgainMovesTheLoopToTheEnd) {
    LoopWatch watch;
    register_loop(watch, "evaluate", 0);
    register_loop(watch, "bridge", 0);
    watch.loops.push_back({"evaluate", 60, 0});  // a stray duplicate
    // Both older "evaluate" entries go and one new entry is added with time 500, so at 600 it has
    // been silent for 100 s, while "bridge" has been silent for 600 s.
    register_loop(watch, "evaluate", 500);

    ASSERT_EQ(watch.loops.size(), 2u);
    EXPECT_EQ(watch.loops[0].name, "bridge");
    EXPECT_EQ(watch.loops[1].name, "evaluate");
    EXPECT_EQ(watch.loops[1].period_s, 60u);
    EXPECT_EQ(stalled_loops(watch, 600), Names{"bridge"});
}

}  // namespace
}  // namespace telvoro
