// The hourly run of the older v1 runner with a clock the test sets, over real
// v1 project folders read the way the run loop binds them.

#include "host/monitor/smart_automation.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/v1/v1_hourly.h"
#include "base/json.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/monitor/tick.h"

namespace telvoro {
namespace smart_automation_test {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

constexpr std::int64_t kT0 = 1'699'999'200 + 300;  // five minutes into an hour
constexpr std::int64_t kH0 = kT0 / 3600;

class SmartAutomation : public ::testing::Test {
protected:
    void SetUp() override {
        state_.script_dir = dir_ / "scripts";
        state_.log_dir = dir_ / "state";
        state_.v1_projects_dir = dir_ / "v1" / "projects";
        fs::create_directories(state_.script_dir);
    }

    void script(const std::string& body) { put(state_.script_dir / kSmartAutomationScript, body); }

    // Runs the hour's check and waits until a script it started has ended.
    void hour(std::int64_t h, std::int64_t now) {
        run_smart_automation_hour(state_, h, now, ops_);
        ASSERT_TRUE(state_.watchers->wait_idle(std::chrono::seconds(30)));
        ASSERT_FALSE(state_.running->load());
    }

    Json recorded() {
        auto parsed = parse_json(slurp(smart_automation_json_path(state_.log_dir)));
        return parsed ? *parsed : Json(nullptr);
    }

    std::string script_log() { return slurp(state_.log_dir / "smartautomation.log"); }

    testing::LogCapture log_;
    testing::TempDir temp_{"smart-automation"};
    fs::path dir_ = temp_.path();
    SmartAutomationState state_;
    SmartAutomationOps ops_ = v1_hourly_ops(dir_);  // as the run loop binds it
};

TEST_F(SmartAutomation, RunsHourlyOnlyWhileAnActiveProjectIsNotImported) {
    script("echo ran\n");
    put(*state_.v1_projects_dir / "project_1" / "prompt", "p");
    put(*state_.v1_projects_dir / "project_2" / "active.txt", "false\n");

    hour(kH0, kT0);
    hour(kH0, kT0 + 1200);  // the same hour: once
    EXPECT_EQ(script_log(), "ran\n");
    EXPECT_EQ(recorded(), (Json{{"last_exit", 0}, {"last_hour", kH0}, {"updated", recorded()["updated"]}}));
    EXPECT_EQ(log_.count("Duzez Ezirudaded: executeProjects.sh started (hourly)"), 1u);
    EXPECT_EQ(log_.count("Duzez Ezirudaded: executeProjects.sh done"), 1u);

    hour(kH0 + 1, kT0 + 3600);  // the next hour: again, the log appended to
    EXPECT_EQ(script_log(), "ran\nran\n");
    EXPECT_EQ(recorded()["last_hour"], kH0 + 1);

    // Imported: nothing is left for the older runner, which is said once.
    put(*state_.v1_projects_dir / "project_1" / "imported_v2.txt", "a-123456\n");
    hour(kH0 + 2, kT0 + 7200);
    hour(kH0 + 3, kT0 + 10800);
    EXPECT_EQ(script_log(), "ran\nran\n");
    EXPECT_EQ(recorded()["last_hour"], kH0 + 1);  // a skipped hour is kept in memory only
    EXPECT_EQ(state_.last_hour, kH0 + 3);
    EXPECT_EQ(log_.count("Duzez Ezirudaded: no active v1 project left that is not imported into Automation v2 - "
                         "executeProjects.sh is not called any more"),
              1u);

    // A project becomes due again: the next hour runs it, and the notice may come again later.
    put(*state_.v1_projects_dir / "project_2" / "active.txt", "true\n");
    hour(kH0 + 4, kT0 + 14400);
    EXPECT_EQ(script_log(), "ran\nran\nran\n");
    fs::remove(*state_.v1_projects_dir / "project_2" / "active.txt");
    put(*state_.v1_projects_dir / "project_2" / "imported_v2.txt", "a-654321\n");
    hour(kH0 + 5, kT0 + 18000);
    EXPECT_EQ(log_.count("is not called any more"), 2u);
}

// When the agent stops, the waiting thread ends at once and the script runs on.
TEST_F(SmartAutomation, StoppingTheWaitLeavesTheScriptRunning) {
    script("while [ ! -e release ]; do sleep 0.02; done\necho done >finished\n");
    put(*state_.v1_projects_dir / "project_1" / "prompt", "p");
    run_smart_automation_hour(state_, kH0, kT0, ops_);
    ASSERT_EQ(state_.watchers->running(), 1u);
    state_.watchers->stop_and_join();
    EXPECT_TRUE(recorded()["last_exit"].is_null()) << "no end is recorded for a script still running";
    put(state_.script_dir / "release", "");
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(state_.script_dir / "finished"); }));
}

