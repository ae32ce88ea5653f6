#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop_flag.h"
#include "fakes/wait_until.h"
#include "host/work_queue.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;

// A queue without threads: the test takes jobs in the queue's order itself.
struct Driven {
    std::shared_ptr<WorkQueue> queue = std::make_shared<WorkQueue>(WorkQueueSettings{});
    std::vector<std::string> ran;

    // A one-step job that notes its name when it runs.
    bool post(const WorkLane& lane, std::string name) {
        return queue->post(lane, [this, name] {
            ran.push_back(name);
            return false;
        });
    }
    // A job of `steps` steps, each noted.
    bool post_steps(const WorkLane& lane, std::string name, int steps) {
        auto left = std::make_shared<int>(steps);
        return queue->post(lane, [this, name, left] {
            ran.push_back(name);
            return --*left > 0;
        });
    }
    // Takes and runs every job the queue gives, one at a time.
    void run_all() {
        while (auto taken = queue->take()) {
            const bool again = taken->step();
            queue->finish(std::move(*taken), again);
        }
    }
};

const WorkLane kOwner = WorkLane::owner();
const WorkLane kAnn = WorkLane::caller("ann");
const WorkLane kBob = WorkLane::caller("bob");

TEST(WorkQueue, TheOwnerGoesFirstAndOtherCallersTakeTurnsWhateverTheirArrival) {
    Driven d;
    for (const char* name : {"ann1", "ann2", "ann3"}) d.post(kAnn, name);
    d.post(kBob, "bob1");
    d.post(WorkLane::unknown(), "unknown1");
    d.post(WorkLane::agent(), "agent1");
    d.post(kOwner, "owner1");
    d.post(kOwner, "owner2");
    d.run_all();
    EXPECT_EQ(d.ran, (std::vector<std::string>{"owner1", "agent1", "owner2", "ann1", "bob1", "unknown1", "ann2",
                                               "ann3"}));
}

// A long job goes back to the end of its lane after each step: one caller's
// hash never keeps another caller's short job, or its own next one, waiting.
TEST(WorkQueue, ALongJobTakesOneStepAtATimeInItsTurn) {
    Driven d;
    d.post_steps(kAnn, "ann-hash", 3);
    d.post(kAnn, "ann-stat");
    d.post(kBob, "bob-list");
    d.run_all();
    EXPECT_EQ(d.ran, (std::vector<std::string>{"ann-hash", "bob-list", "ann-stat", "ann-hash", "ann-hash"}));

    Driven owner;
    owner.post_steps(kAnn, "ann-hash", 2);
    owner.post_steps(kOwner, "owner-hash", 2);
    owner.post(kOwner, "owner-detect");
    owner.run_all();
    EXPECT_EQ(owner.ran,
              (std::vector<std::string>{"owner-hash", "owner-detect", "owner-hash", "ann-hash", "ann-hash"}));
}

// With the product's 8 threads, other callers never run more than 6 jobs at
// once: 2 threads stay for the owner's (and the agent's) work.
TEST(WorkQueue, OtherCallersTogetherLeaveTheOwnerItsThreads) {
    Driven d;
    ASSERT_EQ(d.queue->settings().threads, 8u);
    ASSERT_EQ(d.queue->settings().owner_threads, 2u);
    for (int i = 0; i < 4; ++i) {
        d.post(kAnn, "ann");
        d.post(kBob, "bob");
    }
    std::vector<WorkQueue::Taken> running;
    while (auto taken = d.queue->take()) running.push_back(std::move(*taken));
    EXPECT_EQ(running.size(), 6u);
    EXPECT_EQ(d.queue->queued(), 2u);  // waiting although threads are free

    d.post(kOwner, "owner1");
    d.post(kOwner, "owner2");
    d.post(kOwner, "owner3");
    for (int i = 0; i < 2; ++i) {
        auto taken = d.queue->take();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->lane, kOwner);
        running.push_back(std::move(*taken));
    }
    // Owner jobs may take any thread: nothing stops a third but the thread count, which the workers hold.
    auto third = d.queue->take();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->lane, kOwner);

    // One of the others ends: the next other caller in turn may run.
    d.queue->finish(std::move(running.front()), false);
    auto next = d.queue->take();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->lane.ahead());
}

