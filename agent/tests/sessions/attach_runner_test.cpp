// The budget of processor time that relaying output for callers without
// Owner access shares, on a driven clock with the product's values.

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
    RelayBudget budget_{kSharedRelayCpuPerSecond, kSharedRelayCpuBurst, thread_cpu_time};

    // Steps of `cost` taken while allowed at `now`.
    int steps(MonoTime now, std::chrono::nanoseconds cost) {
        int taken = 0;
        while (budget_.allows(now)) {
            budget_.spend(cost);
            ++taken;
        }
        return taken;
    }
};

TEST_F(SharedRelayBudget, GivesItsBurstThenItsRateOfProcessorTimeAndNoMore) {
    EXPECT_EQ(steps(start_, 10ms), 25);
    // A second, however it is cut up: half a second of processor time.
    int taken = 0;
    for (int tenth = 1; tenth <= 10; ++tenth) taken += steps(start_ + tenth * 100ms, 10ms);
    EXPECT_EQ(taken, 50);
    // A long pause fills it to its burst, not beyond.
    EXPECT_EQ(steps(start_ + 1h, 10ms), 25);
}

TEST_F(SharedRelayBudget, AStepThatTookMoreThanWasLeftIsRepaidFirst) {
    EXPECT_EQ(steps(start_, 1s), 1);  // one step may overspend
    const MonoTime ready = budget_.ready_at(start_);
    // 750 ms of debt at half a second a second.
    EXPECT_GE(ready - start_, 1500ms);
    EXPECT_LT(ready - start_, 1501ms);
    EXPECT_FALSE(budget_.allows(ready - 1ms));
    EXPECT_TRUE(budget_.allows(ready));
    EXPECT_EQ(budget_.ready_at(ready), ready);
}

TEST(ThreadCpuTime, CountsTheCallingThreadsWorkOnly) {
    const auto before = thread_cpu_time();
    std::atomic<bool> done{false};
    std::jthread busy([&] {
        const auto began = thread_cpu_time();
        while (thread_cpu_time() - began < 200ms) {
        }
        done = true;
    });
    busy.join();
    EXPECT_TRUE(done);
    EXPECT_LT(thread_cpu_time() - before, 100ms);
    const auto began = thread_cpu_time();
    while (thread_cpu_time() - began < 20ms) {
    }
    EXPECT_GE(thread_cpu_time() - before, 20ms);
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
