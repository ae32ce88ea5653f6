// What the agent's own duties over the automation folders of the home hold,
// whatever those folders hold: the look for runs left by a stopped agent at
// start, the pruning of old runs, and the hand-over of an earlier version's
// state. Each passes 100 000 entries the home's user left there and keeps a
// window of them, not a name per entry; what it does is still done right.
// The scheduler's pass and an executor's prompt read large definitions one at
// a time.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/api_fixture.h"
#include "automation/context.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/runs/prompts.h"
#include "automation/runs/run_launch.h"
#include "automation/runs/run_record.h"
#include "automation/runs/run_recovery.h"
#include "automation/runs/scheduler.h"
#include "base/json.h"
#include "base/json_text.h"
#include "core/atomic_write.h"
#include "fakes/counted_allocations.h"
#include "fakes/fill_folder.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::fill_folder;
using testing::counted::PeakRise;

constexpr int kEntries = 100000;
// A name per entry took several megabytes; a window keeps a small part.
constexpr std::size_t kMostDutyHeld = 2u << 20;

std::string run_name(int n) { return fmt::format("r-20260101-0000-{}", n); }

// Run folders of automation "a-1", each with a finished run's record.
void finished_runs(const fs::path& runs_dir, int count) {
    fill_folder(runs_dir / "a-1", count, [](int dir, int n) {
        const std::string name = run_name(n);
        if (::mkdirat(dir, name.c_str(), 0755) != 0) return false;
        const std::string record = fmt::format(R"({{"runId":"{}","status":"done","queuedAt":"2026-01-01T00:00:00Z"}})", name);
        const int fd = ::openat(dir, (name + "/run.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, record.data(), record.size()) == ssize_t(record.size());
        if (fd >= 0) ::close(fd);
        return written;
    });
}

// At start, a run left queued is found and taken up, whatever else the runs
// folders hold.
TEST(DutyWalksMemory, TheLookForRunsLeftAtStartKeepsAWindowOfTheNames) {
    testing::TempDir root("duty-walks", testing::many_entries_root());
    const auto context = testing::new_test_automation_context(root / "home");
    fill_folder(context->runs_dir, kEntries,
                [](int dir, int n) { return ::mkdirat(dir, fmt::format("x{}", n).c_str(), 0755) == 0; });
    fill_folder(context->runs_dir / "a-1", kEntries,
                [](int dir, int n) { return ::mkdirat(dir, run_name(n).c_str(), 0755) == 0; });
    testing::put(run_record_path(context->runs_dir, "a-1", run_name(kEntries + 1)),
                 R"({"runId":"left","status":"queued","queuedAt":"2026-01-01T00:00:00Z","kind":"execute"})");
    {
        const PeakRise rise;
        recover_automation_runs(context);
        EXPECT_LT(rise.bytes(), kMostDutyHeld);
    }
    const auto left = read_run_record(context->runs_dir, "a-1", run_name(kEntries + 1));
    ASSERT_TRUE(left);
    // Found and taken up: its automation is gone, so it is closed.
    EXPECT_EQ(text_member(*left, "status"), "failed");
    EXPECT_EQ(text_member(*left, "error"), "the automation was deleted");
}

// Pruning removes every old run beyond the newest kept, a window at a time.
TEST(DutyWalksMemory, PruningOldRunsKeepsAWindowOfWhatGoes) {
    testing::TempDir root("duty-walks", testing::many_entries_root());
    const fs::path runs_dir = root / "runs";
    finished_runs(runs_dir, kEntries);
    {
        const PeakRise rise;
        prune_old_runs(runs_dir, "a-1", {});
        EXPECT_LT(rise.bytes(), kMostDutyHeld);
    }
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(runs_dir / "a-1")) left += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(left, kKeptRuns);
}

// The messages of an automation, read by every scheduler pass and by the run
// that takes them, a window at a time beside 100 000 consumed ones.
TEST(DutyWalksMemory, TheMessagesAreReadAWindowAtATime) {
    testing::TempDir root("duty-walks", testing::many_entries_root());
    const auto context = testing::new_test_automation_context(root / "home");
    ASSERT_TRUE(write_json_file(context->state_dir / "automation.json", Json{{"scheduler", true}}));
    ASSERT_TRUE(write_json_file(automation_file_path(context->automations_dir, "a-1"),
                                Json{{"id", "a-1"}, {"name", "a-1"}, {"enabled", true}, {"schedule", nullptr}}));
    const fs::path messages = context->automations_dir / "a-1" / "messages";
    fill_folder(messages, kEntries, [](int dir, int n) {
        const std::string text = fmt::format(
            R"({{"id":"m-{:013}-0000","category":"process","text":"go","consumedAt":"2026-01-01T00:00:00Z"}})", n);
        const int fd = ::openat(dir, fmt::format("m-{:013}-0000.json", n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) ::close(fd);
        return written;
    });
    AutomationScheduler scheduler;
    scheduler.context = context;
    std::vector<std::string> started;
    scheduler.runs.launch_queued_runs = [] {};
    scheduler.runs.framework_installed = [] { return true; };
    scheduler.runs.start_run = [&started](const std::string& id, const std::string&,
                                          std::int64_t) -> std::expected<StartedRunIds, ApiError> {
        started.push_back(id);
        return StartedRunIds{"r-1", "s-1"};
    };
    {
        const PeakRise rise;
        run_scheduler_pass(scheduler, 1773565680);
        EXPECT_LT(rise.bytes(), kMostDutyHeld);
    }
    EXPECT_TRUE(started.empty());

    // The newest one is still to be taken: the pass starts a run, which takes it.
    testing::put(messages / fmt::format("m-{:013}-0000.json", kEntries + 1),
                 fmt::format(R"({{"id":"m-{:013}-0000","category":"process","text":"go","consumedAt":null}})",
                             kEntries + 1));
    run_scheduler_pass(scheduler, 1773565740);
    EXPECT_EQ(started, std::vector<std::string>{"a-1"});
    {
        const PeakRise rise;
        const auto taken = consume_messages(context->automations_dir, context->store_lock, "a-1", "process", 10,
                                            "r-1", 1773565740);
        EXPECT_LT(rise.bytes(), kMostDutyHeld);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(text_member(taken[0], "consumedBy"), "r-1");
    }
}

// 64 definitions that together take 16 MiB to hold: enabled, due every
// minute, a quarter megabyte of prompt each (or of time zone, where `zone`
// names one for the definition's number), listed by name in the reverse of
// their folders' order. Gives their ids in the list's order.
constexpr int kDefinitions = 64;
constexpr std::size_t kLargePart = 256 * 1024;
std::vector<std::string> large_definitions(const fs::path& automations_dir,
                                           const std::function<std::string(int n)>& zone = {}) {
    const std::string prompt(zone ? 1 : kLargePart, 'p');
    std::vector<std::string> listed;
    for (int n = kDefinitions; n >= 1; --n) {
        const std::string id = fmt::format("a-{:06}", n);
        EXPECT_TRUE(write_json_file(
            automation_file_path(automations_dir, id),
            Json{{"id", id},
                 {"name", fmt::format("n{:03}", kDefinitions - n)},
                 {"enabled", true},
                 {"schedule", {{"mode", "cron"}, {"cron", "* * * * *"}, {"timezone", zone ? zone(n) : "UTC"}}},
                 {"prompt", prompt}}));
        listed.push_back(id);
    }
    return listed;
}

// A scheduler of `context`'s store whose runs are only noted in `started`.
AutomationScheduler noting_scheduler(const std::shared_ptr<AutomationContext>& context,
                                     std::vector<std::pair<std::string, std::string>>& started) {
    EXPECT_TRUE(write_json_file(context->state_dir / "automation.json", Json{{"scheduler", true}}));
    AutomationScheduler scheduler;
    scheduler.context = context;
    scheduler.runs.launch_queued_runs = [] {};
    scheduler.runs.framework_installed = [] { return true; };
    scheduler.runs.start_run = [&started](const std::string& id, const std::string& trigger,
                                          std::int64_t) -> std::expected<StartedRunIds, ApiError> {
        started.emplace_back(id, trigger);
        return StartedRunIds{"r-1", "s-1"};
    };
    return scheduler;
}

// The scheduler's pass reads the definitions one at a time, and still fires
// every due minute and message run in the list's order.
TEST(DutyWalksMemory, TheSchedulerPassHoldsOneDefinitionAtATime) {
    testing::TempDir root("duty-walks", testing::many_entries_root());
    const auto context = testing::new_test_automation_context(root / "home");
    std::vector<std::pair<std::string, std::string>> listed;
    for (const std::string& id : large_definitions(context->automations_dir)) listed.emplace_back(id, "schedule");
    testing::put(context->automations_dir / "a-000007/messages/m-0000000000001-0000.json",
                 R"({"id":"m-0000000000001-0000","category":"process","text":"go","consumedAt":null})");
    listed.emplace_back("a-000007", "message");
    std::vector<std::pair<std::string, std::string>> started;
    AutomationScheduler scheduler = noting_scheduler(context, started);
    run_scheduler_pass(scheduler, 1773565680);  // the schedules are new: only the message's run starts
    EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{{"a-000007", "message"}}));
    started.clear();
    started.reserve(listed.size());
    {
        const PeakRise rise;
        run_scheduler_pass(scheduler, 1773565740);
        EXPECT_LT(rise.bytes(), kMostDutyHeld);
    }
    EXPECT_EQ(started, listed);
    EXPECT_EQ(read_scheduler_state(context->state_dir).size(), std::size_t{kDefinitions});
}

