/*
 * Runs scheduler passes at chosen UTC times against a temporary home and checks which runs get
 * started, skipped or recorded. The fixture swaps the hooks that start and launch runs for
 * recorders, so a pass leaves its trace in counters and lists. State passes from one pass to the
 * next through the scheduler's state file and the context's queue. A schedule seen for the first
 * time only gets its slot set, so the schedule tests make one pass before the due minute and a
 * second at or after it. Ticks, unlike direct passes, are waited for through the context's busy
 * flag.
 */
#include "automation/runs/scheduler.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/process_context.h"
#include "automation/all_messages.h"
#include "automation/context.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "core/atomic_write.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace scheduler_test {

// Sets the two ids and leaves the entry's other fields at their defaults.
RunQueueEntry queued(std::string automation_id, std::string run_id) {
    RunQueueEntry entry;
    entry.automation_id = std::move(automation_id);
    entry.run_id = std::move(run_id);
    return entry;
}

namespace fs = std::filesystem;
using testing::TempDir;

// Turns a UTC calendar time into seconds since 1970 by adding the time of day to whole days. For
// 2026-06-10 07:00:15 that is 20614 * 86400 + 25215 = 1781074815. No zone is applied, so callers
// convert local times first.
std::int64_t utc(std::int64_t y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// The hooks set in the constructor capture `this`, so a fixture has to stay where it was built
// while its scheduler is in use. Two fixtures in one test have separate homes and share no slots.
struct SchedulerFixture {
    TempDir root{"scheduler"};
    std::shared_ptr<AutomationContext> context;
    std::shared_ptr<AutomationScheduler> scheduler;
    std::vector<std::pair<std::string, std::string>> starts;  // (id, trigger)
    int launches = 0;
    // While set, the start hook answers with this error in place of run ids.
    std::optional<ApiError> refusal;

    SchedulerFixture() {
        context = testing::new_test_automation_context(root / "home");
        scheduler = std::make_shared<AutomationScheduler>();
        scheduler->context = context;
        scheduler->runs.launch_queued_runs = [this] { ++launches; };
        // Answers yes without looking at the disk, so passes don't depend on an install in the
        // temporary home.
        scheduler->runs.framework_installed = [] { return true; };
        scheduler->runs.start_run = [this](const std::string& id, const std::string& trigger,
                                           std::int64_t) -> std::expected<StartedRunIds, ApiError> {
            // Recorded before the refusal is looked at, so `starts` counts attempts: a refused run
            // appears in it too.
            starts.emplace_back(id, trigger);
            if (refusal) return std::unexpected(*refusal);
            return StartedRunIds{"r-1", "s-1"};
        };
        // Has to come after the context is assigned, because the switch is a file in the context's
        // state folder.
        switch_scheduler(true);
    }
    // A failed ASSERT returns from this helper alone. It marks the test as failed, but the caller
    // goes on.
    void switch_scheduler(bool on) { ASSERT_TRUE(write_json_file(context->state_dir / "automation.json", Json{{"scheduler", on}})); }
    // Adding an id a second time replaces its file, which is how a test changes a schedule. A null
    // schedule makes an automation that can be started by messages but has no minute of its own.
    void add(const std::string& id, const Json& schedule, bool enabled = true) {
        ASSERT_TRUE(write_json_file(automation_file_path(context->automations_dir, id),
                                    Json{{"id", id}, {"name", id}, {"enabled", enabled}, {"schedule", schedule}}));
    }
    void pass(std::int64_t now) { run_scheduler_pass(*scheduler, now); }
    // One pass per minute from `from` to `to` (UTC seconds), 15 s into each minute.
    void pass_every_minute(std::int64_t from, std::int64_t to) {
        // Both ends are included and the second within the minute is kept: 06:51:15 to 06:59:15
        // makes nine passes.
        for (std::int64_t t = from; t <= to; t += 60) pass(t);
    }
};

const Json kDailyNine = Json{{"mode", "daily"}, {"hours", {9}}, {"minute", 0}, {"timezone", "Europe/Berlin"}};

// Tries the two-hour limit from both sides: 10:30 is 90 minutes after 09:00 and still fires, 11:05
// is 125 minutes after and does not. The extra passes at 10:31 and at 08:59 the next day would
// show a second start if the caught-up minute were not remembered.
TEST(Scheduler, CatchUpWindowFiresAMissedMinuteOnceWithinTwoHours) {
    // 2026-06-10: Berlin is UTC+2, so 09:00 local is 07:00 UTC.
    SchedulerFixture back_in_time;
    back_in_time.add("a-000001", kDailyNine);
    back_in_time.pass(utc(2026, 6, 10, 6, 50));  // 08:50 local: first seen, nothing fires
    EXPECT_TRUE(back_in_time.starts.empty());
    back_in_time.pass(utc(2026, 6, 10, 8, 30));  // started again at 10:30
    back_in_time.pass(utc(2026, 6, 10, 8, 31));
    back_in_time.pass(utc(2026, 6, 11, 6, 59));  // the next day before 09:00
    EXPECT_EQ(back_in_time.starts, (std::vector<std::pair<std::string, std::string>>{{"a-000001", "schedule"}}));

    SchedulerFixture too_late;
    too_late.add("a-000001", kDailyNine);
    too_late.pass(utc(2026, 6, 10, 6, 50));
    too_late.pass(utc(2026, 6, 10, 9, 5));  // 11:05: 09:00 is more than two hours back
    EXPECT_TRUE(too_late.starts.empty());
    too_late.pass(utc(2026, 6, 11, 7, 0, 20));  // the next day's 09:00 fires normally
    EXPECT_EQ(too_late.starts.size(), 1u);
}

TEST(Scheduler, AGapFiresOnlyTheLatestMissedMinuteOnce) {
    SchedulerFixture f;
    f.add("a-000001", Json{{"mode", "cron"}, {"cron", "*/15 * * * *"}, {"timezone", "Europe/Berlin"}});
    f.pass(utc(2026, 6, 10, 6, 1));
    f.pass(utc(2026, 6, 10, 6, 50));  // 06:15, 06:30 and 06:45 were missed
    // 08:51 to 08:59 local holds no quarter hour, so a second start here would be an older missed
    // minute being worked off.
    f.pass_every_minute(utc(2026, 6, 10, 6, 51, 15), utc(2026, 6, 10, 6, 59, 15));
    EXPECT_EQ(f.starts.size(), 1u);
    const auto slots = read_scheduler_state(f.context->state_dir);
    // The minute part shows which of the three missed slots was taken: 08:45, the latest. Berlin
    // is whole hours from UTC, so the minute reads the same in both.
    EXPECT_EQ(local_minute_of(slots.at("a-000001").last_slot).minute, 45u);
    f.pass(utc(2026, 6, 10, 7, 0, 15));
    EXPECT_EQ(f.starts.size(), 2u);
}

TEST(Scheduler, EachMinuteFiresOnceAcrossDaylightSavingChanges) {
    const Json half_past_two = Json{{"mode", "daily"}, {"hours", {2}}, {"minute", 30}, {"timezone", "Europe/Berlin"}};
    // 2026-03-29 01:00 UTC: 02:00 local jumps to 03:00, so 02:30 never shows on the clock.
    SchedulerFixture spring;
    spring.add("a-000001", half_past_two);
    // Covers 00:30 to 05:00 local. Although the clock steps from 01:59 to 03:00, the skipped 02:30
    // is still expected to give one start.
    spring.pass_every_minute(utc(2026, 3, 28, 23, 30, 15), utc(2026, 3, 29, 3, 0, 15));
    EXPECT_EQ(spring.starts.size(), 1u);
    // 2026-10-25 01:00 UTC: 03:00 local falls back to 02:00, so 02:30 comes twice.
    SchedulerFixture autumn;
    autumn.add("a-000001", half_past_two);
    // 02:30 local comes at 00:30 UTC and again at 01:30 UTC. Slots are local minutes, so both have
    // the same number and the second must not start another run.
    autumn.pass_every_minute(utc(2026, 10, 24, 23, 0, 15), utc(2026, 10, 25, 3, 0, 15));
    EXPECT_EQ(autumn.starts.size(), 1u);
}

// Two automations share the due minute, so the test also shows that the second one's slot is on
// disk by the time its own start is called.
TEST(Scheduler, AFiredMinuteIsSavedBeforeItsRunStarts) {
    SchedulerFixture f;
    f.add("a-000001", kDailyNine);
    f.add("a-000002", kDailyNine);
    f.pass(utc(2026, 6, 10, 6, 50));
    std::vector<std::int64_t> saved_at_start;
    f.scheduler->runs.start_run = [&](const std::string& id, const std::string&,
                                      std::int64_t) -> std::expected<StartedRunIds, ApiError> {
        // Reads the file from inside the start hook, which gives what a process restarted at that
        // moment would find.
        saved_at_start.push_back(read_scheduler_state(f.context->state_dir).at(id).last_slot);
        return StartedRunIds{"r-1", "s-1"};
    };
    f.pass(utc(2026, 6, 10, 7, 0, 15));
    // The local clock time goes into utc() unconverted because a slot counts minutes of the local
    // clock. 09:00 gives 1781082000 / 60 = 29684700, whereas the moment itself is 07:00 UTC.
    const std::int64_t nine = floor_div(utc(2026, 6, 10, 9, 0), 60);  // 09:00 Berlin as a local minute
    EXPECT_EQ(saved_at_start, (std::vector<std::int64_t>{nine, nine}));
}

TEST(Scheduler, AFailedSaveDoesNotFireTheSameMinuteAgain) {
    SchedulerFixture f;
    testing::LogCapture log;
    f.add("a-000001", kDailyNine);
    f.pass(utc(2026, 6, 10, 6, 50));
    // Makes sure a slot was saved before saving is blocked; without one, the later passes would
    // count as a first sight and fire nothing.
    ASSERT_TRUE(read_scheduler_state(f.context->state_dir).contains("a-000001"));
    // The state file keeps its old slot but can no longer be replaced: the
    // temporary file every save writes first is taken by a folder.
    const fs::path state = scheduler_state_path(f.context->state_dir);
    fs::create_directories(state.parent_path() / fmt::format(".automation-scheduler.json.{}.tmp", ::getpid()));
    // 120 passes from 09:00 to 10:59 local, all inside the catch-up window. The file still holds
    // the old slot, so what the running scheduler remembers has to prevent a second start.
    f.pass_every_minute(utc(2026, 6, 10, 7, 0, 15), utc(2026, 6, 10, 8, 59, 15));
    EXPECT_EQ(f.starts.size(), 1u);
    EXPECT_NE(log.text().find("automation: scheduler state not saved: "), std::string::npos);
}

TEST(Scheduler, NewOrChangedSchedulesAndDisabledAutomations) {
    SchedulerFixture f;
    f.add("a-000001", kDailyNine);
    f.add("a-000002", kDailyNine, false);
    f.pass(utc(2026, 6, 10, 6, 50));
    // A disabled automation gets no slot at all.
    EXPECT_FALSE(read_scheduler_state(f.context->state_dir).contains("a-000002"));
    // Changing only the zone re-initialises the slot: 09:00 Berlin is not caught up.
    Json changed = kDailyNine;
    changed["timezone"] = "Europe/London";
    f.add("a-000001", changed);
    // 09:10 in Berlin but 08:10 in London. With the old slot kept, 09:00 Berlin would be ten
    // minutes back and due for catching up.
    f.pass(utc(2026, 6, 10, 7, 10));
    EXPECT_TRUE(f.starts.empty());
    f.pass(utc(2026, 6, 10, 8, 0, 15));  // 09:00 London
    EXPECT_EQ(f.starts.size(), 1u);
    // A deleted automation's slot goes with the next save.
    remove_path_if_exists(f.context->automations_dir / "a-000002");
    f.add("a-000003", kDailyNine);
    f.pass(utc(2026, 6, 10, 8, 1));
    EXPECT_EQ(read_scheduler_state(f.context->state_dir).size(), 2u);
}

TEST(Scheduler, OffLaunchesQueuedRunsOnlyAndARunningAutomationSkipsItsMinute) {
    SchedulerFixture f;
    testing::LogCapture log;
    f.add("a-000001", kDailyNine);
    f.switch_scheduler(false);
    f.pass(utc(2026, 6, 10, 6, 50));
    f.pass(utc(2026, 6, 10, 7, 0));
    // Switched off, a pass still launches queued runs, but it writes no state file, so no slot is
    // set.
    EXPECT_EQ(f.launches, 2);
    EXPECT_FALSE(fs::exists(scheduler_state_path(f.context->state_dir)));

    f.switch_scheduler(true);
    // Sets the first slot. The passes made while switched off left none, and without it 09:00
    // would be a first sight instead of a due minute.
    f.pass(utc(2026, 6, 10, 6, 50));
    // An entry in the queue is enough for the automation to count as running.
    enqueue_run(f.context->queue, queued("a-000001", "r-20260610-0850-1"), true);
    f.pass(utc(2026, 6, 10, 7, 0, 15));
    EXPECT_TRUE(f.starts.empty());
    EXPECT_NE(log.text().find("automation: a-000001 is still running (r-20260610-0850-1) - its schedule run is skipped"),
              std::string::npos);
    remove_queued_run(f.context->queue, "r-20260610-0850-1");
    // One minute later the queue is empty and 09:00 is well inside the catch-up window, yet
    // nothing starts: the skipped minute used up its slot.
    f.pass(utc(2026, 6, 10, 7, 1, 15));
    EXPECT_TRUE(f.starts.empty());  // that minute is gone
}

// The schedule is null, so each start here comes from a message. The two messages are stored at
// 1000 and 1001 ms, which makes their order certain.
TEST(Scheduler, ProcessMessagesStartRunsAndARefusedOneIsRecordedAndConsumed) {
    SchedulerFixture f;
    f.add("a-000001", nullptr);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(store_automation_message(f.context->automations_dir, f.context->store_lock, "a-000001",
                                             NewMessage{.category = "process", .text = "go", .created_at = "x",
                                                        .created_by = "u"},
                                             1000 + i));
    }
    f.refusal = ApiError{409, "AUTOMATION-NOT-INSTALLED", "the automation framework is not installed on this device"};
    f.pass(utc(2026, 6, 10, 7, 0));
    // Two messages wait, but one pass makes a single start for the automation.
    ASSERT_EQ(f.starts, (std::vector<std::pair<std::string, std::string>>{{"a-000001", "message"}}));
    const auto runs = list_run_records(f.context->runs_dir, "a-000001", 1000);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["trigger"], "message");
    EXPECT_EQ(runs[0]["status"], "failed");
    EXPECT_EQ(runs[0]["error"], "the automation framework is not installed on this device");
    auto messages = testing::all_automation_messages(f.context->automations_dir, "a-000001");
    // The refused start still uses up the message it was made for, so it is not tried again on
    // each pass. The second message stays for a later one.
    EXPECT_EQ(messages[0].second["consumedAt"].is_null(), false);
    EXPECT_TRUE(messages[1].second["consumedAt"].is_null());
    // A refusal for a running automation leaves nothing behind.
    f.refusal = ApiError{409, "AUTOMATION-RUNNING", "this automation is running already"};
    f.pass(utc(2026, 6, 10, 7, 1));
    // The second start is the attempt seen by the hook. The record count stays at one because this
    // refusal, unlike the earlier one, writes no failed run.
    EXPECT_EQ(f.starts.size(), 2u);
    EXPECT_EQ(list_run_records(f.context->runs_dir, "a-000001", 1000).size(), 1u);
}

