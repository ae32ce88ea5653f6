// Programs started for a home whose owner is not the agent: both starters
// (a plain child and one on a terminal) give them the owner's ids, groups,
// HOME, USER and LOGNAME and no capabilities, and judge and enter what they
// run with the owner's rights; without an owner nothing changes.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/id_recorder.h"
#include "fakes/temp_dir.h"
#include "platform/process.h"
#include "platform/terminal_spawn.h"

namespace telvoro::spawn_as_owner_test {

namespace fs = std::filesystem;
using testing::recorded_ids;
using testing::TempDir;

constexpr uid_t kOwner = 65533;  // no entry in the user database
constexpr gid_t kOtherGroup = 65530;

enum class Starter { Plain, Terminal };

// Runs `program` to its end with one of the two starters; the start's error text, or empty.
std::string run_with(Starter starter, const std::string& program, const std::optional<HomeOwner>& owner,
                     const std::string& cwd, const std::string& path = "/usr/bin:/bin") {
    if (starter == Starter::Plain) {
        SpawnOptions options;
        options.program = program;
        options.cwd = cwd;
        options.clear_env = true;
        options.set_env = {{"PATH", path}, {"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}};
        options.run_as = owner;
        auto run = run_piped(options, {}, std::chrono::seconds(30));
        return run ? "" : run.error().message;
    }
    platform::TerminalSpawn spawn{.program = program,
                                  .argv = {program},
                                  .env = {"PATH=" + path, "HOME=/root", "USER=root", "LOGNAME=root"},
                                  .cwd = cwd,
                                  .size = {80, 24},
                                  .run_as = owner};
    auto child = platform::spawn_on_terminal(spawn);
    if (!child) return child.error().message;
    (void)platform::wait_for_exit_without_reaping(child->pid);
    platform::reap_ended_child(child->pid);
    return "";
}

class SpawnAsOwner : public ::testing::TestWithParam<Starter> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting programs as another user needs root";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        home = dir / "home";
        fs::create_directory(home);
        ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
        owner = HomeOwner{kOwner, kOwner, {kOwner, kOtherGroup}, home.string(), "tvowner"};
    }

    TempDir dir{"telvoro-spawn-owner"};
    fs::path home;
    HomeOwner owner;
};

TEST_P(SpawnAsOwner, TheProgramRunsWithTheOwnersIdsAndEnvironmentAndNoCapabilities) {
    const fs::path tool = home / "tool";
    testing::write_id_recorder(tool);
    ASSERT_EQ(run_with(GetParam(), tool, owner, home), "");
    const auto ids = recorded_ids(tool);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->at("uid"), "65533");
    EXPECT_EQ(ids->at("gid"), "65533");
    EXPECT_EQ(ids->at("groups"), "65533 65530");
    EXPECT_EQ(ids->at("HOME"), home.string());
    EXPECT_EQ(ids->at("USER"), "tvowner");
    EXPECT_EQ(ids->at("LOGNAME"), "tvowner");
    EXPECT_TRUE(testing::holds_no_capabilities(*ids)) << ids->at("CapEff");

    // An owner the user database does not name leaves no USER behind, root's least of all.
    owner.user.clear();
    ASSERT_EQ(run_with(GetParam(), tool, owner, home), "");
    ASSERT_TRUE(recorded_ids(tool));
    EXPECT_EQ(recorded_ids(tool)->at("USER"), "");
    EXPECT_EQ(recorded_ids(tool)->at("LOGNAME"), "");
}

TEST_P(SpawnAsOwner, WithoutAnOwnerTheProgramRunsAsTheAgent) {
    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    const fs::path tool = home / "tool";
    testing::write_id_recorder(tool);
    ASSERT_EQ(run_with(GetParam(), tool, std::nullopt, home), "");
    const auto ids = recorded_ids(tool);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->at("uid"), "0");
    EXPECT_EQ(ids->at("HOME"), "/root");
    EXPECT_EQ(ids->at("USER"), "root");
    EXPECT_FALSE(testing::holds_no_capabilities(*ids));
}

TEST_P(SpawnAsOwner, TheWorkingFolderIsEnteredWithTheOwnersRights) {
    const fs::path tool = home / "tool";
    testing::write_id_recorder(tool);
    const fs::path closed = dir / "closed";
    fs::create_directory(closed);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    const std::string error = run_with(GetParam(), tool, owner, closed);
    EXPECT_NE(error, "");
    if (GetParam() == Starter::Plain) {
        EXPECT_NE(error.find("cannot enter working folder"), std::string::npos) << error;
    }
    EXPECT_FALSE(recorded_ids(tool));
}