TEST_F(SmartAutomation, WithoutAProjectsFolderTheTestIsLeftOut) {
    script("echo ran\n");
    state_.v1_projects_dir.reset();
    hour(kH0, kT0);
    EXPECT_EQ(script_log(), "ran\n");
}

TEST_F(SmartAutomation, RecordsHowTheScriptEnded) {
    put(*state_.v1_projects_dir / "project_1" / "prompt", "p");
    struct Case {
        const char* body;
        int last_exit;
        const char* line;
    };
    const Case cases[] = {
        {"exit 3\n", 3, "Duzez Ezirudaded: executeProjects.sh failed with exit code 3"},
        {"kill -9 $$\n", -1, "Duzez Ezirudaded: executeProjects.sh failed with exit code -"},
        {"true\n", 0, "Duzez Ezirudaded: executeProjects.sh done"},
    };
    std::int64_t h = kH0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        script(c.body);
        hour(h, h * 3600);
        EXPECT_EQ(recorded()["last_exit"], c.last_exit);
        EXPECT_EQ(recorded()["last_hour"], h);
        EXPECT_EQ(log_.count(c.line), 1u);
        ++h;
    }
    EXPECT_EQ(log_.count(" WARN "), 2u);
}

TEST_F(SmartAutomation, ARestartWithinTheHourDoesNotRunAgain) {
    script("echo ran\n");
    put(*state_.v1_projects_dir / "project_1" / "prompt", "p");
    hour(kH0, kT0);  // 10:05

    // The agent restarts at 10:20 and learns the hour from the file.
    SmartAutomationState restarted;
    restarted.script_dir = state_.script_dir;
    restarted.log_dir = state_.log_dir;
    restarted.v1_projects_dir = state_.v1_projects_dir;
    restarted.last_hour = read_smart_automation_hour(state_.log_dir);
    state_ = std::move(restarted);
    hour(kH0, kT0 + 900);
    EXPECT_EQ(script_log(), "ran\n");
    hour(kH0 + 1, kT0 + 3300);  // 11:00
    EXPECT_EQ(script_log(), "ran\nran\n");
}

TEST_F(SmartAutomation, AScriptThatIsNoRegularFileCountsAsMissing) {
    fs::create_directories(state_.script_dir / kSmartAutomationScript);
    put(*state_.v1_projects_dir / "project_1" / "prompt", "p");
    hour(kH0, kT0);
    EXPECT_EQ(log_.count("Duzez Ezirudaded: no executeProjects.sh in"), 1u);
    EXPECT_FALSE(fs::exists(state_.log_dir / "smartautomation.log"));
}

TEST_F(SmartAutomation, SummerTimeNeverRepeatsAnHourNumber) {
    script("echo ran\n");
    put(*state_.v1_projects_dir / "project_1" / "prompt", "p");
    // Clocks go back an hour 40 minutes after a run: the wall clock shows
    // that hour once more, and its number is not run a second time.
    const std::int64_t summer = 7200;
    const std::int64_t winter = 3600;
    const std::int64_t t = kH0 * 3600 + 1800;
    hour(local_hour_number(t, summer), t);
    ASSERT_EQ(local_hour_number(t + 2400, winter), local_hour_number(t, summer));
    hour(local_hour_number(t + 2400, winter), t + 2400);
    EXPECT_EQ(script_log(), "ran\n");
    hour(local_hour_number(t + 5400, winter), t + 5400);  // the next number
    EXPECT_EQ(script_log(), "ran\nran\n");
}

}  // namespace smart_automation_test
}  // namespace telvoro
