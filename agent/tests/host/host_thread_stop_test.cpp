#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "host/host_context.h"
#include "host/host_thread.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;

// The session refresh is the host's own job on its blocking pool: the first
// tick runs it at once when refresh_every is zero.
HostSettings pool_job_settings() {
    HostSettings settings;
    settings.listen_address = "127.0.0.1";
    settings.keep_tool_dirs = true;
    settings.refresh_every = 0ms;
    settings.blocking_threads = 2;
    return settings;
}

// A job that waits for the work stop (or 30 s) ends at the stop, and the stop
// waits for it: nothing is left running and nothing is said about it.
TEST(HostThreadStop, WorkOnThePoolIsAskedToStopAndJoined) {
    testing::LogCapture log;
    auto context = std::make_shared<HostContext>(nullptr);
    std::promise<void> running;
    std::atomic<bool> began{false};
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> ended{false};
    context->sessions.reconcile_held_sessions = [&, token = context->work_stop.get_token()] {
        if (began.exchange(true)) return;
        running.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        saw_stop = cv.wait_for(lock, token, 30s, [] { return false; }) || token.stop_requested();
        ended = true;
    };
    auto handle = start_host_thread(context, pool_job_settings());
    ASSERT_TRUE(handle) << handle.error().message;
    ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);

    const auto asked = std::chrono::steady_clock::now();
    handle->stop_and_join();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(saw_stop.load());
    EXPECT_TRUE(ended.load());  // joined, not left behind
    EXPECT_LT(took, 20s);
    EXPECT_EQ(log.count("left to end alone"), 0u) << log.text();
}

// A job that ignores the stop holds it up no longer than the pool's join
// limit (the product's 2 s): it is left to end alone, with a warning.
TEST(HostThreadStop, AJobThatIgnoresTheStopIsLeftToEndAloneAfterTheJoinLimit) {
    testing::LogCapture log;
    auto context = std::make_shared<HostContext>(nullptr);
    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = release->get_future().share();
    std::promise<void> running;
    std::atomic<bool> began{false};
    context->sessions.reconcile_held_sessions = [&, go, ended] {
        if (began.exchange(true)) return;
        running.set_value();
        go.wait();
        ended->set_value();
    };
    const HostSettings settings = pool_job_settings();
    ASSERT_EQ(settings.pool_join_limit, 2s);
    auto handle = start_host_thread(context, settings);
    ASSERT_TRUE(handle) << handle.error().message;
    ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);

    // Without a bound the stop would wait for the release; a watchman
    // releases the job after a while so that such a fault ends the test.
    auto released = std::make_shared<std::atomic<bool>>(false);
    const auto free_job = [release, released] {
        if (!released->exchange(true)) release->set_value();
    };
    std::jthread watchman([free_job](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, stop, 30s, [] { return false; })) free_job();
    });
    handle->stop_and_join();
    const bool held_up = released->load();
    watchman.request_stop();
    watchman.join();
    EXPECT_FALSE(held_up) << "the stop waited for the job";
    EXPECT_EQ(log.count("agentic lumo host: 1 blocking job(s) did not end within 2000 ms of the stop; left to end "
                        "alone"),
              1u)
        << log.text();

    // Still running after the host has gone, it ends once released.
    free_job();
    EXPECT_EQ(ended->get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace telvoro
