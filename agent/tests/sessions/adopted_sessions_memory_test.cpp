// What the sessions adopted from planted records hold: holders that each take
// the mirror and send megabytes of output at once are adopted only up to the
// cap, each keeping a window of its output, with a mirror thread apiece.

#include <gtest/gtest.h>

#include "fakes/counted_allocations.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "sessions/agent_sessions.h"
#include "sessions/planted_holders.h"
#include "sessions/registry.h"

namespace telvoro {
namespace {

using testing::counted::PeakRise;

constexpr int kFlooding = 40;
constexpr std::size_t kFrames = 96;
constexpr std::size_t kFrameBytes = 32 * 1024;  // 3 MiB a holder
// Kept whole, the output of them all took 120 MiB.
constexpr std::size_t kMostHeld = 64u << 20;

TEST(AdoptedMemory, FloodingHoldersAreAdoptedUpToTheCapEachKeepingItsWindow) {
    testing::TempDir dir("telvoro-adopted-memory");
    const auto sessions = dir / "sessions";
    testing::PlantedHolders holders(sessions, kFlooding, {.answers = true, .frames = kFrames, .frame_bytes = kFrameBytes});
    SessionRegistry registry;
    const auto hooks = std::make_shared<HooksContext>();
    const PeakRise rise;

    EXPECT_EQ(reconcile_held_sessions(registry, sessions, hooks), kMaxAdoptedSessions);
    const auto listed = list_registered_sessions(registry);
    ASSERT_EQ(listed.size(), kMaxAdoptedSessions);
    ASSERT_TRUE(testing::wait_until([&] {
        return std::ranges::all_of(listed, [](const HeldSessionRef& s) { return session_output_seq(*s) == kFrames; });
    }));
    for (const HeldSessionRef& session : listed) {
        EXPECT_LE(session_output_bytes_since(*session, 0), kMaxAdoptedRecentBytes);
        EXPECT_GE(session_output_bytes_since(*session, 0), kMaxAdoptedRecentBytes - kFrameBytes) << "the newest are kept";
    }
    EXPECT_EQ(registry.threads.running(), kMaxAdoptedSessions);
    EXPECT_LT(rise.bytes(), kMostHeld);

    // Those beyond the cap are not asked on the passes after, either.
    EXPECT_EQ(reconcile_held_sessions(registry, sessions, hooks), 0u);
    EXPECT_EQ(holders.accepted(), static_cast<int>(kMaxAdoptedSessions));
}

}  // namespace
}  // namespace telvoro