// Time zones of a quarter megabyte: a fixed offset padded with blanks, or a
// name no zone has. The pass keeps none of them once its definition is read,
// nor does the state it saves, the log says a name no zone has in a line of
// its own size, and each schedule fires as its zone says.
TEST(DutyWalksMemory, TheSchedulerPassKeepsNoTimeZoneADefinitionNames) {
    testing::TempDir root("duty-walks", testing::many_entries_root());
    const auto context = testing::new_test_automation_context(root / "home");
    const auto zone = [](int n) {
        return n % 2 == 0 ? "UTC+1" + std::string(kLargePart, ' ') : std::string(kLargePart, 'x');
    };
    std::vector<std::pair<std::string, std::string>> listed;
    for (const std::string& id : large_definitions(context->automations_dir, zone)) listed.emplace_back(id, "schedule");
    const testing::LogCapture log;
    std::vector<std::pair<std::string, std::string>> started;
    AutomationScheduler scheduler = noting_scheduler(context, started);
    for (const std::int64_t now : {1773565680, 1773565740}) {
        const PeakRise rise;
        run_scheduler_pass(scheduler, now);
        EXPECT_LT(rise.bytes(), kMostDutyHeld);
    }
    EXPECT_EQ(started, listed);
    EXPECT_LT(fs::file_size(scheduler_state_path(context->state_dir)), std::size_t{kDefinitions} * 1024);
    EXPECT_EQ(log.count("\" not found on this device - using its local time"), std::size_t{kDefinitions / 2});
    EXPECT_LT(log.text().size(), std::size_t{kDefinitions} * 256) << "a zone's name is logged short";
}

