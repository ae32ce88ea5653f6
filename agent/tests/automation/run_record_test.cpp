/*
 * Checks how run records are claimed, listed, pruned and closed, using real files in a temporary
 * folder. The fixture writes one automation and supplies hooks that append to vectors, so a test
 * can see both the record on disk and the calls made when a run ends. Most tests plant minimal
 * records first and then call the function under test. The process zone is pinned to UTC because
 * expected ids contain a clock time. The last test needs no files and drives the push decision
 * directly.
 */
#include "automation/runs/run_record.h"

#include <stdlib.h>
#include <time.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "automation/model/store.h"
#include "base/json.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace run_record_test {

using testing::TempDir;

Json json(std::string_view text) { return parse_json(text).value(); }

// 2026-03-15 09:07:30 UTC.
constexpr std::int64_t kNow = 1773565650;

// Members are built in declaration order: dir must come before folders, whose initialiser reads
// it. The hooks capture this, so they are valid only while the fixture object lives.
class RunRecords : public ::testing::Test {
protected:
    // new_run_id is passed no offset, so the process zone has to be fixed for kNow to give 0907 on
    // any machine. tzset makes the C library read the changed variable.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The name and the boolean push flag matter later: the finish and refusal tests expect a
        // push titled Weather.
        testing::put(folders.automations_dir / "a-1" / "automation.json",
                     R"({"id": "a-1", "name": "Weather", "notifications": {"push": true}})");
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
    // Writes the file directly with just two keys, so a test controls the queue time and can tell
    // which keys the code under test added. Doubled braces come out of fmt as single ones.
    void write_record(const std::string& run_id, const std::string& queued_at) {
        testing::put(run_record_path(folders.runs_dir, "a-1", run_id),
                     fmt::format(R"({{"runId": "{}", "queuedAt": "{}"}})", run_id, queued_at));
    }
    TempDir dir{"automation-runs"};
    RunFolders folders{dir / "automations", dir / "runs"};
    std::vector<std::string> pushes;
    // Both the deliver and the report hook append here, so their relative order can be checked
    // too.
    std::vector<std::string> delivered;
    RunEndHooks hooks{[this](const std::string& target, const std::string& title, const std::string& kind) {
                          pushes.push_back(target + "|" + title + "|" + kind);
                      },
                      [this](const std::string& a, const std::string& r) { delivered.push_back("deliver " + a + " " + r); },
                      [this](const std::string& a, const std::string& r) { delivered.push_back("report " + a + " " + r); },
                      {}};
};

TEST_F(RunRecords, IdsInOneMinuteAreClaimedInTurn) {
    EXPECT_EQ(new_run_id(folders.runs_dir, "a-1", kNow).value(), "r-20260315-0907-1");
    // No record was written for the first id, so the call itself must have reserved it; the folder
    // check below shows how.
    EXPECT_EQ(new_run_id(folders.runs_dir, "a-1", kNow).value(), "r-20260315-0907-2");
    EXPECT_TRUE(std::filesystem::is_directory(run_dir(folders.runs_dir, "a-1", "r-20260315-0907-2")));
    // 19800 seconds is 5 h 30 min, so 09:07 UTC becomes 14:37 in the id.
    EXPECT_EQ(run_id_text(kNow, 19800, 3), "r-20260315-1437-3");
    // Starts racing in the same minute each get their own id.
    std::vector<std::string> ids(8);
    // The id vector already has its full size, so no reallocation can move the element a thread
    // writes to.
    std::vector<std::thread> threads;
    for (auto& id : ids) threads.emplace_back([&] { id = new_run_id(folders.runs_dir, "a-2", kNow).value(); });
    for (auto& t : threads) t.join();
    // A set drops duplicates, so equal sizes mean that all eight ids differ.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(RunRecords, ReadListAndOrder) {
    // The first three share a queue time, so the number at the end of the id must decide. Compared
    // as text, 2 would rank above 10.
    write_record("r-20260315-0907-1", "2026-03-15T09:07:00Z");
    write_record("r-20260315-0907-2", "2026-03-15T09:07:00Z");
    write_record("r-20260315-0907-10", "2026-03-15T09:07:00Z");
    write_record("r-20260314-0800-1", "2026-03-14T08:00:00Z");
    testing::put(run_record_path(folders.runs_dir, "a-1", "r-20260316-0000-1"), "[1]");  // not an object
    testing::put(run_record_path(folders.runs_dir, "a-1", "x-bad"), "{}");
    const auto records = list_run_records(folders.runs_dir, "a-1", 1000);
    // Six folders exist, but the array record and the folder x-bad are skipped. This must be an
    // ASSERT because the lines below index the list.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["runId"], "r-20260315-0907-10");
    EXPECT_EQ(records[1]["runId"], "r-20260315-0907-2");
    EXPECT_EQ(records[3]["runId"], "r-20260314-0800-1");
    EXPECT_FALSE(read_run_record(folders.runs_dir, "a-1", "r-20260316-0000-1"));
    // Ids containing path parts yield no record, whether they stand for the automation or the run.
    EXPECT_FALSE(read_run_record(folders.runs_dir, "../a-1", "r-20260315-0907-1"));
    EXPECT_FALSE(read_run_record(folders.runs_dir, "a-1", "r-../../x"));
}