// The product's bounds: 32 jobs held per caller, 96 for all other callers
// together (callers not known yet count as one); the owner is never refused.
TEST(WorkQueue, WhatOtherCallersHoldIsBoundedPerCallerAndTogether) {
    Driven d;
    ASSERT_EQ(d.queue->settings().per_caller, 32u);
    ASSERT_EQ(d.queue->settings().others, 96u);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(d.post(kAnn, "ann"));
    WorkQueue::Step kept = [] { return false; };
    EXPECT_FALSE(d.queue->post(kAnn, kept));
    EXPECT_TRUE(kept) << "a refused job is left to its caller";

    for (int i = 0; i < 32; ++i) ASSERT_TRUE(d.post(kBob, "bob"));
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(d.post(WorkLane::unknown(), "unknown"));
    EXPECT_FALSE(d.post(WorkLane::unknown(), "unknown"));
    EXPECT_FALSE(d.post(WorkLane::caller("cid"), "cid")) << "96 held together";
    EXPECT_TRUE(d.post(kOwner, "owner"));
    EXPECT_TRUE(d.post(WorkLane::agent(), "agent"));

    // A job held is counted while it runs and while its steps wait in turn.
    auto taken = d.queue->take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->lane, kOwner);
    d.queue->finish(std::move(*taken), false);
    d.queue->finish(std::move(*d.queue->take()), false);  // the agent's
    taken = d.queue->take();
    ASSERT_EQ(taken->lane, kAnn);
    d.queue->finish(std::move(*taken), true);
    EXPECT_FALSE(d.post(WorkLane::caller("cid"), "cid"));
    taken = d.queue->take();
    ASSERT_EQ(taken->lane, kBob);
    d.queue->finish(std::move(*taken), false);
    EXPECT_TRUE(d.post(WorkLane::caller("cid"), "cid"));
}

// At the stop queued jobs are dropped unrun, a running job's next step is not
// taken, nothing new gets in, and the workers are joined.
TEST(WorkQueue, TheStopDropsQueuedWorkAndEndsALongJobAtItsNextStep) {
    Driven d;
    auto held = std::make_shared<int>(0);
    bool ran = false;
    ASSERT_TRUE(d.queue->post(kAnn, [held, &ran] { return ran = true, false; }));
    ASSERT_TRUE(d.queue->post(kOwner, [held, &ran] { return ran = true, false; }));
    EXPECT_TRUE(d.queue->stop().empty());
    EXPECT_EQ(held.use_count(), 1) << "the queued jobs are gone";
    EXPECT_FALSE(ran);
    EXPECT_EQ(d.queue->queued(), 0u);
    EXPECT_FALSE(d.post(kOwner, "late"));

    auto queue = std::make_shared<WorkQueue>(WorkQueueSettings{.threads = 2, .owner_threads = 1});
    ASSERT_TRUE(queue->start("test-work"));
    std::promise<void> stepping;
    std::atomic<int> steps{0};
    ASSERT_TRUE(queue->post(kAnn, [&] {
        if (steps.fetch_add(1) == 1) stepping.set_value();
        return true;  // never done on its own
    }));
    ASSERT_EQ(stepping.get_future().wait_for(30s), std::future_status::ready);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(queue->stop().empty()) << "joined, none left to end alone";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    const int after = steps.load();
    EXPECT_FALSE(queue->post(kOwner, [] { return false; }));
    EXPECT_EQ(steps.load(), after);
}

// Long work that looks at work_stop_requested as it goes: ending the other
// callers' work reaches their running and queued jobs, never the owner's,
// and the queue's stop reaches the rest, so the stop never waits out its limit.
TEST(WorkQueue, StepsSeeTheirCallersWorkEndedAndTheQueuesStop) {
    auto queue = std::make_shared<WorkQueue>(WorkQueueSettings{.threads = 3, .owner_threads = 1});
    ASSERT_TRUE(queue->start("test-work"));
    std::atomic<int> running{0};
    std::atomic<int> saw_stop{0};
    std::atomic<bool> owner_saw_stop{false};
    const auto long_work = [&](std::atomic<bool>* owner_flag) {
        return [&, owner_flag] {
            ++running;
            // Bounded, so a fault fails the test instead of hanging it.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (!work_stop_requested() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
            if (work_stop_requested()) owner_flag ? owner_flag->store(true) : void(++saw_stop);
            return false;
        };
    };
    // Two threads for others: ann and bob run, carl waits in turn.
    const WorkLane ann = WorkLane::caller("ann");
    const WorkLane bob = WorkLane::caller("bob");
    const WorkLane carl = WorkLane::caller("carl");
    ASSERT_TRUE(queue->post(ann, long_work(nullptr)));
    ASSERT_TRUE(queue->post(bob, long_work(nullptr)));
    ASSERT_TRUE(queue->post(kOwner, long_work(&owner_saw_stop)));
    ASSERT_TRUE(testing::wait_until([&] { return running == 3; }));
    ASSERT_TRUE(queue->post(carl, long_work(nullptr)));

    EXPECT_EQ(queue->end_others_work(), 3u);
    ASSERT_TRUE(testing::wait_until([&] { return saw_stop == 3; })) << saw_stop;
    EXPECT_TRUE(carl.work_ended()) << "queued work is ended too";
    EXPECT_FALSE(owner_saw_stop.load());
    EXPECT_EQ(queue->end_others_work(), 0u);

    EXPECT_TRUE(queue->stop().empty()) << "the owner's work saw the stop";
    EXPECT_TRUE(owner_saw_stop.load());
    EXPECT_FALSE(work_stop_requested()) << "outside a job";
}

