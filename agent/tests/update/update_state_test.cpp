/*
 * Checks how saved update state is read from text, printed, written to a directory and loaded
 * back, and the decisions drawn from it: which channel applies, which versions are refused and
 * which paths sit beside the executable. Parsing and printing are tested on plain strings, while
 * saving and loading go through update.json in a temporary directory. The time-based rule takes
 * the current time as an argument, so no test has to wait.
 */
#include "update/update_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

using testing::TempDir;

TEST(UpdateState, ReadsWhatTheFileHolds) {
    struct Case {
        const char* text;
        bool empty;
        std::uint32_t failures;
    };
    const Case cases[] = {
        {"{}", true, 0},
        {R"({"failures":3})", false, 3},
        // A trial without `running` makes the whole file unreadable.
        {R"({"failures":3,"trial":{"version":"1.2.55","previous":"1.2.54","channel":"stable",
            "installed_at":1,"starts":1,"crashes":0}})", true, 0},
        {R"({"failures":3,"failures":4})", true, 0},  // a key twice
        {R"({"failures":"3"})", true, 0},
        {R"({"failures":3} x)", true, 0},
        {"not json", true, 0},
    };
    for (const Case& c : cases) {
        const auto state = parse_update_state(c.text);
        // A refused text becomes a default state here, so one bad part also drops the good ones:
        // the rows holding "failures":3 beside something malformed must end at 0, not 3.
        const UpdateState loaded = state.value_or(UpdateState{});
        EXPECT_EQ(loaded.failures, c.failures) << c.text;
        EXPECT_EQ(loaded == UpdateState{}, c.empty) << c.text;
    }
}

TEST(UpdateState, WritesKeysInOrderAndLeavesEmptyOnesOut) {
    // The keys listed here are printed even when they hold nothing, as null, [] or 0. bad_at,
    // issued and vipd_result, which the round trip below fills, must not appear for an empty
    // state.
    EXPECT_EQ(update_state_text(UpdateState{}),
              "{\n  \"trial\": null,\n  \"bad\": [],\n  \"pending\": [],\n  \"last_check\": null,\n"
              "  \"failures\": 0,\n  \"channel\": null,\n  \"last_result\": null\n}");
}

TEST(UpdateState, RoundTripsThroughTheFileSynced) {
    TempDir dir("update-state");
    UpdateState state;
    Trial trial;
    trial.version = "1.2.55";
    trial.previous = "1.2.54";
    trial.channel = "owner";
    trial.installed_at = 100;
    trial.starts = 2;
    trial.running = true;
    trial.offline_since = 150;
    state.trial = trial;
    state.bad = {"1.2.53"};
    state.bad_at = {{"1.2.53", 7}};
    state.issued = {{"owner", 42}};
    state.pending = {Report{"bad", "1.2.53", "owner", "crashed"}};
    state.last_check = 99;
    state.failures = 1;
    state.channel = "owner";
    state.last_result = "UpToDate";
    state.vipd_result = "current 0123456789ab";
    save_update_state(state, dir.path());
    EXPECT_EQ(load_update_state(dir.path()), state);
    EXPECT_FALSE(std::filesystem::exists(dir / "update.json.tmp"));
}

TEST(UpdateState, AFailedSaveIsLoggedAndLeavesTheOldFile) {
    testing::LogCapture log;
    TempDir dir("update-state");
    UpdateState state;
    state.failures = 2;
    save_update_state(state, dir.path());
    std::filesystem::create_directory(dir / "update.json.tmp");  // cannot be replaced by a file
    ::chmod(dir.path().c_str(), 0500);
    // The first save stored 2. This one must fail, so loading afterwards still has to give 2 and
    // not 5.
    state.failures = 5;
    save_update_state(state, dir.path());
    ::chmod(dir.path().c_str(), 0700);
    // Root may write into a directory of mode 0500, so the refusal can be expected only for other
    // users.
    if (::geteuid() != 0) {
        EXPECT_TRUE(log.has("update.json not written: permission denied")) << log.text();
        EXPECT_EQ(load_update_state(dir.path()).failures, 2u);
    }
}

TEST(UpdateState, EffectiveChannel) {
    UpdateState state;
    EXPECT_EQ(effective_update_channel(state), "stable");
    state.trial = Trial{};
    state.trial->channel = "canary";
    EXPECT_EQ(effective_update_channel(state), "canary");
    // The state's own channel wins over the trial's, and "stable" applies when neither is set.
    state.channel = "owner";
    EXPECT_EQ(effective_update_channel(state), "owner");
}

TEST(UpdateState, BadVersionsAreRefusedForSevenDays) {
    UpdateState state;
    state.bad = {"1.0.0", "1.0.1", "1.0.2"};
    // 1.0.0 has no time recorded, so it can't expire and stays refused in both checks.
    state.bad_at = {{"1.0.1", 1000}, {"1.0.2", 1001}};
    // Seven days are 604800 seconds. At this moment 1.0.1 is exactly that old and is free again,
    // while 1.0.2 is 604799 seconds old and still refused; one second later it is free too.
    EXPECT_EQ(refused_versions(state, 1001 + 604799), (std::vector<std::string>{"1.0.0", "1.0.2"}));
    EXPECT_EQ(refused_versions(state, 1001 + 604800), (std::vector<std::string>{"1.0.0"}));
}

TEST(UpdateState, PathWithSuffix) {
    // The suffix goes after the whole name and does not replace an existing extension.
    EXPECT_EQ(path_with_suffix("/opt/x/agent.bin", ".new"), "/opt/x/agent.bin.new");
    EXPECT_EQ(prev_path("/opt/x/agent"), "/opt/x/agent.prev");
    EXPECT_EQ(new_record_path("/opt/x/agent"), "/opt/x/agent.new.sha256");
}

}  // namespace
}  // namespace telvoro
