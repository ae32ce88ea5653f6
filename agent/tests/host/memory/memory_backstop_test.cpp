#include "host/memory/memory_backstop.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"
#include "host/memory/memory_turns.h"
#include "host/work_queue.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// A process whose memory the test sets; giving back brings it to `after_give_back`.
struct FakeProcess {
    std::size_t bytes = 0;
    std::size_t after_give_back = 0;
    int given_back = 0;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

    std::shared_ptr<MemoryBackstop> backstop() {
        MemoryBackstopSettings settings;
        settings.measure = [this] { return bytes; };
        settings.give_back = [this] {
            ++given_back;
            bytes = after_give_back;
        };
        settings.clock = clock;
        return std::make_shared<MemoryBackstop>(std::move(settings));
    }
    void set(std::size_t mib, std::size_t mib_after_give_back) {
        bytes = mib * kMiB;
        after_give_back = mib_after_give_back * kMiB;
    }
};

// The product's marks: on at 192 MiB, off under 160 MiB, a look every 250 ms;
// memory the allocator keeps free is given back (at most once a second)
// before a reading at a mark counts, and the look after the give-back counts.
TEST(MemoryBackstop, TurnsOnAtTheHighMarkAndOffUnderTheLowMark) {
    testing::LogCapture log;
    FakeProcess process;
    auto backstop = process.backstop();
    ASSERT_EQ(backstop->settings().high, 192 * kMiB);
    ASSERT_EQ(backstop->settings().low, 160 * kMiB);
    ASSERT_EQ(backstop->settings().every, 250ms);
    ASSERT_EQ(backstop->settings().give_back_every, 1s);
    struct Look {
        std::size_t mib;
        std::size_t mib_after_give_back;
        bool pressing;
        bool gives_back;
    };
    const std::vector<Look> looks = {
        {100, 100, false, false},
        {191, 191, false, false},
        {200, 150, false, true},   // freed memory the allocator kept: given back, and this look waits
        {150, 150, false, false},
        {192, 192, true, false},   // given back under a second ago: the reading counts at once
        {170, 170, true, false},   // between the marks: still on
        {160, 160, true, true},    // at the low mark a second later: given back, waits
        {160, 160, true, false},
        {159, 159, false, false},
        {180, 180, false, false},  // between the marks from below: still off
        {250, 250, false, true},   // it was all the agent's: the look after counts
        {250, 250, true, false},
    };
    for (std::size_t i = 0; i < looks.size(); ++i) {
        process.set(looks[i].mib, looks[i].mib_after_give_back);
        const int given_back = process.given_back;
        backstop->check(nullptr, nullptr);
        EXPECT_EQ(backstop->pressing(), looks[i].pressing) << "look " << i << " at " << looks[i].mib << " MiB";
        EXPECT_EQ(process.given_back - given_back, looks[i].gives_back ? 1 : 0) << "look " << i;
        EXPECT_EQ(backstop->reading_waits(), looks[i].gives_back) << "look " << i;
        process.clock->advance(backstop->settings().every);
    }
    EXPECT_EQ(log.count("near the ceiling"), 2u);
    EXPECT_EQ(log.count("callers without Owner access are served again"), 1u);

    // Giving back walks the heap: at most once a second however often it looks.
    const int before = process.given_back;
    process.set(300, 300);
    for (int i = 0; i < 4; ++i) {
        backstop->check(nullptr, nullptr);
        process.clock->advance(250ms);
    }
    EXPECT_EQ(process.given_back - before, 1);
    EXPECT_TRUE(backstop->pressing());
}

