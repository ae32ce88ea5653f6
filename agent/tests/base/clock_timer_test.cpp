#include "base/clock_timer.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/await.h"

namespace telvoro {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// Collects the outcome of one wait.
struct WaitEnd {
    std::optional<error_code> ec;
    auto handler() {
        return [this](error_code e) { ec = e; };
    }
    [[nodiscard]] bool expired() const { return ec && !*ec; }
};

TEST(ClockTimer, OnTheRealClockItIsTheSystemsTimer) {
    asio::io_context io;
    ClockTimer timer(io.get_executor(), real_clock());
    WaitEnd end;
    timer.expires_after(1ms);
    timer.async_wait(end.handler());
    io.run();
    EXPECT_TRUE(end.expired());
}

// A job left to end alone at a stop may drop its timer while the exit
// destroys the process's statics: the real clock is still there for it.
TEST(ClockTimerDeathTest, ATimerOnTheRealClockMayBeDroppedAfterTheExitsDestructors) {
    // A fresh process, where nothing has made the real clock yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static asio::io_context* io = nullptr;
            static ClockTimer* timer = nullptr;
            // Registered before the clock is first made, so it runs after
            // the clock's destructor would have.
            std::atexit([] {
                timer->expires_after(1s);
                delete timer;
            });
            io = new asio::io_context;
            timer = new ClockTimer(io->get_executor(), real_clock());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A context that runs out of ready work without stopping, a clock that moves
// only when told, and a timer on both.
class ClockTimerOnAFakeClock : public ::testing::Test {
protected:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    FakeClock clock;
    ClockTimer timer{io.get_executor(), clock};
};

TEST_F(ClockTimerOnAFakeClock, ExpiresWhenTheClockIsMovedToItsExpiry) {
    WaitEnd end;
    timer.expires_after(10s);
    EXPECT_EQ(timer.expiry(), clock.now() + 10s);
    timer.async_wait(end.handler());
    EXPECT_EQ(clock.wakes_pending(), 1u);
    EXPECT_EQ(clock.next_wake(), timer.expiry());

    clock.advance(10s - 1ns);
    io.poll();
    EXPECT_FALSE(end.ec);
    clock.advance(1ns);
    EXPECT_EQ(clock.wakes_pending(), 0u);
    io.poll();
    EXPECT_TRUE(end.expired());

    // Waiting again on an expiry already passed ends at once, as Asio's own.
    WaitEnd again;
    timer.async_wait(again.handler());
    io.poll();
    EXPECT_TRUE(again.expired());
}

TEST_F(ClockTimerOnAFakeClock, CancellingOrRearmingEndsThePendingWaitAsAborted) {

    WaitEnd cancelled;
    timer.expires_after(5s);
    timer.async_wait(cancelled.handler());
    timer.cancel();
    io.poll();
    EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);
    EXPECT_EQ(clock.wakes_pending(), 0u);

    WaitEnd rearmed;
    timer.async_wait(rearmed.handler());
    clock.advance(1s);
    timer.expires_after(5s);  // the first expiry's wake is withdrawn
    io.poll();
    EXPECT_EQ(rearmed.ec, asio::error::operation_aborted);

    // A wake that is already posted when the timer is re-armed does not end
    // the next wait.
    WaitEnd late;
    timer.async_wait(late.handler());
    clock.advance(5s);
    timer.expires_after(5s);
    WaitEnd next;
    timer.async_wait(next.handler());
    io.poll();
    EXPECT_EQ(late.ec, asio::error::operation_aborted);
    EXPECT_FALSE(next.ec);
    clock.advance(5s);
    io.poll();
    EXPECT_TRUE(next.expired());
}

TEST_F(ClockTimerOnAFakeClock, ACoroutineAwaitsItAndADestroyedTimerEndsItsWait) {
    std::optional<error_code> awaited;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            ClockTimer awaited_timer(co_await asio::this_coro::executor, clock);
            awaited_timer.expires_after(30s);
            auto [ec] = co_await awaited_timer.async_wait(kAwait);
            awaited = ec;
        },
        asio::detached);
    io.poll();
    ASSERT_EQ(clock.wakes_pending(), 1u);
    clock.advance(30s);
    io.poll();
    EXPECT_EQ(awaited, error_code{});

    WaitEnd orphaned;
    {
        ClockTimer orphaning(io.get_executor(), clock);
        orphaning.expires_after(1s);
        orphaning.async_wait(orphaned.handler());
    }
    EXPECT_EQ(clock.wakes_pending(), 0u);
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(orphaned.ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace telvoro