TEST_F(RunRecords, PruneKeepsFiftyAndQueuedRuns) {
    for (int i = 1; i <= 52; ++i) {
        write_record(fmt::format("r-20260315-0907-{}", i), "2026-03-15T09:07:00Z");
    }
    // The callback marks run 1 as one to keep. The newest fifty are 3 to 52, and run 1 stays on
    // top of them, giving 51; run 3 surviving shows that run 1 takes no place among the fifty.
    prune_old_runs(folders.runs_dir, "a-1", [](const std::string& id) { return id == "r-20260315-0907-1"; });
    EXPECT_EQ(list_run_records(folders.runs_dir, "a-1", 1000).size(), 51u);
    EXPECT_TRUE(std::filesystem::exists(run_dir(folders.runs_dir, "a-1", "r-20260315-0907-1")));
    EXPECT_FALSE(std::filesystem::exists(run_dir(folders.runs_dir, "a-1", "r-20260315-0907-2")));
    EXPECT_TRUE(std::filesystem::exists(run_dir(folders.runs_dir, "a-1", "r-20260315-0907-3")));
}

TEST_F(RunRecords, PruneRemovesTheOldFolderNotTheRunItsRecordNames) {
    for (int i = 1; i <= 50; ++i) write_record(fmt::format("r-20260315-0907-{}", i), "2026-03-15T09:07:00Z");
    // The oldest folder's record claims to be the newest run.
    testing::put(run_record_path(folders.runs_dir, "a-1", "r-20260314-0800-1"),
                 R"({"runId": "r-20260315-0907-50", "queuedAt": "2026-03-14T08:00:00Z"})");
    // With 51 records one must go, and the queue time picks the 14 March folder. Deleting by the
    // runId inside its record would destroy run 50 instead. An empty callback protects nothing.
    prune_old_runs(folders.runs_dir, "a-1", {});
    EXPECT_FALSE(std::filesystem::exists(run_dir(folders.runs_dir, "a-1", "r-20260314-0800-1")));
    EXPECT_TRUE(std::filesystem::exists(run_dir(folders.runs_dir, "a-1", "r-20260315-0907-50")));
    EXPECT_EQ(list_run_records(folders.runs_dir, "a-1", 1000).size(), 50u);
}

