/*
 * Hands control messages to the handler and checks who may run or cancel, and what is logged and
 * recorded. The fixture replaces starting and cancelling with functions that note each call, so a
 * test can tell a refusal made before them from one they return. The author's right comes from the
 * fake account's automation_gate answer. Tests move the clock 61 seconds when they change that
 * right, so that one learnt earlier does not stand in for the new one.
 */
#include "automation/api/automation_control.h"

#include <gtest/gtest.h>

#include "automation/account_sync_fixture.h"
#include "automation/runs/run_record.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace {

// Refusal lines in the log show just the first 14 characters of this id, "a1b2c3d4-e5f6-", which
// is why the expected texts below stop there.
constexpr const char* kAuthor = "a1b2c3d4-e5f6-4789-8abc-def012345678";
constexpr const char* kRequest = "rq-0123456789abcdef";

struct AutomationControlTest : ::testing::Test, testing::AccountSyncFixture {
    std::vector<RunStartCall> starts;
    std::vector<std::pair<std::string, std::string>> cancels;
    // While set, both fake operations refuse with it, but only after noting the call. It stays set
    // until a test resets it.
    std::optional<RunRefused> refusal;
    ControlRunOps ops;
    testing::LogCapture log;

    AutomationControlTest() {
        ops.start = [this](const std::shared_ptr<AutomationContext>&,
                           const RunStartCall& call) -> std::expected<StartedRunIds, RunRefused> {
            starts.push_back(call);
            if (refusal) return std::unexpected(*refusal);
            return StartedRunIds{"r-20260609-1013-1", "s-1"};
        };
        ops.cancel = [this](const std::shared_ptr<AutomationContext>&, const std::string& id,
                            const std::string& run) -> std::expected<Json, RunRefused> {
            cancels.emplace_back(id, run);
            if (refusal) return std::unexpected(*refusal);
            return Json{{"ok", true}, {"status", "done"}};
        };
        // Tests start with an author who has the owner's right, and call gate_says again for a
        // lesser one.
        gate_says("owner");
    }
    void gate_says(const std::string& right) {
        account->answer("automation_gate", Json{{"allowed", true}, {"right", right}});
    }
    // An empty input means that none was given: the start call then carries no value, not an empty
    // string.
    static AutomationRun run_of(const std::string& id, const std::string& input = "") {
        return AutomationRun{.id = id, .trigger = "manual", .by = kAuthor, .request_id = kRequest, .kind = "execute",
                             .input = input};
    }
    static AutomationCancel cancel_of(const std::string& id, const std::string& run) {
        return AutomationCancel{.id = id, .run_id = run, .by = kAuthor, .request_id = kRequest};
    }
    void handle(const AutomationControl& control) { handle_automation_control(control, context, ops); }
    // Returns up to 1000 records whatever their status. The fake start writes none, so any record
    // found here was left by the handler for a refused run.
    std::vector<Json> failed_runs(const std::string& id) const { return list_run_records(context->runs_dir, id, 1000); }
};

// The first run has the owner's right and an input, the second the drive right and none. Both
// start, and the difference shows in full_rights and input.
TEST_F(AutomationControlTest, RunStartsForTheAuthorWithItsRights) {
    store(backend("a-1", 1));
    handle(run_of("a-1", "today"));
    gate_says("drive");
    clock->advance(std::chrono::seconds(61));
    handle(run_of("a-1"));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].automation_id, "a-1");
    EXPECT_EQ(starts[0].account, kAuthor);
    EXPECT_EQ(starts[0].full_rights, true);
    EXPECT_EQ(starts[0].input, "today");
    EXPECT_EQ(starts[0].trigger, "manual");
    EXPECT_EQ(starts[1].full_rights, false);
    EXPECT_EQ(starts[1].input, std::nullopt);
    EXPECT_TRUE(log.has("automation: rq-0123456789abcdef: manual a-1 run r-20260609-1013-1 by a1b2c3d4-e5f6-"));
}

// The automation is not stored beforehand, so it can start only if the handler syncs and then
// looks again. The second id is missing from the account's answer too, so it is refused and the
// number of starts stays at 1.
TEST_F(AutomationControlTest, RunOfAnAutomationOnlyTheAccountHasSyncsFirst) {
    account->answer("automation_sync",
                    Json{{"automations", {{{"id", "a-new"}, {"rev", 1}, {"definition", {{"name", "N"}, {"prompt", "p"}}}}}},
                         {"cursor", 1}});
    handle(run_of("a-new"));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].automation_id, "a-new");

    handle(run_of("a-nowhere"));
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_TRUE(log.has("automation: rq-0123456789abcdef: run of a-nowhere refused - no such automation on this device"));
}

