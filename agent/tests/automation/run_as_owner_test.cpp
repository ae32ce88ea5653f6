// The programs automation starts for the home (a run's tool, the framework's
// node, npm and npx) run as the home's owner when the agent is root and the
// home another user's, and as before when the home is root's.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/process_context.h"
#include "automation/context.h"
#include "automation/framework/framework.h"
#include "automation/runs/run_record.h"
#include "automation/runs/run_start.h"
#include "base/json.h"
#include "fakes/id_recorder.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "sessions/agent_sessions.h"

namespace telvoro::automation_run_as_owner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::recorded_ids;
using testing::TempDir;

constexpr uid_t kOwner = 65533;  // no entry in the user database

// A run's holder on a thread of the agent, or as the process it is in a real
// start.
enum class Starter { Run, RunInAHolderProcess, FrameworkNode, FrameworkNpm, FrameworkNpx };
struct Case {
    Starter starter;
    bool users_home;  // else root's own
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    static const char* const names[] = {"Run", "RunInAHolderProcess", "FrameworkNode", "FrameworkNpm",
                                        "FrameworkNpx"};
    return fmt::format("{}In{}", names[static_cast<int>(info.param.starter)],
                       info.param.users_home ? "AUsersHome" : "RootsHome");
}

// Every entry below `folder` whose owner is not `owner`.
std::vector<std::string> not_owned_by(const fs::path& folder, uid_t owner) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && info.st_uid != owner) out.push_back(it->path().string());
    }
    return out;
}

class StartedForTheHome : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting programs as another user needs root";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(bin_);
        for (const char* name : {"claude", "node", "npm", "npx"}) testing::write_id_recorder(bin_ / name);

        ProcessContextOptions options;
        options.home = home_;
        options.state_dir = dir_ / "state";
        options.sessions_dir = home_ / ".telvoro" / "sessions";
        options.search_dirs = ToolSearchDirs{{bin_}, {}};
        options.holder_executable = GetParam().starter == Starter::RunInAHolderProcess
                                        ? std::optional<fs::path>(TELVORO_TEST_AGENT_BINARY)
                                        : std::optional<fs::path>();  // holders on threads of this process
        // The agent's own user name, which the tool of another user's home never gets.
        if (const char* user = std::getenv("USER")) saved_user_ = user;
        ::setenv("USER", "agent-user", 1);
        context_ = new_process_context(std::move(options), nullptr).automation;
    }

    void TearDown() override {
        if (saved_user_) ::setenv("USER", saved_user_->c_str(), 1);
        else ::unsetenv("USER");
        if (!context_) return;
        for (const auto& session : list_registered_sessions(context_->held->registry)) end_held_session(*session);
    }

    // The home and what is in it so far become the owner's, as when the
    // owner made them.
    void hand_over_home() {
        if (!GetParam().users_home) return;
        ASSERT_EQ(::chown(home_.c_str(), kOwner, kOwner), 0);
        for (const auto& entry : fs::recursive_directory_iterator(home_)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kOwner, kOwner), 0);
        }
    }

    // Runs an automation to its end; the tool's record.
    std::optional<std::map<std::string, std::string>> run_automation() {
        testing::put(context_->framework_dir / "version.json", "{}");
        testing::put(context_->automations_dir / "a-1" / "automation.json",
                     Json{{"id", "a-1"}, {"name", "Job"}, {"prompt", "Count things"}, {"createdBy", "u"}}.dump());
        hand_over_home();
        RunStartRequest request;
        request.automation_id = "a-1";
        request.trigger = "manual";
        auto started = start_automation_run(context_, request);
        EXPECT_TRUE(started) << (started ? "" : run_refusal_body(started.error()).dump());
        if (!started) return std::nullopt;
        EXPECT_TRUE(testing::wait_until([&] {
            const auto record = read_run_record(context_->runs_dir, "a-1", started->run_id);
            return record && record->value("status", "") == "done";
        }, 20s));
        // The result page is the last the agent writes for a run.
        EXPECT_TRUE(testing::wait_until(
            [&] { return fs::exists(run_dir(context_->runs_dir, "a-1", started->run_id) / "result.html"); }, 20s));
        const uid_t owner = GetParam().users_home ? kOwner : 0;
        EXPECT_EQ(not_owned_by(context_->automation_home, owner), std::vector<std::string>{});
        return recorded_ids(bin_ / "claude");
    }

    // Installs the framework; the record of the program the case names.
    std::optional<std::map<std::string, std::string>> install_framework() {
        hand_over_home();
        auto job = std::make_shared<FrameworkJob>("j-0000abcd");
        run_framework_job(FrameworkJobRequest{context_, job, FrameworkJobKind::Install, false, ToolSearchDirs{{bin_}, {}},
                                              {}},
                          FrameworkLimits{30s, 30s});
        EXPECT_EQ(job->ok, true) << job->error.value_or("");
        const uid_t owner = GetParam().users_home ? kOwner : 0;
        EXPECT_EQ(not_owned_by(context_->framework_dir, owner), std::vector<std::string>{});
        switch (GetParam().starter) {
            case Starter::FrameworkNode: return recorded_ids(bin_ / "node", "version");
            case Starter::FrameworkNpm: return recorded_ids(bin_ / "npm");
            default: return recorded_ids(bin_ / "npx");
        }
    }

    TempDir dir_{"telvoro-automation-owner"};
    fs::path home_ = dir_ / "home";
    fs::path bin_ = home_ / "bin";
    std::shared_ptr<AutomationContext> context_;
    std::optional<std::string> saved_user_;
};

