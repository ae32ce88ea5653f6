/*
 * Checks how finished runs are reported to the account and how the account's gate decides what a
 * user may do. A report is built from a run record and sent at once; if that fails, the pair of
 * automation and run id waits in the sync state's reports until a sync tries it again. The gate
 * tests share one context per test, so answers kept for a user carry over from call to call until
 * the fake clock moves on.
 */
#include <gtest/gtest.h>

#include "automation/sync/account_sync.h"
#include "automation/account_sync_fixture.h"
#include "automation/runs/run_record.h"
#include "automation/sync/sync_state.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace {

using testing::AccountSyncFixture;

constexpr const char* kUser = "a1b2c3d4-e5f6-4789-8abc-def012345678";

struct RunReports : ::testing::Test, AccountSyncFixture {
    SyncState state() const { return read_sync_state(context->sync_state_file); }
    // Writes a finished run record whose automationId differs from the directory it lies in and
    // whose input must not leave the device. Tests can so tell whether a report takes its id from
    // the caller and leaves private fields out.
    void run(const std::string& automation, const std::string& run_id, const std::string& status = "done") const {
        testing::put(run_record_path(context->runs_dir, automation, run_id),
                     Json{{"runId", run_id}, {"automationId", "other"}, {"kind", "execute"}, {"trigger", "manual"},
                          {"status", status}, {"startedAt", "S"}, {"endedAt", "E"}, {"exitCode", 0}, {"summary", "x"},
                          {"input", "private"}}
                         .dump());
    }
};

TEST_F(RunReports, BodyCarriesOnlyTheRunsOutline) {
    // The id passed in wins over the record's zzz. Summary and error are left out, while an
    // exitCode of null is kept as null.
    const Json body = build_run_report_body(
        "a-1", Json{{"runId", "r-1"}, {"automationId", "zzz"}, {"status", "failed"}, {"exitCode", nullptr},
                    {"summary", "s"}, {"error", "e"}});
    EXPECT_EQ(body, (Json{{"automationId", "a-1"},
                          {"run", {{"runId", "r-1"}, {"automationId", "a-1"}, {"status", "failed"}, {"exitCode", nullptr}}}}));
}