// Near the ceiling the largest holds of other callers are ended until they
// cover what is above the low mark; when the holds cannot explain it, every
// job of other callers is ended. The owner's work never is.
TEST(MemoryBackstop, EndsTheLargestWorkAndAllOthersWorkWhenHoldsCannotExplainTheMemory) {
    FakeProcess process;
    auto backstop = process.backstop();
    auto turns = std::make_shared<MemoryTurns>(kOthersAnswerMemory);
    WorkQueue pool(WorkQueueSettings{});  // driven by hand: no threads
    const WorkLane ann = WorkLane::caller("ann");
    const WorkLane bob = WorkLane::caller("bob");
    const WorkLane carl = WorkLane::caller("carl");
    std::vector<std::shared_ptr<MemoryHold>> holds;
    const auto hold = [&](const WorkLane& lane, std::size_t bytes) {
        turns->take(lane, bytes, [&holds](std::shared_ptr<MemoryHold> held) { holds.push_back(std::move(held)); });
    };
    hold(ann, 60 * kMiB);
    hold(bob, 1 * kMiB);
    hold(WorkLane::owner(), 500 * kMiB);
    ASSERT_TRUE(pool.post(carl, [] { return false; }));  // memory no hold counts
    ASSERT_TRUE(pool.post(WorkLane::owner(), [] { return false; }));

    process.set(200, 200);  // 40 MiB above the low mark: ann's hold covers it
    backstop->check(turns.get(), &pool);
    EXPECT_FALSE(ann.work_ended()) << "the first look gives free memory back; the next counts";
    process.clock->advance(250ms);
    backstop->check(turns.get(), &pool);
    EXPECT_TRUE(ann.work_ended());
    EXPECT_FALSE(bob.work_ended());
    EXPECT_FALSE(carl.work_ended());

    holds[0].reset();  // ann's work ended, yet the memory stays
    process.clock->advance(250ms);
    backstop->check(turns.get(), &pool);
    EXPECT_TRUE(bob.work_ended());
    EXPECT_TRUE(carl.work_ended());
    auto owner_job = pool.take();
    ASSERT_TRUE(owner_job);
    EXPECT_EQ(owner_job->lane, WorkLane::owner());
    EXPECT_FALSE(owner_job->lane.work_ended());
    EXPECT_FALSE(holds[2]->ended()) << "the owner's hold";

    // An answer not begun yet waits, however little it asks, until the
    // memory is back under the low mark.
    hold(WorkLane::caller("dave"), 1);
    EXPECT_EQ(holds.size(), 3u);
    process.set(159, 159);
    backstop->check(turns.get(), &pool);
    EXPECT_FALSE(backstop->pressing());
    EXPECT_EQ(holds.size(), 4u);
}

// The process's own figure follows what it holds.
TEST(MemoryBackstop, TheProcessFigureGrowsWithWhatTheProcessHolds) {
    const std::size_t before = process_memory_bytes();
    ASSERT_GT(before, 0u);
    std::vector<char> held(64 * kMiB, 'x');
    const std::size_t after = process_memory_bytes();
    EXPECT_GE(after, before + 48 * kMiB) << held[held.size() / 2];
}

bool has_thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) return true;
    }
    return false;
}

// Freed pages in the middle of the heap go back to the system, walked on a
// thread of the give-back's own rather than the caller's.
TEST(MemoryBackstop, FreeHeapGoesBackOnAThreadOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#endif
    ASSERT_NE(current_thread_name(), "heap give-back");
    // Small pieces, every sixteenth kept, so that freeing leaves holes that
    // only a walk of the heap hands back.
    std::vector<std::unique_ptr<char[]>> pieces;
    for (int i = 0; i < 16 * 1024; ++i) {
        pieces.push_back(std::make_unique<char[]>(4096));
        pieces.back()[0] = static_cast<char>(i);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i % 16 != 0) pieces[i].reset();
    }
    const std::size_t before = process_memory_bytes();
    give_back_free_heap();
    EXPECT_TRUE(testing::wait_until([&] { return process_memory_bytes() + 32 * kMiB <= before; }))
        << before << " bytes before, " << process_memory_bytes() << " now";
    EXPECT_TRUE(has_thread_named("heap give-back"));
}

}  // namespace
}  // namespace telvoro
