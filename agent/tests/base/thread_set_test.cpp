#include "base/thread_set.h"

#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

using namespace std::chrono_literals;

TEST(ThreadSet, JobsRunUnderTheirNameAndTheSetWaitsUntilAllEnded) {
    ThreadSet set;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::promise<std::string> name;
    std::atomic<int> done{0};
    ASSERT_TRUE(set.spawn("automation-x", [&name, go, &done] {
        name.set_value(current_thread_name());
        go.wait();
        ++done;
    }));
    ASSERT_TRUE(set.spawn("automation-y", [go, &done] {
        go.wait();
        ++done;
    }));
    EXPECT_EQ(name.get_future().get(), "automation-x");
    EXPECT_EQ(set.running(), 2u);
    EXPECT_FALSE(set.wait_idle(1ms));
    release.set_value();
    ASSERT_TRUE(set.wait_idle(30s));
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(set.running(), 0u);
    // Ended threads are joined as the next starts.
    ASSERT_TRUE(set.spawn("automation-z", [&done] { ++done; }));
    ASSERT_TRUE(set.wait_idle(30s));
    EXPECT_EQ(done.load(), 3);
}

TEST(ThreadSet, StopAsksEveryJobToStopJoinsThemAndRefusesNewOnes) {
    ThreadSet set;
    std::atomic<int> stopped{0};
    std::promise<void> waiting;
    ASSERT_TRUE(set.spawn("waits", [&stopped, &waiting](std::stop_token token) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        waiting.set_value();
        cv.wait(lock, token, [] { return false; });
        ++stopped;
    }));
    waiting.get_future().wait();
    set.stop_and_join();
    EXPECT_EQ(stopped.load(), 1);  // joined: it has run to its end
    EXPECT_FALSE(set.spawn("late", [] {}));
    EXPECT_TRUE(set.wait_idle(0ms));
}

TEST(ThreadSet, AJobThatEndsItsOwnSetDoesNotWaitForItself) {
    auto box = std::make_shared<std::shared_ptr<ThreadSet>>(std::make_shared<ThreadSet>());
    std::promise<void> go;
    std::promise<void> ended;
    ThreadSet& set = **box;
    ASSERT_TRUE(set.spawn("self", [box, start = go.get_future(), &ended]() mutable {
        start.wait();
        box->reset();  // the last owner lets go on this thread
        ended.set_value();
    }));
    box.reset();  // only the job holds the set now
    go.set_value();
    EXPECT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace telvoro