TEST_F(RunRecords, FinishClosesPushesDeliversAndReports) {
    testing::LogCapture log;
    write_record("r-20260315-0907-1", "2026-03-15T09:07:00Z");
    // The two-byte character occupies bytes 2000 and 2001, so a cut at 2000 bytes would split it
    // and leave invalid UTF-8.
    const std::string long_error = std::string(1999, 'e') + "\xC3\xA9" + std::string(1000, 'x');
    finish_run_record(folders, {"a-1", "r-20260315-0907-1", "sess-1"}, "failed", 3,
                      RunResult{"half done", RunTokens{10, 20}, true}, long_error, kNow + 60, hooks);
    const Json record = read_run_record(folders.runs_dir, "a-1", "r-20260315-0907-1").value();
    EXPECT_EQ(record["status"], "failed");
    // This key came from the planted record, so finishing merges into the existing file instead of
    // replacing it.
    EXPECT_EQ(record["queuedAt"], "2026-03-15T09:07:00Z");
    EXPECT_EQ(record["endedAt"], "2026-03-15T09:08:30Z");
    EXPECT_EQ(record["exitCode"], 3);
    EXPECT_EQ(record["summary"], "half done");
    EXPECT_EQ(record["tokens"], json(R"({"in": 10, "out": 20})"));
    EXPECT_EQ(record["error"], std::string(1999, 'e'));  // cut before the two-byte character
    // The session id is the target when there is one, and status failed is sent as kind error.
    EXPECT_EQ(pushes, std::vector<std::string>{"sess-1|Weather|error"});
    EXPECT_EQ(delivered, (std::vector<std::string>{"deliver a-1 r-20260315-0907-1", "report a-1 r-20260315-0907-1"}));
    EXPECT_TRUE(log.has("automation: a-1 run r-20260315-0907-1 failed"));

    // A record deleted while the run went is rebuilt from the closing keys alone.
    std::filesystem::remove(run_record_path(folders.runs_dir, "a-1", "r-20260315-0907-1"));
    finish_run_record(folders, {"a-1", "r-20260315-0907-1", "sess-1"}, "cancelled", std::nullopt, {}, std::nullopt,
                      kNow, hooks);
    // runId and queuedAt lived only in the deleted file, so they are absent, while the missing
    // results are written as explicit nulls.
    EXPECT_EQ(read_run_record(folders.runs_dir, "a-1", "r-20260315-0907-1").value(),
              json(R"({"status": "cancelled", "endedAt": "2026-03-15T09:07:30Z", "exitCode": null,
                       "summary": null, "tokens": null, "error": null})"));
    EXPECT_EQ(pushes.size(), 1u);  // cancelled sends no push
}

TEST_F(RunRecords, RefusedRunIsRecorded) {
    const std::string id = record_failed_run(folders, "a-1", "execute", "schedule", "not allowed", kNow, hooks);
    EXPECT_EQ(id, "r-20260315-0907-1");
    // Comparing the whole object also catches extra keys. The run never started, so startedAt is
    // null and both other times equal kNow.
    EXPECT_EQ(read_run_record(folders.runs_dir, "a-1", id).value(),
              json(R"({"runId": "r-20260315-0907-1", "automationId": "a-1", "kind": "execute",
                       "trigger": "schedule", "status": "failed", "queuedAt": "2026-03-15T09:07:30Z",
                       "startedAt": null, "endedAt": "2026-03-15T09:07:30Z", "exitCode": null,
                       "sessionId": null, "summary": null, "tokens": null, "error": "not allowed"})"));
    EXPECT_EQ(pushes, std::vector<std::string>{"a-1|Weather|error"});  // no session: the automation's id
    // A refused run still goes through both the deliver and the report hook.
    EXPECT_EQ(delivered.size(), 2u);
}

// Of four calls two send: the string "true" is not the boolean, and running is not an ending
// status. The non-string name 5 falls back to the title Automation, and timeout is sent as error.
TEST(RunPush, OnlyWhenPushIsTrueAndForEndingStatuses) {
    std::vector<std::string> sent;
    const RunEndHooks hooks{[&](const std::string& t, const std::string& title, const std::string& kind) {
                                sent.push_back(t + "|" + title + "|" + kind);
                            },
                            {}, {}, {}};
    notify_run_push(hooks, json(R"({"id": "a-1", "notifications": {"push": "true"}})"), "s", "done");
    notify_run_push(hooks, json(R"({"id": "a-1", "notifications": {"push": true}})"), "s", "running");
    notify_run_push(hooks, json(R"({"id": "a-1", "name": 5, "notifications": {"push": true}})"), "s", "timeout");
    notify_run_push(hooks, json(R"({"id": "a-1", "name": "N", "notifications": {"push": true}})"), "s", "done");
    EXPECT_EQ(sent, (std::vector<std::string>{"s|Automation|error", "s|N|done"}));
}

}  // namespace run_record_test
}  // namespace telvoro