TEST_P(StartedForTheHome, RunsAsTheHomesOwner) {
    const bool run = GetParam().starter == Starter::Run || GetParam().starter == Starter::RunInAHolderProcess;
    const auto ids = run ? run_automation() : install_framework();
    ASSERT_TRUE(ids);
    if (GetParam().users_home) {
        EXPECT_EQ(ids->at("uid"), "65533");
        EXPECT_EQ(ids->at("gid"), "65533");
        EXPECT_EQ(ids->at("groups"), "65533");
        EXPECT_EQ(ids->at("HOME"), home_.string());
        // The owner has no name: no USER or LOGNAME at all.
        EXPECT_EQ(ids->at("USER"), "");
        EXPECT_EQ(ids->at("LOGNAME"), "");
        EXPECT_TRUE(testing::holds_no_capabilities(*ids)) << ids->at("CapEff");
    } else {
        EXPECT_EQ(ids->at("uid"), "0");
        EXPECT_FALSE(testing::holds_no_capabilities(*ids));
    }
}

INSTANTIATE_TEST_SUITE_P(Starters, StartedForTheHome,
                         ::testing::Values(Case{Starter::Run, true}, Case{Starter::Run, false},
                                           Case{Starter::RunInAHolderProcess, true},
                                           Case{Starter::RunInAHolderProcess, false},
                                           Case{Starter::FrameworkNode, true}, Case{Starter::FrameworkNode, false},
                                           Case{Starter::FrameworkNpm, true}, Case{Starter::FrameworkNpm, false},
                                           Case{Starter::FrameworkNpx, true}, Case{Starter::FrameworkNpx, false}),
                         case_name);

// A replay whose output folder the user linked to one only root may read
// finds no program there, as the owner who would run it finds none.
TEST(ReplayForTheHome, AProgramOnlyRootMaySeeIsNotThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    TempDir dir("telvoro-replay-owner");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path home = dir / "home";
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    for (const char* name : {"claude", "node"}) testing::write_id_recorder(bin / name);
    ProcessContextOptions options;
    options.home = home;
    options.state_dir = dir / "state";
    options.sessions_dir = home / ".telvoro" / "sessions";
    options.search_dirs = ToolSearchDirs{{bin}, {}};
    options.holder_executable = std::optional<fs::path>();
    const auto context = new_process_context(std::move(options), nullptr).automation;
    testing::put(context->framework_dir / "version.json", "{}");
    testing::put(context->automations_dir / "a-1" / "automation.json",
                 Json{{"id", "a-1"}, {"name", "Job"}, {"prompt", "p"}, {"runStyle", "replay"}, {"createdBy", "u"}}.dump());
    testing::put(dir / "closed" / "execution.js", "// root's");
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
    fs::create_directory_symlink(dir / "closed", context->automations_dir / "a-1" / "output");
    ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kOwner, kOwner), 0);
    }

    RunStartRequest request;
    request.automation_id = "a-1";
    request.trigger = "manual";
    const auto started = start_automation_run(context, request);
    ASSERT_TRUE(started) << run_refusal_body(started.error()).dump();
    std::optional<Json> record;
    EXPECT_TRUE(testing::wait_until([&] {
        record = read_run_record(context->runs_dir, "a-1", started->run_id);
        return record && record->value("status", "") != "queued" && record->value("status", "") != "running";
    }, 20s));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("status", ""), "failed") << record->dump();
    EXPECT_EQ(record->value("error", ""), "no output/execution.js yet - train the automation first") << record->dump();
    EXPECT_FALSE(recorded_ids(bin / "node"));
    for (const auto& session : list_registered_sessions(context->held->registry)) end_held_session(*session);
}

}  // namespace telvoro::automation_run_as_owner_test