TEST_P(SpawnAsOwner, AnIdentityThatCannotBeTakenFailsTheStart) {
    const fs::path tool = home / "tool";
    testing::write_id_recorder(tool);
    owner.groups.assign(70000, kOwner);  // more than the system allows
    const std::string error = run_with(GetParam(), tool, owner, home);
    EXPECT_NE(error, "");
    if (GetParam() == Starter::Plain) {
        EXPECT_NE(error.find("identity"), std::string::npos) << error;
    }
    EXPECT_FALSE(recorded_ids(tool));
}

// Of the agent's environment a program run as the owner gets only what passes
// to a home's programs, besides what its starter sets; without an owner it
// gets all of it.
TEST_F(SpawnAsOwner, TheOwnersProgramGetsNoneOfTheAgentsOwnVariables) {
    const std::pair<const char*, const char*> agents[] = {{"HTTPS_PROXY", "http://agent:s3cret@proxy.invalid:3128"},
                                                          {"AWS_SECRET_ACCESS_KEY", "agents-own-secret"}};
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [name, value] : agents) {
        const char* was = std::getenv(name);
        saved[name] = was ? std::optional<std::string>(was) : std::nullopt;
        ::setenv(name, value, 1);
    }
    for (const bool as_owner : {true, false}) {
        SCOPED_TRACE(as_owner ? "as the owner" : "as the agent");
        SpawnOptions options;
        options.program = "/usr/bin/env";
        options.cwd = home.string();
        options.set_env = {{"PATH", "/usr/bin:/bin"}};
        if (as_owner) options.run_as = owner;
        const auto run = run_piped(options, {}, std::chrono::seconds(30));
        ASSERT_TRUE(run) << run.error().message;
        const std::string env = "\n" + run->out;
        EXPECT_NE(env.find("\nHTTPS_PROXY=http://agent:s3cret@proxy.invalid:3128\n"), std::string::npos) << env;
        EXPECT_NE(env.find("\nPATH=/usr/bin:/bin\n"), std::string::npos) << env;
        EXPECT_EQ(env.find("\nAWS_SECRET_ACCESS_KEY=agents-own-secret\n") != std::string::npos, !as_owner) << env;
        if (as_owner) {
            EXPECT_NE(env.find("\nHOME=" + home.string() + "\n"), std::string::npos) << env;
        }
    }
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Starters, SpawnAsOwner, ::testing::Values(Starter::Plain, Starter::Terminal),
                         [](const auto& info) { return info.param == Starter::Plain ? "Plain" : "Terminal"; });

// A program found on PATH is the first the owner may run, not the first root may.
TEST_F(SpawnAsOwner, APathSearchJudgesWithTheOwnersRights) {
    const fs::path mine = home / "mine", roots = home / "roots";
    fs::create_directories(mine);
    fs::create_directories(roots);
    ASSERT_EQ(::chown(mine.c_str(), kOwner, kOwner), 0);
    testing::write_id_recorder(roots / "tool");
    ASSERT_EQ(::chmod((roots / "tool").c_str(), 0744), 0);  // only its owner, root, may run it
    ASSERT_EQ(::chmod(roots.c_str(), 0777), 0);
    testing::write_id_recorder(mine / "tool");
    ASSERT_EQ(::chown((mine / "tool").c_str(), kOwner, kOwner), 0);
    const std::string path = fmt::format("{}:{}", roots.string(), mine.string());

    ASSERT_EQ(run_with(Starter::Plain, "tool", owner, home, path), "");
    EXPECT_FALSE(recorded_ids(roots / "tool"));
    ASSERT_TRUE(recorded_ids(mine / "tool"));
    EXPECT_EQ(recorded_ids(mine / "tool")->at("uid"), "65533");

    ASSERT_EQ(run_with(Starter::Plain, "tool", std::nullopt, home, path), "");
    ASSERT_TRUE(recorded_ids(roots / "tool"));
    EXPECT_EQ(recorded_ids(roots / "tool")->at("uid"), "0");

    // Nothing the owner may run: the start fails as permission denied.
    ASSERT_EQ(::chmod((mine / "tool").c_str(), 0644), 0);
    EXPECT_NE(run_with(Starter::Plain, "tool", owner, home, path).find("ermission denied"), std::string::npos);
}

}  // namespace telvoro::spawn_as_owner_test
