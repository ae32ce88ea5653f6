// The budget that output for callers without Owner access shares, on a
// driven clock with the product's values.

#include "sessions/attach_runner.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/wait_until.h"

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

class EndsAtOnce final : public AttachTask {
public:
    std::optional<Wait> step() override { return std::nullopt; }
    void wake() override {}
};

// Every work thread busy, the owner's step asked after three others: it is
// the next to run. Each other step waits (a while at most) for the owner's,
// so taken in arrival order the others would hold both threads and fail.
TEST(AttachRunnerWork, TheOwnersBlockingStepGoesAheadOfOthers) {
    std::mutex mutex;
    std::condition_variable changed;
    int busy = 0;
    bool go = false;
    bool owner_ran = false;
    std::vector<bool> others_saw_owner;
    AttachRunner runner;  // joined before what its steps use goes
    ASSERT_TRUE(runner.start(std::make_shared<EndsAtOnce>()));
    for (std::size_t n = 0; n < kAttachWorkThreads; ++n) {
        runner.run_blocking(false, [&] {
            std::unique_lock lock(mutex);
            ++busy;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
        });
    }
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(mutex);
        return busy == static_cast<int>(kAttachWorkThreads);
    }));
    for (int n = 0; n < 3; ++n) {
        runner.run_blocking(false, [&] {
            std::unique_lock lock(mutex);
            others_saw_owner.push_back(changed.wait_for(lock, 5s, [&] { return owner_ran; }));
            changed.notify_all();
        });
    }
    runner.run_blocking(true, [&] {
        std::lock_guard lock(mutex);
        owner_ran = true;
        changed.notify_all();
    });
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(mutex);
        return others_saw_owner.size() == 3;
    }));
    EXPECT_EQ(others_saw_owner, std::vector<bool>({true, true, true}));
}

}  // namespace
}  // namespace telvoro