// What a caller's job allocates is charged to it while it runs: past its
// caller's limit its work is ended and its next step sees that; what it held
// leaves its caller with it, while the caller's other work goes on; the next
// job on that thread starts from nothing, and the owner's work is charged
// nothing.
TEST(WorkQueue, ACallersJobPastItsCallersMemoryIsEndedAndItsChargeEndsWithIt) {
    constexpr std::size_t kLimit = 1 << 20;
    // One thread for others: every caller's job runs on the same one.
    auto queue = std::make_shared<WorkQueue>(
        WorkQueueSettings{.threads = 2, .owner_threads = 1, .caller_memory = kLimit});
    ASSERT_TRUE(queue->start("test-work"));
    struct Seen {
        std::size_t held_at_start = 0;
        bool passed = false;
        bool ended_at_next_step = false;
    };
    // A job that keeps `bytes` from its first step to its end, and looks once more.
    const auto keeping = [](std::size_t bytes, std::promise<Seen>& seen) {
        auto kept = std::make_shared<std::vector<char>>();
        return [&seen, kept, bytes, first = true, result = Seen{}]() mutable {
            if (!first) {
                result.ended_at_next_step = work_stop_requested();
                seen.set_value(result);
                return false;
            }
            first = false;
            const AllocationAccount* account = current_allocation_account();
            result.held_at_start = account ? account->held() : 0;
            kept->resize(bytes);
            result.passed = account && account->passed();
            return true;
        };
    };
    const auto run = [&](const WorkLane& lane, std::size_t bytes) {
        std::promise<Seen> seen;
        EXPECT_TRUE(queue->post(lane, keeping(bytes, seen)));
        auto future = seen.get_future();
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    };
    // The same caller's work on another connection, stepping meanwhile.
    const WorkLane listing = WorkLane::caller("ann");
    std::atomic<bool> listed{false};
    std::promise<bool> listing_ended;
    ASSERT_TRUE(queue->post(listing, [&] {
        if (!listed.load()) return true;
        listing_ended.set_value(work_stop_requested());
        return false;
    }));

    const WorkLane over = WorkLane::caller("ann");
    const Seen first = run(over, 2 * kLimit);
    EXPECT_TRUE(first.passed);
    EXPECT_TRUE(first.ended_at_next_step);
    EXPECT_TRUE(over.work_ended());
    // Handed back: what it kept went with it.
    ASSERT_TRUE(testing::wait_until([&] { return queue->others_held() == 1; }));

    for (const WorkLane& lane : {WorkLane::caller("ann"), WorkLane::caller("bob")}) {
        const Seen after = run(lane, kLimit / 2);
        EXPECT_LT(after.held_at_start, 4096u) << lane.account;
        EXPECT_FALSE(after.passed) << lane.account;
        EXPECT_FALSE(after.ended_at_next_step) << lane.account;
        EXPECT_FALSE(lane.work_ended()) << lane.account;
        ASSERT_TRUE(testing::wait_until([&] { return queue->others_held() == 1; }));
    }
    listed.store(true);
    auto listing_seen = listing_ended.get_future();
    ASSERT_EQ(listing_seen.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(listing_seen.get());
    EXPECT_FALSE(listing.work_ended());

    std::promise<bool> owner;
    ASSERT_TRUE(queue->post(kOwner, [&owner] {
        std::vector<char> large(4 * kLimit);
        owner.set_value(current_allocation_account() == nullptr && !work_stop_requested() && large.size() == 4 * kLimit);
        return false;
    }));
    auto owner_seen = owner.get_future();
    ASSERT_EQ(owner_seen.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(owner_seen.get());
    EXPECT_TRUE(queue->stop().empty());
}

}  // namespace
}  // namespace telvoro
