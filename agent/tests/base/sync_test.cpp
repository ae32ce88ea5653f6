#include <poll.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/oneshot.h"
#include "base/stop_flag.h"
#include "base/thread.h"
#include "base/watch.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Runs `fn` on a helper thread after `delay`.
template <class Fn>
std::jthread later(std::chrono::milliseconds delay, Fn fn) {
    return std::jthread([delay, fn = std::move(fn)]() mutable {
        std::this_thread::sleep_for(delay);
        fn();
    });
}

// ---- channel ----------------------------------------------------------------

TEST(Channel, KeepsOrderAndReportsEmptyWithoutWaiting) {
    auto [tx, rx] = make_channel<int>();
    auto tx2 = tx;
    EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.try_receive().value(), 1);
    EXPECT_EQ(rx.receive_for(0ms).value(), 2);
    EXPECT_EQ(rx.try_receive().value(), 3);
    EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
}

TEST(Channel, DeadlineReceiveTimesOut) {
    auto [tx, rx] = make_channel<int>();
    const auto start = Steady::now();
    EXPECT_EQ(rx.receive_for(60ms).error(), RecvError::Empty);
    EXPECT_GE(Steady::now() - start, 60ms);
}

TEST(Channel, WaitingReceiverWakesOnSendFromAnotherThread) {
    auto [tx, rx] = make_channel<std::string>();
    const auto start = Steady::now();
    auto sender = later(30ms, [tx = std::move(tx)] { tx.send("hello"); });
    EXPECT_EQ(rx.receive_for(10s).value(), "hello");
    EXPECT_LT(Steady::now() - start, 5s);
}

TEST(Channel, SendersGoneIsReportedAfterWhatTheySent) {
    auto [tx, rx] = make_channel<int>();
    {
        auto copy = tx;
        copy.send(7);
        tx = Sender<int>();  // drops the original; the copy still holds it open
        EXPECT_EQ(rx.try_receive().value(), 7);
        EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
        copy.send(8);
    }
    EXPECT_EQ(rx.try_receive().value(), 8);
    EXPECT_EQ(rx.try_receive().error(), RecvError::Closed);
    EXPECT_EQ(rx.receive_for(10s).error(), RecvError::Closed);  // at once, no waiting
}

TEST(Channel, WaitingReceiverWakesWhenLastSenderLeaves) {
    auto [tx, rx] = make_channel<int>();
    const auto start = Steady::now();
    auto dropper = later(30ms, [tx = std::move(tx)]() mutable { tx = Sender<int>(); });
    EXPECT_EQ(rx.receive_for(10s).error(), RecvError::Closed);
    EXPECT_LT(Steady::now() - start, 5s);
}

// A wait on the channel and on a descriptor at once (the stop's): a value,
// the last sender leaving, or the stop ends it, each at once.
TEST(Channel, AWaitOnADescriptorTooEndsAtOnceWhicheverComes) {
    reset_stop_flag();
    const auto far = Steady::now() + 1h;
    {
        auto [tx, rx] = make_channel<int>();
        auto sender = later(30ms, [tx = std::move(tx)] { tx.send(4); });
        EXPECT_EQ(rx.receive_until(far, stop_wake_fd()).value(), 4);
    }
    {
        auto [tx, rx] = make_channel<int>();
        auto dropper = later(30ms, [tx = std::move(tx)]() mutable { tx = Sender<int>(); });
        EXPECT_EQ(rx.receive_until(far, stop_wake_fd()).error(), RecvError::Closed);
    }
    auto [tx, rx] = make_channel<int>();
    auto stopper = later(30ms, [] { request_stop(); });
    EXPECT_EQ(rx.receive_until(far, stop_wake_fd()).error(), RecvError::Empty);
    EXPECT_TRUE(stop_requested());
    EXPECT_LT(Steady::now() + 1h - far, 30s);
    reset_stop_flag();
    EXPECT_EQ(rx.receive_until(Steady::now() + 20ms, stop_wake_fd()).error(), RecvError::Empty);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_FALSE(tx.receiver_gone());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(Sender<int>().send(1));
}

// ---- watch ------------------------------------------------------------------

TEST(Watch, StoreBumpsVersionAndWakesWaiters) {
    auto [writer, reader] = make_watch<int>(10);
    EXPECT_EQ(reader.current().value, 10);
    EXPECT_EQ(reader.version(), 0u);
    // Nothing newer than what was seen: the deadline passes.
    EXPECT_EQ(reader.wait_newer_for(0, 40ms), WatchWait::Timeout);

    const auto start = Steady::now();
    auto storer = later(30ms, [&writer] { writer.store(11); });
    EXPECT_EQ(reader.wait_newer_for(0, 10s), WatchWait::Changed);
    EXPECT_LT(Steady::now() - start, 5s);
    storer.join();
    EXPECT_EQ(reader.get(), 11);
    EXPECT_EQ(reader.version(), 1u);

    writer.update([](int& v) { v += 5; });
    const auto seen = reader.current();
    EXPECT_EQ(seen.value, 16);
    EXPECT_EQ(seen.version, 2u);
    // A version older than the current one is answered at once.
    EXPECT_EQ(reader.wait_newer_for(1, 0ms), WatchWait::Changed);
}