TEST_F(RunReports, FinishedBackendRunIsReportedOnItsOwnThread) {
    store(backend("a-1", 1));
    store(Json{{"id", "a-2"}, {"name", "d"}, {"storage", "device"}});
    run("a-1", "r-1");
    run("a-2", "r-2");
    spawn_run_report(context, "a-2", "r-2");  // device-stored: nothing to report
    spawn_run_report(context, "a-1", "r-1");
    // The report goes out on another thread, so the test waits for the call before it counts. Both
    // runs were handed over, yet the count must be one.
    ASSERT_TRUE(testing::wait_until([this] { return !account->calls("automation_run_report").empty(); }));
    const auto reports = account->calls("automation_run_report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["run"]["runId"], "r-1");
    EXPECT_FALSE(reports[0]["run"].contains("input"));
}

TEST_F(RunReports, FailedReportsWaitForTheSyncAndFiftyAreKept) {
    store(backend("a-1", 1));
    account->on("automation_run_report", [](const Json&) -> Result<Json> { return fail("curl: (7) refused"); });
    testing::LogCapture log;
    // 51 failures, r-0 to r-50, meet a limit of 50: the oldest, r-0, falls out and r-1 becomes the
    // front.
    for (int i = 0; i < 51; ++i) {
        const std::string id = "r-" + std::to_string(i);
        send_run_report(*context, "a-1", id, build_run_report_body("a-1", Json{{"runId", id}}));
    }
    // If this were queued a second time, r-1 would be pushed out and the front would be r-2.
    send_run_report(*context, "a-1", "r-50", Json::object());  // already pending: not twice
    const auto pending = state().reports;
    ASSERT_EQ(pending.size(), 50u);
    EXPECT_EQ(pending.front().second, "r-1");
    EXPECT_EQ(pending.back().second, "r-50");
    EXPECT_TRUE(log.has("automation: a-1 run r-0: run report not sent (curl: (7) refused) - retried with the next sync"));
}

TEST_F(RunReports, RetriesDropWhatIsDoneOrRefusedForGood) {
    store(backend("a-1", 1));
    store(Json{{"id", "a-dev"}, {"name", "d"}, {"storage", "device"}});
    for (const char* id : {"r-1", "r-409", "r-400", "r-28"}) run("a-1", id);
    run("a-dev", "r-5");
    SyncState before;
    // Three of the seven cannot be sent: r-404 has no run record, a-gone has no definition and
    // a-dev is stored on the device. They are dropped without a call, which leaves the four calls
    // counted below.
    before.reports = {{"a-1", "r-1"}, {"a-1", "r-409"}, {"a-1", "r-400"}, {"a-1", "r-28"},
                      {"a-1", "r-404"}, {"a-gone", "r-1"}, {"a-dev", "r-5"}};
    ASSERT_TRUE(write_sync_state(context->sync_state_file, before));
    // Success, 409 and 400 each settle a report and remove it. A curl timeout says nothing about
    // the report itself, so r-28 alone stays for the next sync.
    account->on("automation_run_report", [](const Json& body) -> Result<Json> {
        const std::string run = body["run"]["runId"];
        if (run == "r-409") return fail("device_self 409");
        if (run == "r-400") return fail("device_self 400");
        if (run == "r-28") return fail("curl: (28) timed out");
        return Json{{"ok", true}};
    });
    ASSERT_TRUE(sync_with_account(context));
    EXPECT_EQ(account->calls("automation_run_report").size(), 4u);
    EXPECT_EQ(state().reports, (std::vector<std::pair<std::string, std::string>>{{"a-1", "r-28"}}));
}

struct Gate : ::testing::Test, AccountSyncFixture {};

TEST_F(Gate, RightsFromTheAccountsAnswer) {
    struct Case {
        Json answer;
        bool may_run;
        bool is_owner;
    };
    // Both members count: allowed must be true and right must be owner or drive before a run is
    // permitted. A missing right gives nothing, and allowed false overrules even owner.
    const Case cases[] = {
        {{{"allowed", true}, {"right", "owner"}}, true, true},
        {{{"allowed", true}, {"right", "drive"}}, true, false},
        {{{"allowed", true}, {"right", "read"}}, false, false},
        {{{"allowed", true}}, false, false},
        {{{"allowed", false}, {"right", "owner"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        // All cases ask for the same user, so the clock has to pass the minute an answer is kept;
        // otherwise the second case would get the first one's rights.
        clock->advance(std::chrono::seconds(61));
        account->answer("automation_gate", c.answer);
        const auto rights = automation_gate(context, kUser);
        ASSERT_TRUE(rights) << rights.error().message;
        EXPECT_EQ(rights->may_run, c.may_run);
        EXPECT_EQ(rights->is_owner, c.is_owner);
    }
    EXPECT_EQ(account->calls("automation_gate").back()["user"], kUser);
}

TEST_F(Gate, AnswersAreKeptAMinutePerUserInAnyCase) {
    account->answer("automation_gate", Json{{"allowed", true}, {"right", "owner"}});
    ASSERT_TRUE(automation_gate(context, kUser));
    clock->advance(std::chrono::seconds(59));
    // Spaces and upper case lead to the same kept answer. At 59 seconds it still holds and the
    // count stays 1; at 60 it has run out and the account is asked again.
    ASSERT_TRUE(automation_gate(context, " A1B2C3D4-E5F6-4789-8ABC-DEF012345678 "));
    EXPECT_EQ(account->calls("automation_gate").size(), 1u);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(automation_gate(context, kUser));
    EXPECT_EQ(account->calls("automation_gate").size(), 2u);
}

TEST_F(Gate, ErrorsAreGivenAndNotKept) {
    EXPECT_EQ(automation_gate(context, "not-a-uuid").error().message, "not a user id");
    account->answer("automation_gate", Json{{"error", "no such device"}});
    EXPECT_EQ(automation_gate(context, kUser).error().message, "no such device");
    account->on("automation_gate", [](const Json&) -> Result<Json> { return fail("device_self 503"); });
    EXPECT_EQ(automation_gate(context, kUser).error().message, "device_self 503");
    // The malformed id was turned down before any call. The clock stood still between the other
    // two, so a second call shows that the first error was not kept.
    EXPECT_EQ(account->calls("automation_gate").size(), 2u);
    context->account_transport = nullptr;
    EXPECT_EQ(automation_gate(context, kUser).error().message, "the Telvoro backend is not reachable from this agent");
}

}  // namespace
}  // namespace telvoro