// An executor's run names the automations its prompt names, reading the
// store's definitions one at a time.
TEST(DutyWalksMemory, TheExecutorsAutomationsSectionHoldsOneDefinitionAtATime) {
    testing::TempDir root("duty-walks", testing::many_entries_root());
    const fs::path dir = root / "automations";
    large_definitions(dir);
    const Json executor = {{"id", "a-000099"}, {"agentType", "executor"}, {"prompt", "a-000002 then a-000064"}};
    std::string section;
    {
        const PeakRise rise;
        section = automations_section(executor, dir);
        EXPECT_LT(rise.bytes(), kMostDutyHeld);
    }
    const auto line = [&](const char* id, const char* name) {
        return fmt::format("- {} \"{}\": {} (not trained yet)\n", id, name, (dir / id / "output/execution.js").string());
    };
    ASSERT_NE(section.find("\n- "), std::string::npos) << section;
    EXPECT_EQ(section.substr(section.find("\n- ") + 1), line("a-000064", "n000") + line("a-000002", "n062"));
}

// The state an earlier version left in the home is handed over beside
// 100 000 other names, which stay where they are.
TEST(DutyWalksMemory, TheHandOverOfAnEarlierVersionsStateKeepsOnlyItsOwnNames) {
    testing::TempDir root("duty-walks", testing::many_entries_root());
    const fs::path older = root / "home/.telvoro/automation-state";
    fill_folder(older, kEntries, [](int dir, int n) {
        const int fd = ::openat(dir, fmt::format("left-{}", n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
    testing::put(older / "automation-secrets.json", R"({"a":{"TOKEN":"kept"}})");
    testing::put(older / "automation-secrets.json.unreadable-1700000000", "{broken");
    {
        const PeakRise rise;
        move_earlier_automation_state(root / "home", root / "state");
        EXPECT_LT(rise.bytes(), kMostDutyHeld);
    }
    EXPECT_EQ(testing::slurp(root / "state/automation-secrets.json"), R"({"a":{"TOKEN":"kept"}})");
    EXPECT_EQ(testing::slurp(root / "state/automation-secrets.json.unreadable-1700000000"), "{broken");
    EXPECT_TRUE(fs::exists(older / "left-1"));
}

}  // namespace
}  // namespace telvoro