TEST(Watch, ClosingWakesWaitersButANewerValueStillCounts) {
    auto [writer, reader] = make_watch<int>(0);
    const auto start = Steady::now();
    auto closer = later(30ms, [&writer] { writer.close(); });
    EXPECT_EQ(reader.wait_newer(0), WatchWait::Closed);
    EXPECT_LT(Steady::now() - start, 5s);
    closer.join();
    EXPECT_TRUE(reader.closed());

    auto [writer2, reader2] = make_watch<int>(0);
    writer2.store(1);
    { auto gone = std::move(writer2); }  // dropping the writer closes the watch
    EXPECT_EQ(reader2.wait_newer_for(0, 10s), WatchWait::Changed);
    EXPECT_EQ(reader2.wait_newer_for(1, 10s), WatchWait::Closed);
    EXPECT_EQ(reader2.get(), 1);

    EXPECT_EQ(WatchReader<int>().wait_newer(0), WatchWait::Closed);
}

TEST(Watch, CallbacksRunOnEveryChangeUntilUnsubscribed) {
    auto [writer, reader] = make_watch<int>(0);
    std::vector<int> seen;
    auto subscription = reader.on_change([&seen, r = reader] { seen.push_back(r.get()); });
    writer.store(1);
    writer.update([](int& v) { v = 2; });
    subscription.reset();
    writer.store(3);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));

    int closes = 0;
    auto on_close = reader.on_change([&closes] { ++closes; });
    writer.close();
    writer.store(4);  // ignored once closed
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(reader.get(), 3);
}

// ---- one-shot ----------------------------------------------------------------

TEST(Oneshot, PollsWithoutWaitingAndHandsTheValueOverOnce) {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_EQ(rx.try_take().error(), RecvError::Empty);
    EXPECT_EQ(rx.wait_for(40ms).error(), RecvError::Empty);
    EXPECT_TRUE(tx.set("done"));
    EXPECT_FALSE(tx.set("again"));
    EXPECT_EQ(rx.try_take().value(), "done");
    EXPECT_EQ(rx.try_take().error(), RecvError::Closed);
}

TEST(Oneshot, WaiterWakesOnSetOrWhenTheSenderLeavesWithout) {
    auto [tx, rx] = make_oneshot<int>();
    auto setter = later(30ms, [tx = std::move(tx)]() mutable { tx.set(5); });
    EXPECT_EQ(rx.wait_for(10s).value(), 5);

    auto [tx2, rx2] = make_oneshot<int>();
    const auto start = Steady::now();
    auto dropper = later(30ms, [tx2 = std::move(tx2)]() mutable { tx2 = OneshotSender<int>(); });
    EXPECT_EQ(rx2.wait_for(10s).error(), RecvError::Closed);
    EXPECT_LT(Steady::now() - start, 5s);

    auto [tx3, rx3] = make_oneshot<int>();
    { auto gone = std::move(rx3); }
    EXPECT_FALSE(tx3.set(1));
}

// ---- stop flag, threads, clock ----------------------------------------------

TEST(StopFlag, SignalSetsTheFlag) {
    reset_stop_flag();
    ASSERT_TRUE(install_stop_signal_handlers().has_value());
    EXPECT_FALSE(stop_requested());
    pollfd wake{stop_wake_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&wake, 1, 0), 0);
    std::raise(SIGTERM);
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(::poll(&wake, 1, 0), 1);  // a wait on it ends
    reset_stop_flag();
    std::raise(SIGINT);
    EXPECT_TRUE(stop_requested());
    reset_stop_flag();
}

TEST(Thread, KernelNameIsCutTo15BytesWithoutSplittingACharacter) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"whoami", "whoami"},
        {"automation-scheduler", "automation-sche"},
        {"123456789012345", "123456789012345"},
        {"12345678901234\xc3\xa9", "12345678901234"},  // é would straddle byte 15
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.name), c.expected) << c.name;
}

TEST(Thread, SpawnedThreadCarriesItsNameAndSeesStopRequests) {
    std::string name;
    auto thread = spawn_named_thread("automation-scheduler", [&name] { name = current_thread_name(); });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(name, "automation-sche");

    bool saw_stop = false;
    {
        auto stoppable = spawn_named_thread("bridge", [&saw_stop](std::stop_token token) {
            while (!token.stop_requested()) std::this_thread::sleep_for(5ms);
            saw_stop = true;
        });
        ASSERT_TRUE(stoppable.has_value());
    }  // the jthread asks it to stop and joins
    EXPECT_TRUE(saw_stop);
}

TEST(FakeClock, MovesOnlyWhenTold) {
    FakeClock clock(1000);
    const auto start = clock.now();
    EXPECT_EQ(clock.now_unix(), 1000);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - start, 1500ms);
    EXPECT_EQ(clock.now_unix(), 1001);
    clock.advance(500ms);
    EXPECT_EQ(clock.now_unix(), 1002);
    clock.set_unix(50);
    EXPECT_EQ(clock.now_unix(), 50);
    EXPECT_EQ(clock.now() - start, 2s);
}

}  // namespace
}  // namespace telvoro
