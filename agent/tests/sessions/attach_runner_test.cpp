// What callers without Owner access share: the budget of processor time
// their relay takes and the cap on what waits to be sent to them, on a
// driven clock with the product's values; and the runner's work threads.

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
    RelayBudget budget_{kSharedRelayCpuPerSecond, kSharedRelayCpuBurst};

    // Steps of `cost` each while the budget allows at `now`; how many ran.
    int steps(MonoTime now, std::chrono::nanoseconds cost) {
        int ran = 0;
        for (; budget_.allows(now); ++ran) budget_.spend(cost);
        return ran;
    }
};

TEST_F(SharedRelayBudget, AllowsItsBurstThenItsRateOfProcessorTimeAndNoMore) {
    constexpr auto kStep = 1ms;
    EXPECT_EQ(steps(start_, kStep), kSharedRelayCpuBurst / kStep);
    EXPECT_FALSE(budget_.allows(start_));
    // A second: the rate, however the second is cut up.
    int ran = 0;
    for (int tenth = 1; tenth <= 10; ++tenth) ran += steps(start_ + tenth * 100ms, kStep);
    EXPECT_NEAR(ran, kSharedRelayCpuPerSecond / kStep, 1);
    // A long pause fills it to its burst, not beyond.
    EXPECT_EQ(steps(start_ + 1h, kStep), kSharedRelayCpuBurst / kStep);
}

TEST_F(SharedRelayBudget, AStepBeyondWhatIsLeftIsRepaidBeforeAnotherIsAllowed) {
    ASSERT_TRUE(budget_.allows(start_));
    budget_.spend(kSharedRelayCpuBurst + kSharedRelayCpuPerSecond / 2);  // a step that took long
    // Repaid at the rate: half a second of it.
    const MonoTime ready = budget_.ready_at(start_);
    EXPECT_GE(ready - start_, 500ms);
    EXPECT_LT(ready - start_, 501ms);
    EXPECT_FALSE(budget_.allows(ready - 1ms));
    EXPECT_TRUE(budget_.allows(ready));
    EXPECT_EQ(budget_.ready_at(ready), ready);
}

// Output waiting for callers without Owner access, all together: over the
// ceiling each who finds no room is woken once, when it is back under; not
// before, and not by what stays over.
TEST(SharedOutputCap, WhoFindsNoRoomIsWokenOnceWhenThereIsRoomAgain) {
    SharedOutput output(kSharedOutputCap, kSharedOutputCeiling);
    int first = 0;
    int second = 0;
    int a = 0;
    int b = 0;
    const auto wake = [](int& count) { return [&count] { ++count; }; };
    output.add(kSharedOutputCeiling, true);
    EXPECT_TRUE(output.room_or_wake(&a, wake(first)));  // at the ceiling, not over it
    output.add(64 * 1024, false);
    EXPECT_TRUE(output.over());
    EXPECT_FALSE(output.room_or_wake(&a, wake(first)));
    EXPECT_FALSE(output.room_or_wake(&a, wake(first)));  // the same waiter, once
    EXPECT_FALSE(output.room_or_wake(&b, wake(second)));
    output.add(1024, false);
    output.remove(1024, false);  // still over
    EXPECT_EQ(first + second, 0);
    output.remove(64 * 1024, false);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    output.add(64 * 1024, false);
    output.remove(64 * 1024, false);  // nobody waited this time
    EXPECT_EQ(first + second, 2);
    EXPECT_EQ(output.total(), kSharedOutputCeiling);
}

// The cap is divided among the callers with output waiting, the one asking
// counted whether or not it has some yet.
TEST(SharedOutputCap, EachCallerWithOutputWaitingHasAnEqualPart) {
    SharedOutput output(kSharedOutputCap, kSharedOutputCeiling);
    EXPECT_EQ(output.part(false), kSharedOutputCap);
    for (int n = 0; n < 12; ++n) output.add(1000, true);
    output.add(1000, false);  // one of them again
    EXPECT_EQ(output.waiting(), 12u);
    EXPECT_EQ(output.part(true), kSharedOutputCap / 12);
    EXPECT_EQ(output.part(false), kSharedOutputCap / 13);
    output.remove(1000, false);
    output.remove(1000, true);
    EXPECT_EQ(output.part(true), kSharedOutputCap / 11);
}

// A wait taken while another thread takes output off is never lost: it
// either finds room or is woken.
TEST(SharedOutputCap, AWaitRacingTheLastRemovalIsNeverLost) {
    for (int round = 0; round < 2000; ++round) {
        SharedOutput output(1, 1);
        output.add(2, true);
        std::atomic<bool> woken{false};
        std::jthread remover([&] { output.remove(2, true); });
        const bool room = output.room_or_wake(&woken, [&] { woken = true; });
        remover.join();
        ASSERT_TRUE(room || woken.load()) << "round " << round;
    }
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