TEST_F(AutomationControlTest, RefusedRunsAreLoggedAndRecordedForTheAccount) {
    struct Case {
        const char* name;
        Json stored;
        // Called after the loop has put back the defaults and stored the automation, so it sets
        // only what differs for its case.
        std::function<void()> arrange;
        std::string reason;
        bool recorded;
    };
    // The reason is the refusal's message or, if that is empty, the error in its body: "AGENT-X"
    // below, not the code "X". A refused run of an automation stored on the device is logged but
    // leaves no record for the account.
    const std::vector<Case> cases = {
        {"drive author, full access", backend("a-1", 1, {{"access", "full"}}), [this] { gate_says("drive"); },
         "full access, dontAsk and bypassPermissions automations are for the device owner or a company admin only",
         true},
        {"no right", backend("a-1", 1), [this] { gate_says("read"); },
         "the author may not run automations on this device", true},
        {"gate fails", backend("a-1", 1),
         [this] { account->answer("automation_gate", Json{{"error", "device unknown"}}); },
         "the author's right could not be checked (device unknown)", true},
        {"start refused", backend("a-1", 1),
         [this] {
             refusal = RunRefused{ApiError{409, "AUTOMATION-RUNNING", "this automation is running already"},
                                  Json{{"error", "AUTOMATION-RUNNING"}, {"message", "this automation is running already"}}};
         },
         "this automation is running already", true},
        {"start refused without a message", backend("a-1", 1),
         [this] { refusal = RunRefused{ApiError{500, "X", ""}, Json{{"error", "AGENT-X"}}}; }, "AGENT-X", true},
        {"device-stored", Json{{"id", "a-1"}, {"name", "d"}, {"access", "full"}, {"storage", "device"}},
         [this] { gate_says("drive"); },
         "full access, dontAsk and bypassPermissions automations are for the device owner or a company admin only",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records, the refusal and the right would otherwise carry over from the case before, and
        // the count of records below must come from this case alone.
        std::filesystem::remove_all(context->runs_dir);
        refusal.reset();
        gate_says("owner");
        clock->advance(std::chrono::seconds(61));
        store(c.stored);
        c.arrange();
        handle(run_of("a-1"));
        EXPECT_TRUE(log.has("automation: rq-0123456789abcdef: manual run of a-1 by a1b2c3d4-e5f6- refused - " + c.reason));
        const auto records = failed_runs("a-1");
        ASSERT_EQ(records.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(records[0]["status"], "failed");
            EXPECT_EQ(records[0]["error"], c.reason);
            EXPECT_EQ(records[0]["trigger"], "manual");
        }
    }
}

// Covers each stage at which a cancel can stop: unknown automation, malformed run id, missing
// right, and a refusal by the cancel operation itself.
TEST_F(AutomationControlTest, CancelChecksTheAuthorThenCancels) {
    store(backend("a-1", 1, {{"access", "full"}}));
    handle(cancel_of("a-1", "r-20260609-1013-1"));
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_TRUE(log.has("automation: rq-0123456789abcdef: a-1 run r-20260609-1013-1 cancelled by a1b2c3d4-e5f6-"));

    const auto refused = [this](const AutomationCancel& cancel, const std::string& reason) {
        handle(cancel);
        EXPECT_TRUE(log.has(fmt::format("automation: rq-0123456789abcdef: cancel of {} {} by a1b2c3d4-e5f6- refused - {}",
                                        cancel.id, cancel.run_id, reason)));
    };
    refused(cancel_of("a-nope", "r-1"), "no such automation on this device");
    refused(cancel_of("a-1", "run-x"), "no such run on this device");
    clock->advance(std::chrono::seconds(61));
    gate_says("drive");
    refused(cancel_of("a-1", "r-2"), "the author may not cancel this automation's runs");
    // Without full access the drive right is enough, so this cancel reaches the operation, which
    // refuses it. That makes 2 calls in all, the first cancel and r-3, as the other three were
    // stopped earlier. No refused cancel leaves a run record.
    store(backend("a-1", 1));
    refusal = RunRefused{ApiError{404, "AUTOMATION-NOT-FOUND", "no such run on this device"},
                         Json{{"error", "AUTOMATION-NOT-FOUND"}, {"message", "no such run on this device"}}};
    refused(cancel_of("a-1", "r-3"), "no such run on this device");
    EXPECT_EQ(cancels.size(), 2u);
    EXPECT_TRUE(failed_runs("a-1").empty());
}

TEST_F(AutomationControlTest, SyncMessageSyncsOnItsOwnThread) {
    control_automation(nullptr, AutomationSync{});  // no context: dropped
    control_automation(context, AutomationSync{});
    // The sync runs on another thread and may not have begun when control_automation returns, so
    // the test waits for the account to be called.
    EXPECT_TRUE(testing::wait_until([this] { return !account->calls("automation_sync").empty(); }));
}

}  // namespace
}  // namespace telvoro
