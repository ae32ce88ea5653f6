// Every program started for the home runs as the home's owner when the agent
// is root and the home another user's, and as before when the home is root's:
// the readiness probe, the version check and a held session's tool.

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/process_context.h"
#include "fakes/id_recorder.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/host_context.h"
#include "sessions/agent_sessions.h"
#include "sessions/context.h"
#include "sessions/routes.h"
#include "sessions/tools/readiness.h"

namespace telvoro::run_as_owner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::recorded_ids;
using testing::TempDir;

constexpr uid_t kOwner = 65533;  // no entry in the user database

// Probe and Version come from the same readiness call and differ in which of its two runs is
// looked at; HeldSession goes through the whole session start.
enum class Starter { Probe, Version, HeldSession };
struct Case {
    Starter starter;
    bool users_home;  // else root's own
    // GoogleTest finds this by argument lookup and uses it to describe the case when a test fails.
    friend void PrintTo(const Case& c, std::ostream* out) {
        *out << static_cast<int>(c.starter) << (c.users_home ? " in a user's home" : " in root's home");
    }
};

// GoogleTest accepts only letters, digits and underscores in these names, and they must differ.
// Probe with users_home set becomes "ProbeInAUsersHome".
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const char* starter = info.param.starter == Starter::Probe     ? "Probe"
                          : info.param.starter == Starter::Version ? "Version"
                                                                   : "HeldSession";
    return fmt::format("{}In{}", starter, info.param.users_home ? "AUsersHome" : "RootsHome");
}

class StartedForTheHome : public ::testing::TestWithParam<Case> {
protected:
    // Done here and not in a constructor, because fatal assertions and skips return from the
    // function they stand in; after either one the test body does not run.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting programs as another user needs root";
        // The other user must be able to pass through the temporary folder to reach the home and
        // the tool inside it.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(bin_);
        tool_ = bin_ / "claude";
        testing::write_id_recorder(tool_);
        // Who owns the home is all that differs between the two kinds of case. In root's case the
        // three paths stay as root created them.
        if (GetParam().users_home) {
            for (const fs::path& mine : {home_, bin_, tool_}) ASSERT_EQ(::lchown(mine.c_str(), kOwner, kOwner), 0);
        }
    }

    // Starts the tool the way the case says and waits for its record.
    std::optional<std::map<std::string, std::string>> start() {
        const ToolSearchDirs dirs{{bin_}, {}};
        switch (GetParam().starter) {
            case Starter::Probe:
            case Starter::Version: {
                ReadinessState state;
                state.probe_limit = 30s;
                const Readiness readiness = probe_ai_cli_readiness(state, home_, dirs, AiCli::Claude, false);
                EXPECT_TRUE(readiness.ready) << readiness.detail.value_or("");
                // The recorder keeps the version check's run under its own tag, so each case reads
                // the record of its own run.
                return recorded_ids(tool_, GetParam().starter == Starter::Version ? "version" : "");
            }
            case Starter::HeldSession: {
                ProcessContextOptions options;
                options.home = home_;
                options.sessions_dir = home_ / ".telvoro" / "sessions";
                options.hooks_dir = dir_ / "hooks";
                options.search_dirs = dirs;
                // This is the built agent binary and not a script, so the tool really is started
                // through the holder.
                options.holder_executable = std::optional<fs::path>(TELVORO_TEST_AGENT_BINARY);
                ProcessContext context = new_process_context(std::move(options), nullptr);
                const JsonAnswer answer = start_agent_session(*context.host, *context.sessions, "sid-1", AiCli::Claude,
                                                              tool_, {}, home_.string(), "label", "user-1", "started",
                                                              false);
                EXPECT_EQ(answer.status, 200) << answer.body;
                // EXPECT_EQ does not stop the function. Returning here avoids waiting for a record
                // that cannot come, and the empty result fails the test at its first assertion.
                if (answer.status != 200) return std::nullopt;
                // The start may answer before the tool has written its record, so the test waits
                // for it, then ends the session while its context still exists.
                EXPECT_TRUE(testing::wait_until([&] { return recorded_ids(tool_).has_value(); }, 20s));
                (void)end_agent_held_sessions(*context.sessions);
                return recorded_ids(tool_);
            }
        }
        return std::nullopt;
    }

    // The order of these members matters: home_ is built from dir_, and bin_ from home_.
    TempDir dir_{"telvoro-run-as-owner"};
    fs::path home_ = dir_ / "home";
    fs::path bin_ = home_ / "bin";
    fs::path tool_;
};

TEST_P(StartedForTheHome, RunsAsTheHomesOwner) {
    const auto ids = start();
    ASSERT_TRUE(ids);
    // The tool must take on the owner's user and group, keep none of root's supplementary groups
    // and hold no capabilities. Changing the uid alone would leave the groups check failing.
    if (GetParam().users_home) {
        EXPECT_EQ(ids->at("uid"), "65533");
        EXPECT_EQ(ids->at("gid"), "65533");
        EXPECT_EQ(ids->at("groups"), "65533");
        // The id has no entry in the user database, so there is no name to give; root's must not
        // be passed on instead.
        EXPECT_EQ(ids->at("USER"), "");
        EXPECT_TRUE(testing::holds_no_capabilities(*ids)) << ids->at("CapEff");
    } else {
        EXPECT_EQ(ids->at("uid"), "0");
        // In root's own home nothing is given up, so the capabilities stay.
        EXPECT_FALSE(testing::holds_no_capabilities(*ids));
    }
    // Holds in both cases: HOME is the home the agent was given.
    EXPECT_EQ(ids->at("HOME"), home_.string());
}

// All three starters with both kinds of home, six cases in all.
INSTANTIATE_TEST_SUITE_P(Starters, StartedForTheHome,
                         ::testing::Values(Case{Starter::Probe, true}, Case{Starter::Probe, false},
                                           Case{Starter::Version, true}, Case{Starter::Version, false},
                                           Case{Starter::HeldSession, true}, Case{Starter::HeldSession, false}),
                         case_name);

// A new folder for a session is made as the owner, who works in it.
TEST(NewSessionFolder, IsTheHomeOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    TempDir dir("telvoro-run-as-owner");
    // The home's owner makes the folders, so that user must be able to reach the home.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path home = dir / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
    const auto made = make_new_session_folder(home, "work");
    ASSERT_TRUE(made);
    // The home starts empty, so all three levels are new. Checking each one catches a parent made
    // as root, in which the owner could not add further folders.
    for (const fs::path& folder : {home / "telvoro", home / "telvoro" / "agentic", *made}) {
        struct stat info {};
        // lstat looks at the entry itself, so a link could not pass with its target's owner.
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kOwner) << folder;
    }
}

}  // namespace telvoro::run_as_owner_test
