// A pass over the records the home's user may have planted: however many
// holders never answer, the pass waits on them together once, ends at once at
// a stop, holds up no caller that need not wait, and asks a silent holder
// again only once its retry is due. Driven by a test clock at the product's
// own limits.

#include <future>

#include <gtest/gtest.h>

#include "base/stop_flag.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "sessions/agent_sessions.h"
#include "sessions/planted_holders.h"
#include "sessions/records.h"
#include "sessions/registry.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PlantedHolders;
using testing::wait_until;

class RecordsPass : public ::testing::Test {
protected:
    RecordsPass() { registry_.clock = clock_; }

    // A pass on a thread of its own; it waits on the test clock.
    std::future<std::size_t> pass_in_background() {
        return std::async(std::launch::async, [this] { return reconcile_held_sessions(registry_, sessions_, hooks_); });
    }
    // A pass that the holders' answers (none) hold until the clock passes its limit.
    std::size_t pass_once_asked(const PlantedHolders& holders, int asked) {
        auto pass = pass_in_background();
        EXPECT_TRUE(wait_until([&] { return holders.accepted() == asked; })) << holders.accepted();
        clock_->advance(kReconcilePassLimit);
        return pass.get();
    }
    // A pass that must end without waiting on any holder; a wrong one is let go by the clock.
    std::size_t pass_without_waiting() {
        auto pass = pass_in_background();
        const bool ended = wait_until([&] { return pass.wait_for(0s) == std::future_status::ready; }, 10s);
        EXPECT_TRUE(ended) << "the pass waited on a holder";
        if (!ended) clock_->advance(kReconcilePassLimit);
        return pass.get();
    }

    testing::TempDir dir_{"telvoro-records-pass"};
    fs::path sessions_ = dir_ / "sessions";
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<HooksContext> hooks_ = std::make_shared<HooksContext>();
    SessionRegistry registry_;
};

TEST_F(RecordsPass, SilentHoldersAreWaitedOnTogetherAndAskedAgainOnlyWhenTheirRetryIsDue) {
    constexpr int kSilent = 12;
    PlantedHolders holders(sessions_, kSilent, {});

    // All of them asked before any answer is waited on: one wait for the lot.
    EXPECT_EQ(pass_once_asked(holders, kSilent), 0u);
    EXPECT_TRUE(list_registered_sessions(registry_).empty());
    for (const std::string& hid : holders.hids) {
        EXPECT_EQ(parse_meta(testing::slurp(meta_path(sessions_, hid)))->state, "running") << "a silent holder still runs";
    }

    // The next passes leave them be until their retry, which then doubles.
    EXPECT_EQ(pass_without_waiting(), 0u);
    clock_->advance(kUnansweredRetryFirst - kReconcilePassLimit - 1s);
    EXPECT_EQ(pass_without_waiting(), 0u);
    EXPECT_EQ(holders.accepted(), kSilent);
    clock_->advance(1s);
    EXPECT_EQ(pass_once_asked(holders, 2 * kSilent), 0u);
    clock_->advance(kUnansweredRetryFirst);
    EXPECT_EQ(pass_without_waiting(), 0u);
    EXPECT_EQ(holders.accepted(), 2 * kSilent);

    // What was remembered of them goes with their records.
    for (const std::string& hid : holders.hids) fs::remove(meta_path(sessions_, hid));
    EXPECT_EQ(pass_without_waiting(), 0u);
    EXPECT_FALSE(unanswered_until_later(registry_, holders.hids.front(), clock_->now()));
}

TEST_F(RecordsPass, AStopEndsAPassWaitingOnSilentHoldersAtOnce) {
    struct Case {
        const char* name;
        void (*stop)(SessionRegistry&);
    };
    const Case cases[] = {
        {"the host's stop", [](SessionRegistry& registry) { registry.pass_stop.request_stop(); }},
        {"the process's stop signal", [](SessionRegistry&) { request_stop(); }},
    };
    PlantedHolders holders(sessions_, 4, {});
    int asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRegistry registry;
        registry.clock = clock_;
        auto pass = std::async(std::launch::async, [&] { return reconcile_held_sessions(registry, sessions_, hooks_); });
        ASSERT_TRUE(wait_until([&] { return holders.accepted() > asked; }));
        c.stop(registry);
        // The clock never moves: only the stop ends the wait, well before
        // the holders could have been waited on in turn.
        EXPECT_TRUE(wait_until([&] { return pass.wait_for(0s) == std::future_status::ready; }, 3s));
        if (pass.wait_for(0s) != std::future_status::ready) clock_->advance(kReconcilePassLimit);
        EXPECT_EQ(pass.get(), 0u);
        reset_stop_flag();
        asked += 4;
        ASSERT_TRUE(wait_until([&] { return holders.accepted() == asked; }));
    }
}

TEST_F(RecordsPass, ACallerThatNeedNotWaitIsAnsweredWhileAPassWaits) {
    Meta finished;
    finished.hid = "dddddddd-0000-4000-8000-000000000001";
    finished.session_id = "finished";
    finished.state = "exited";
    finished.exit_code = 0;
    fs::create_directories(sessions_);
    ASSERT_TRUE(write_meta(sessions_, finished.hid, finished));
    PlantedHolders holders(sessions_, 4, {});

    auto waiting = pass_in_background();
    ASSERT_TRUE(wait_until([&] { return holders.accepted() == 4; }));
    // A list's pass answers at once with what the pass under way has published.
    EXPECT_EQ(pass_without_waiting(), 0u);
    const auto listed = list_registered_sessions(registry_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front()->session_id, "finished");
    clock_->advance(kReconcilePassLimit);
    EXPECT_EQ(waiting.get(), 0u);
}

}  // namespace
}  // namespace telvoro
