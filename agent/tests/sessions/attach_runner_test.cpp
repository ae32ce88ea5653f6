// The budget that output for callers without Owner access shares, on a
// driven clock with the product's values.

#include "sessions/attach_runner.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

using namespace std::chrono_literals;

class SharedRelayBudget : public ::testing::Test {
protected:
    MonoTime start_ = MonoTime{} + 1h;
    RelayBudget budget_{kSharedRelayBytesPerSecond, kSharedRelayBurstBytes, kSharedRelaySliceBytes};

    // Takes every slice allowed at `now`; what was taken.
    std::size_t drain(MonoTime now) {
        std::size_t taken = 0;
        while (const std::size_t slice = budget_.allowance(now)) {
            EXPECT_LE(slice, kSharedRelaySliceBytes);
            budget_.spend(slice);
            taken += slice;
        }
        return taken;
    }
};

TEST_F(SharedRelayBudget, GivesItsBurstInSlicesThenItsRateAndNoMore) {
    EXPECT_EQ(drain(start_), kSharedRelayBurstBytes);
    EXPECT_EQ(budget_.allowance(start_), 0u);
    // A second: the rate, however the second is cut up.
    std::size_t taken = 0;
    for (int tenth = 1; tenth <= 10; ++tenth) taken += drain(start_ + tenth * 100ms);
    EXPECT_NEAR(static_cast<double>(taken), kSharedRelayBytesPerSecond, 1.0);
    // A long pause fills it to its burst, not beyond.
    EXPECT_EQ(drain(start_ + 1h), kSharedRelayBurstBytes);
}

TEST_F(SharedRelayBudget, ALineBeyondTheAllowanceIsRepaidBeforeMoreIsAllowed) {
    drain(start_);
    budget_.spend(1024 * 1024);  // a whole frame line over
    // Repaid at the rate: a quarter of a second of it, then a byte more.
    const MonoTime ready = budget_.ready_at(start_);
    EXPECT_GE(ready - start_, 250ms);
    EXPECT_LT(ready - start_, 251ms);
    EXPECT_EQ(budget_.allowance(ready - 1ms), 0u);
    EXPECT_GT(budget_.allowance(ready), 0u);
    EXPECT_EQ(budget_.ready_at(ready), ready);
}

}  // namespace
}  // namespace telvoro