TEST(Scheduler, TicksStartAPassAtMostEveryThirtySecondsAndNeverTwoAtOnce) {
    SchedulerFixture f;
    std::atomic<int> passes{0};
    f.scheduler->runs.launch_queued_runs = [&] { ++passes; };
    auto idle = [&] { return !f.context->scheduler_busy.load(); };
    for (std::int64_t t : {1000, 1010, 1020, 1029, 1030, 1040}) {
        tick_automation_scheduler(f.scheduler, t);
        // Waiting for idle keeps the count exact, because a tick that finds the scheduler busy
        // starts no pass. It also keeps `passes` alive for as long as the hook may use it.
        ASSERT_TRUE(testing::wait_until(idle));
    }
    // The ticks at 1000 and 1030 start passes. 1029 is one second short of thirty, and 1040 is ten
    // seconds after the second pass.
    EXPECT_EQ(passes.load(), 2);
    f.context->scheduler_busy = true;  // a pass still runs
    tick_automation_scheduler(f.scheduler, 2000);
    // 970 seconds have gone by, so only the busy flag can have stopped this tick. The time of the
    // last pass stays as it was, so a skipped tick does not delay the next pass.
    EXPECT_EQ(f.context->last_scheduler_pass.load(), 1030);
    f.context->scheduler_busy = false;
    tick_automation_scheduler(f.scheduler, 900);  // a clock that went back counts as no time
    ASSERT_TRUE(testing::wait_until(idle));
    EXPECT_EQ(passes.load(), 2);
}

}  // namespace scheduler_test
}  // namespace telvoro
