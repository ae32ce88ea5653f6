#include "base/thread_set.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// With a join limit, a job that does not heed its stop is left to end alone
// once the limit has passed, and named; the others are joined. The set's
// token is the one its jobs are given.
TEST(ThreadSet, ABoundedStopLeavesAJobThatIgnoresItBehind) {
    ThreadSet set(200ms);
    const std::stop_token token = set.stop_token();
    auto release = std::make_shared<std::promise<void>>();
    auto stuck_ended = std::make_shared<std::promise<void>>();
    std::promise<void> both_running;
    std::atomic<int> running{0};
    auto count_in = [&running, &both_running] {
        if (++running == 2) both_running.set_value();
    };
    ASSERT_TRUE(set.spawn("heeds", [&, token](std::stop_token given) {
        EXPECT_EQ(given, token);
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        count_in();
        cv.wait(lock, given, [] { return false; });
    }));
    // Holds nothing of the test's stack once it is left behind.
    ASSERT_TRUE(set.spawn("stuck", [go = release->get_future(), stuck_ended, &count_in]() mutable {
        count_in();
        go.wait();
        stuck_ended->set_value();
    }));
    both_running.get_future().wait();
    EXPECT_FALSE(token.stop_requested());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(set.stop_and_join(), std::vector<std::string>{"stuck"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(token.stop_requested());
    EXPECT_FALSE(set.spawn("late", [] {}));

    release->set_value();  // it ends on its own
    EXPECT_EQ(stuck_ended->get_future().wait_for(30s), std::future_status::ready);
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

// Nor with a join limit: it would wait the whole limit for itself.
TEST(ThreadSet, ABoundedSetEndedByItsOwnJobDoesNotWaitItsLimit) {
    auto box = std::make_shared<std::shared_ptr<ThreadSet>>(std::make_shared<ThreadSet>(std::chrono::minutes(10)));
    std::promise<void> go;
    auto ended = std::make_shared<std::promise<void>>();
    ThreadSet& set = **box;
    ASSERT_TRUE(set.spawn("self", [box, start = go.get_future(), ended]() mutable {
        start.wait();
        box->reset();
        ended->set_value();
    }));
    box.reset();
    go.set_value();
    EXPECT_EQ(ended->get_future().wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace telvoro
