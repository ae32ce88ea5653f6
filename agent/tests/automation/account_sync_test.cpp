/*
 * Runs account syncs against the recording account and checks what was sent, what is stored and
 * what the sync state holds afterwards. A sync pushes dirty definitions and tombstones first, then
 * pulls from the cursor and applies what the account returns; a failed push ends it before the
 * pull. Tests prepare definitions with store and the state with set_state, set the answers, run
 * the sync and read the results back. The state file ties both halves together: marks, errors and
 * the cursor from one step decide the next. Later tests start syncs through the thread and the
 * scheduler.
 */
#include "automation/sync/account_sync.h"

#include <thread>

#include <gtest/gtest.h>

#include "automation/runs/scheduler.h"
#include "automation/model/secrets.h"
#include "automation/sync/sync_state.h"
#include "automation/account_sync_fixture.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::AccountSyncFixture;

// Builds a state in one expression, so that a table row can hold it; fields that fill leaves alone
// keep their defaults.
template <class Fn>
SyncState state_with(Fn fill) {
    SyncState state;
    fill(state);
    return state;
}

// Accepts whatever was pushed by echoing the ids. A deletion also carries its id inside
// definition, so tombstones are confirmed the same way.
Json ok_results(const Json& push_body) {
    Json results = Json::array();
    for (const Json& item : push_body["automations"]) {
        results.push_back({{"id", item["definition"]["id"]}, {"ok", true}, {"rev", 9}});
    }
    return Json{{"results", results}};
}

struct AccountSync : ::testing::Test, AccountSyncFixture {
    SyncState state() const { return read_sync_state(context->sync_state_file); }
    // Replaces the whole file, so cursor, marks and errors from an earlier sync do not carry over.
    // A failed assertion leaves this helper only; the test goes on.
    void set_state(const SyncState& state) const { ASSERT_TRUE(write_sync_state(context->sync_state_file, state)); }
    void answer_pushes_ok() {
        account->on("automation_push", [](const Json& body) -> Result<Json> { return ok_results(body); });
    }
};

TEST_F(AccountSync, PushSendsDueDefinitionsAndTombstonesAndDropsWhatCannotGo) {
    store(backend("a-plain", 3, {{"updatedBy", "u"}, {"enc", "x"}}));
    store(backend("a-secret", 2, {{"encrypted", true}}));
    store(Json{{"id", "a-device"}, {"name", "d"}, {"storage", "device"}});
    store(backend("a-kept", 1));
    // Five are marked dirty but one can go: a-secret is encrypted, a-device is stored on the
    // device, a-gone has no definition and a-kept is listed in plaintext. With the tombstone that
    // makes two pushed items.
    set_state(state_with([](SyncState& s) {
        s.dirty = {"a-plain", "a-secret", "a-device", "a-gone", "a-kept"};
        s.tombstones = {{"a-dead", 4}};
        s.plaintext = {"a-kept"};
    }));
    answer_pushes_ok();
    const auto counts = sync_with_account(context);
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(counts->pushed, 2u);

    const auto pushes = account->calls("automation_push");
    ASSERT_EQ(pushes.size(), 1u);
    // Definitions come before deletions. The sent copy of a-plain lacks updatedBy and enc, and the
    // deletion carries no more than id, rev and storage.
    const Json expected = Json::array(
        {{{"definition", {{"id", "a-plain"}, {"name", "Name a-plain"}, {"prompt", "do it"}, {"rev", 3},
                          {"storage", "backend"}}}},
         {{"definition", {{"id", "a-dead"}, {"rev", 4}, {"storage", "backend"}}}, {"deleted", true}}});
    EXPECT_EQ(pushes[0]["automations"], expected);
    const SyncState after = state();
    EXPECT_TRUE(after.dirty.empty());
    EXPECT_TRUE(after.tombstones.empty());
    // The plaintext entry has to survive the sync, since it is what keeps a-kept from being
    // pushed.
    EXPECT_EQ(after.plaintext, std::set<std::string>{"a-kept"});
}

struct PushCase {
    const char* name;
    // The handler below adds the id to a copy, so the rows hold just the verdict.
    Json result;  // null: the account's answer leaves the item out
    bool dirty_after;
    bool plaintext_after;
    const char* error_after;  // "" for none
    // The since value that the pull after this push must send.
    std::uint64_t pull_since;
};

TEST_F(AccountSync, PushResultsAsATable) {
    const PushCase cases[] = {
        {"ok", {{"ok", true}, {"rev", 6}}, false, false, "", 7},
        {"conflict", {{"ok", false}, {"error", "AUTOMATION-CONFLICT"}, {"rev", 8}}, false, false,
         "changed in the account meanwhile - the account's copy was taken", 0},
        {"plaintext", {{"ok", false}, {"error", "AUTOMATION-PLAINTEXT"}}, false, true,
         "not stored in the account: the account copy comes with the end-to-end encryption - it stays and runs on "
         "this device",
         7},
        {"device only", {{"ok", false}, {"error", "AUTOMATION-DEVICE-ONLY"}}, false, false,
         "not stored in the account: the server saw it as device-only", 7},
        {"other", {{"ok", false}, {"error", "E-QUOTA"}}, false, false, "not stored in the account: E-QUOTA", 7},
        {"no result", nullptr, true, false, "", 7},
    };
    // The rows share one home. Storing a-1 at rev 5 again and writing a full state with cursor 7
    // frees each row from the one before.
    for (const PushCase& c : cases) {
        SCOPED_TRACE(c.name);
        store(backend("a-1", 5));
        set_state(state_with([](SyncState& s) {
            s.cursor = 7;
            s.dirty = {"a-1"};
            // An older error shows whether the verdict replaces it, clears it or leaves it alone.
            s.errors = {{"a-1", "old"}};
        }));
        account->on("automation_push", [&c](const Json&) -> Result<Json> {
            Json results = Json::array();
            if (!c.result.is_null()) {
                Json result = c.result;
                result["id"] = "a-1";
                results.push_back(result);
            }
            return Json{{"results", results}};
        });
        // The pull returns no items, so the error checked below is the one the push left; an
        // applied copy would clear it.
        account->answer("automation_sync", Json{{"automations", Json::array()}, {"cursor", 7}});
        ASSERT_TRUE(sync_with_account(context));
        const SyncState after = state();
        EXPECT_EQ(after.dirty.contains("a-1"), c.dirty_after);
        EXPECT_EQ(after.plaintext.contains("a-1"), c.plaintext_after);
        const std::string error = after.errors.contains("a-1") ? after.errors.at("a-1") : "";
        // An item without a result got no verdict, so it stays dirty and keeps the old error. The
        // ok row also expects "" in the table, but there the old error must be gone.
        EXPECT_EQ(error, std::string(*c.error_after == '\0' && c.result.is_null() ? "old" : c.error_after));
        // A conflict makes the pull start from 0 instead of 7, so the account's copy is asked for
        // even if it lies before the cursor.
        EXPECT_EQ(account->calls("automation_sync").back()["since"], c.pull_since);
    }
}

TEST_F(AccountSync, ConflictTakesTheAccountsCopyAndClearsItsError) {
    // createdBy exists only on the device; the pulled definition does not name one, and the test
    // expects the local value to survive the takeover.
    store(backend("a-1", 5, {{"createdBy", "me"}}));
    set_state(state_with([](SyncState& s) {
        s.cursor = 40;
        s.dirty = {"a-1"};
    }));
    account->answer("automation_push",
                    Json{{"results", {{{"id", "a-1"}, {"ok", false}, {"error", "AUTOMATION-CONFLICT"}, {"rev", 8}}}}});
    account->answer("automation_sync",
                    Json{{"automations", {{{"id", "a-1"}, {"rev", 8}, {"definition", {{"name", "Theirs"}}}}}},
                         {"cursor", 41}});
    testing::LogCapture log;
    const auto counts = sync_with_account(context);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->conflicts, 1u);
    EXPECT_EQ(counts->applied, 1u);
    // The cursor was 40, yet the pull after the conflict starts at 0; it ends at the answer's 41.
    EXPECT_EQ(account->calls("automation_sync")[0]["since"], 0);
    EXPECT_TRUE(log.has("automation: a-1 was changed in the account meanwhile (rev 8) - the account's copy is taken"));
    EXPECT_TRUE(log.has("automation: backend sync - 0 pushed, 1 conflict(s), 1 applied, 0 deleted"));
    const Json now = stored("a-1").value();
    EXPECT_EQ(now["name"], "Theirs");
    EXPECT_EQ(now["rev"], 8);
    EXPECT_EQ(now["createdBy"], "me");
    // The conflict sets an error during the push, and applying the account's copy in the same sync
    // removes it.
    EXPECT_FALSE(state().errors.contains("a-1"));
    EXPECT_EQ(state().cursor, 41u);
}

TEST_F(AccountSync, AnEditDuringThePushStaysDirty) {
    store(backend("a-1", 5));
    set_state(state_with([](SyncState& s) { s.dirty = {"a-1"}; }));
    account->on("automation_push", [this](const Json& body) -> Result<Json> {
        // Runs while the push of rev 5 is under way. The ok that follows speaks for rev 5, so
        // clearing the mark would lose the edit in rev 6.
        store(backend("a-1", 6));  // the API saved it again meanwhile
        return ok_results(body);
    });
    ASSERT_TRUE(sync_with_account(context));
    EXPECT_TRUE(state().dirty.contains("a-1"));
}

TEST_F(AccountSync, ItemsOfTheLimitAreRefusedAndOneByteLessIsPushed) {
    // The limit applies to the serialized item with its definition wrapper, not to the definition
    // alone.
    const auto item_size = [](const Json& definition) { return to_wire_json(Json{{"definition", definition}}).size(); };
    const auto sized = [&](const std::string& id, std::size_t size) {
        // Measured with an empty pad; each x then adds exactly one byte, since it needs no
        // escaping. The id is part of the base, so it is measured per definition, and size must
        // not be below it.
        const std::size_t base = item_size(backend(id, 1, {{"pad", ""}}));
        return backend(id, 1, {{"pad", std::string(size - base, 'x')}});
    };
    // 261632 is 512 less than 256 * 1024. An item of exactly this size is already refused, and
    // 261631 is the largest that goes.
    store(sized("a-big", 261632));
    store(sized("a-fits", 261631));
    set_state(state_with([](SyncState& s) { s.dirty = {"a-big", "a-fits"}; }));
    answer_pushes_ok();
    testing::LogCapture log;
    ASSERT_TRUE(sync_with_account(context));
    const auto pushes = account->calls("automation_push");
    ASSERT_EQ(pushes.size(), 1u);
    ASSERT_EQ(pushes[0]["automations"].size(), 1u);
    EXPECT_EQ(pushes[0]["automations"][0]["definition"]["id"], "a-fits");
    EXPECT_EQ(state().errors.at("a-big"), "not stored in the account: the definition is larger than 256 KB");
    // The refused item loses its mark as well; what remains of it is the entry in errors.
    EXPECT_TRUE(state().dirty.empty());
    EXPECT_TRUE(log.has("automation: a-big is larger than 256 KB - not pushed"));
}

TEST_F(AccountSync, FiftyOneItemsGoInTwoPushesAndAFailedPushEndsTheSync) {
    SyncState due;
    for (int i = 0; i < 51; ++i) {
        // Starting at 100 gives every id three digits, a-100 to a-150, so their sorted order is
        // also their numeric order.
        const std::string id = "a-" + std::to_string(100 + i);
        store(backend(id, 1));
        due.dirty.insert(id);
    }
    set_state(due);
    answer_pushes_ok();
    ASSERT_TRUE(sync_with_account(context));
    const auto pushes = account->calls("automation_push");
    // A push takes at most 50 items, so 51 split into 50 and 1 within one sync.
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0]["automations"].size(), 50u);
    EXPECT_EQ(pushes[1]["automations"].size(), 1u);

    set_state(state_with([](SyncState& s) { s.dirty = {"a-100"}; }));
    account->answer("automation_push", Json{{"error", "maintenance"}});
    // An answer with an error member counts as a failure even though the call itself succeeded.
    // run_backend_sync also writes the error and the time into the state, which the checks below
    // read.
    const auto failed = run_backend_sync(context);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "maintenance");
    EXPECT_EQ(account->calls("automation_sync").size(), 1u);  // only the first sync pulled
    EXPECT_EQ(state().last_error, "maintenance");
    EXPECT_EQ(state().last_sync_at, "2026-06-09T10:13:20Z");
    // Nothing was confirmed, so the mark stays for the next sync.
    EXPECT_TRUE(state().dirty.contains("a-100"));
}

struct PullCase {
    const char* name;
    std::optional<Json> stored;
    SyncState before;
    Json item;
    // The test compares applied and deleted; the other two counts are not looked at.
    SyncCounts counts;
    std::optional<Json> stored_after;  // none: no definition afterwards; else members it must hold
    bool dirty_after;
};

// Each row pulls one item against a given device state. Pushes have no handler here and get {}, so
// nothing is confirmed and marks or tombstones still stand when the pull decides.
TEST_F(AccountSync, PullAsATable) {
    const Json theirs{{"name", "Theirs"}, {"prompt", "go"}, {"createdBy", "them"}};
    // The revisions decide: a pulled rev 3 loses to a pending rev 5 and to a tombstone of rev 4. A
    // device copy at rev 7 also beats rev 3 and becomes dirty, so that it goes up later. A
    // deletion at rev 2 removes a stored rev 2, but counts as deleted only if a definition was
    // there.
    const PullCase cases[] = {
        {"new from the account", std::nullopt, {},
         {{"id", "a-1"}, {"rev", 4}, {"definition", theirs}, {"updatedBy", "u-9"}, {"updatedAt", "T"}},
         SyncCounts{0, 0, 1, 0},
         Json{{"name", "Theirs"}, {"rev", 4}, {"storage", "backend"}, {"createdBy", "them"}, {"updatedBy", "u-9"},
              {"updatedAt", "T"}},
         false},
        {"older than a pending edit", AccountSyncFixture::backend("a-1", 5), state_with([](SyncState& s) { s.dirty = {"a-1"}; }),
         {{"id", "a-1"}, {"rev", 3}, {"definition", theirs}}, {}, Json{{"name", "Name a-1"}, {"rev", 5}}, true},
        {"older than a device deletion", std::nullopt, state_with([](SyncState& s) { s.tombstones = {{"a-1", 4}}; }),
         {{"id", "a-1"}, {"rev", 3}, {"definition", theirs}}, {}, std::nullopt, false},
        {"deleted where only the account had it", std::nullopt,
         state_with([](SyncState& s) { s.dirty = {"a-1"}; s.tombstones = {{"a-1", 1}}; s.errors = {{"a-1", "x"}}; }),
         {{"id", "a-1"}, {"rev", 2}, {"deleted", true}}, {}, std::nullopt, false},
        {"deleted in the account", AccountSyncFixture::backend("a-1", 2), {},
         {{"id", "a-1"}, {"rev", 2}, {"deleted", true}}, SyncCounts{0, 0, 0, 1}, std::nullopt, false},
        {"encrypted", std::nullopt, {},
         {{"id", "a-1"}, {"rev", 2}, {"enc", "CIPHER"},
          {"definition", {{"name", "Locked"}, {"enabled", true}, {"prompt", "secret"}}}},
         SyncCounts{0, 0, 1, 0},
         Json{{"name", "Locked"}, {"enabled", true}, {"schedule", nullptr}, {"enc", "CIPHER"}, {"encrypted", true},
              {"rev", 2}},
         false},
        {"device-stored is never touched", Json{{"id", "a-1"}, {"name", "Mine"}, {"storage", "device"}}, {},
         {{"id", "a-1"}, {"rev", 9}, {"definition", theirs}}, {}, Json{{"name", "Mine"}}, false},
        {"newer on the device", AccountSyncFixture::backend("a-1", 7), {},
         {{"id", "a-1"}, {"rev", 3}, {"definition", theirs}}, {}, Json{{"rev", 7}}, true},
        {"invalid id", std::nullopt, {}, {{"id", "../x"}, {"rev", 1}, {"definition", theirs}}, {}, std::nullopt, false},
    };
    for (const PullCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A definition left by the row before would change the outcome; store creates the
        // directories again where a row needs one.
        fs::remove_all(context->automations_dir);
        if (c.stored) store(*c.stored);
        set_state(c.before);
        account->answer("automation_sync", Json{{"automations", {c.item}}, {"cursor", 3}});
        const auto counts = sync_with_account(context);
        ASSERT_TRUE(counts) << counts.error().message;
        EXPECT_EQ(counts->applied, c.counts.applied);
        EXPECT_EQ(counts->deleted, c.counts.deleted);
        const auto now = stored("a-1");
        ASSERT_EQ(now.has_value(), c.stored_after.has_value());
        if (now) {
            // Only the members listed in the row are compared; the stored definition may hold
            // more.
            for (const auto& [key, value] : c.stored_after->items()) EXPECT_EQ((*now)[key], value) << key;
        }
        EXPECT_EQ(state().dirty.contains("a-1"), c.dirty_after);
    }
}

TEST_F(AccountSync, AnUnchangedPullIsNotWrittenAgain) {
    const Json item{{"id", "a-1"}, {"rev", 4}, {"updatedAt", "first"}, {"definition", {{"name", "N"}, {"prompt", "p"}}}};
    account->answer("automation_sync", Json{{"automations", {item}}});
    ASSERT_EQ(sync_with_account(context)->applied, 1u);
    Json again = item;
    // Who changed it and when do not make a change on their own: the file keeps its first time. A
    // higher rev does, even with the same content.
    again["updatedAt"] = "second";
    again["updatedBy"] = "someone";
    account->answer("automation_sync", Json{{"automations", {again}}});
    ASSERT_EQ(sync_with_account(context)->applied, 0u);
    EXPECT_EQ(stored("a-1").value()["updatedAt"], "first");
    again["rev"] = 5;
    account->answer("automation_sync", Json{{"automations", {again}}});
    EXPECT_EQ(sync_with_account(context)->applied, 1u);
}

TEST_F(AccountSync, PulledEncryptedDefinitionKeepsNoPlainTask) {
    // The account sends a readable prompt beside enc; it must not reach the disk.
    account->answer("automation_sync",
                    Json{{"automations",
                          {{{"id", "a-1"}, {"rev", 2}, {"enc", "CIPHER"}, {"definition", {{"prompt", "secret"}}}}}}});
    ASSERT_TRUE(sync_with_account(context));
    EXPECT_FALSE(stored("a-1").value().contains("prompt"));
}

TEST_F(AccountSync, PulledDeletionRemovesSecretsButKeepsRuns) {
    store(backend("a-1", 2));
    // Secrets of two automations share one store, so the removal must take out a-1 and leave a-2
    // as it was.
    ASSERT_TRUE(write_automation_secrets(context->state_dir, SecretsMap{{"a-1", {{"TOKEN", "t"}}}, {"a-2", {{"K", "v"}}}}));
    testing::put(context->runs_dir / "a-1" / "r-1" / "run.json", "{}");
    account->answer("automation_sync", Json{{"automations", {{{"id", "a-1"}, {"rev", 3}, {"deleted", true}}}}});
    testing::LogCapture log;
    ASSERT_TRUE(sync_with_account(context));
    EXPECT_FALSE(stored("a-1"));
    EXPECT_TRUE(fs::exists(context->runs_dir / "a-1" / "r-1" / "run.json"));
    EXPECT_EQ(read_automation_secrets(context->state_dir), (SecretsMap{{"a-2", {{"K", "v"}}}}));
    EXPECT_TRUE(log.has("automation: a-1 deleted in the account - removed here"));
}

TEST_F(AccountSync, RefusedDefinitionIsRecordedAndTheCursorStillMoves) {
    // A number as name makes the definition invalid. The cursor still moves to 12, so one bad item
    // does not hold up those behind it.
    account->answer("automation_sync",
                    Json{{"automations", {{{"id", "a-1"}, {"rev", 2}, {"definition", {{"name", 5}}}}}}, {"cursor", 12}});
    ASSERT_TRUE(sync_with_account(context));
    EXPECT_FALSE(stored("a-1"));
    EXPECT_TRUE(state().errors.at("a-1").starts_with("not taken from the account: ")) << state().errors.at("a-1");
    EXPECT_EQ(state().cursor, 12u);
}

TEST_F(AccountSync, PagesFollowTheCursorUntilItStopsMoving) {
    struct Page {
        std::uint64_t cursor;
        bool more;
        int items;
    };
    // Serves the given pages in turn and returns how many were fetched. The counter is shared
    // because the handler stays installed after this helper returns. Items with an invalid id fill
    // a page without storing anything.
    const auto pages_fetched = [this](std::vector<Page> pages) {
        auto calls = std::make_shared<int>(0);
        account->on("automation_sync", [pages, calls](const Json&) -> Result<Json> {
            // Past the end the last page is served again, so a sync that asks too often raises the
            // count instead of reading outside the vector.
            const Page page = pages[std::min<std::size_t>(static_cast<std::size_t>((*calls)++), pages.size() - 1)];
            Json items = Json::array();
            for (int i = 0; i < page.items; ++i) items.push_back({{"id", "NOT VALID"}});
            return Json{{"automations", items}, {"cursor", page.cursor}, {"more", page.more}};
        });
        EXPECT_TRUE(sync_with_account(context));
        return *calls;
    };
    // The cursor moves to 5 and 9 with more pages promised; the third page says there are none, so
    // three are fetched.
    EXPECT_EQ(pages_fetched({{5, true, 1}, {9, true, 1}, {9, false, 0}}), 3);
    EXPECT_EQ(state().cursor, 9u);
    // The state still holds cursor 9 from the run before, so more is not followed although it is
    // true.
    EXPECT_EQ(pages_fetched({{9, true, 1}}), 1);       // the cursor did not move
    // Here the cursor does move, from 9 to 20, but a page without items ends the pull as well.
    EXPECT_EQ(pages_fetched({{20, true, 0}}), 1);      // an empty page
    auto calls = std::make_shared<std::uint64_t>(0);
    account->on("automation_sync", [calls](const Json&) -> Result<Json> {
        // The cursor grows with each call, 101, 102 and so on, and every page has an item, so
        // neither of the other stops applies.
        return Json{{"automations", {{{"id", "NOT VALID"}}}}, {"cursor", 100 + ++*calls}, {"more", true}};
    });
    ASSERT_TRUE(sync_with_account(context));
    EXPECT_EQ(*calls, 50u);  // a cursor that never stops: fifty pages at most
}

TEST_F(AccountSync, WithoutTheAccountNothingIsSyncedAndTheErrorIsKept) {
    // Takes the transport from the context alone; the fixture's own pointer keeps the recorder
    // alive.
    context->account_transport = nullptr;
    spawn_automation_sync_thread(context);
    EXPECT_EQ(context->last_sync.load(), 0);
    const auto result = run_backend_sync(context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the Telvoro backend is not reachable from this agent");
    EXPECT_EQ(state().last_error, "the Telvoro backend is not reachable from this agent");
}

TEST_F(AccountSync, TheSyncThreadRunsForWakesFromTheApi) {
    store(backend("a-1", 1));
    spawn_automation_sync_thread(context);  // the context becomes known to the sync
    ASSERT_TRUE(testing::wait_until([this] { return !account->calls("automation_sync").empty(); }));
    // Waits until the first sync has written its time; a change marked earlier could be picked up
    // by that sync instead of the wake.
    ASSERT_TRUE(testing::wait_until([this] { return state().last_sync_at.has_value(); }));
    answer_pushes_ok();
    mark_changed_for_sync(*context, nullptr, *stored("a-1"));
    ASSERT_TRUE(testing::wait_until([this] { return account->calls("automation_push").size() == 1; }));
    // The push is recorded before its answer is worked in, so the cleared mark needs a wait of its
    // own.
    EXPECT_TRUE(testing::wait_until([this] { return state().dirty.empty(); }));
}

TEST_F(AccountSync, SchedulerTickAsksForASyncEveryTenMinutesAndAfterAWake) {
    const auto scheduler = new_automation_scheduler(context);
    const auto syncs = [this] { return account->calls("automation_sync").size(); };
    // Waits for the threads a tick started, so that an unchanged count afterwards means no sync
    // was begun rather than one still running.
    const auto tick = [&] {
        tick_automation_scheduler(scheduler, clock->now_unix());
        ASSERT_TRUE(context->threads->wait_idle(std::chrono::seconds(30)));
    };
    tick();
    ASSERT_TRUE(testing::wait_until([&] { return syncs() == 1; }));
    // One second short of the ten minutes: the tick must not ask for a sync.
    clock->advance(std::chrono::seconds(599));
    tick();
    EXPECT_EQ(syncs(), 1u);
    // The time is still 599 seconds after the first sync, so the second one can come from this
    // flag alone.
    context->sync_wake = true;  // as the automation API leaves it
    tick();
    ASSERT_TRUE(testing::wait_until([&] { return syncs() == 2; }));
    clock->advance(std::chrono::seconds(600));
    tick();
    EXPECT_TRUE(testing::wait_until([&] { return syncs() == 3; }));
}

TEST_F(AccountSync, DamagedStateIsMovedAsideBeforeItIsWrittenAnew) {
    // The text is cut off before its closing brace, so it does not parse, yet it still names a
    // tombstone worth keeping.
    testing::put(context->sync_state_file, "{\"tombstones\": {\"a-1\": 3}, \"dirty\": 5");
    EXPECT_TRUE(read_sync_state(context->sync_state_file).tombstones.empty());  // shown as empty, left in place
    // The change itself, without waking a sync that would write the file too.
    const auto tombstone = [&](const std::string& id, std::int64_t rev) {
        // Each update reads the file, applies the change and writes it back; damage is found on
        // that read, before the write could replace it.
        update_sync_state(*context, [&](SyncState& s) { s.tombstones[id] = rev; });
    };
    testing::LogCapture log;
    tombstone("a-2", 4);
    // The suffix is the fake clock's Unix time, which makes the name predictable.
    const fs::path aside = context->sync_state_file.string() + ".unreadable-1781000000";
    EXPECT_EQ(testing::slurp(aside), "{\"tombstones\": {\"a-1\": 3}, \"dirty\": 5");
    // The new state starts empty: a-1 lives on only in the file moved aside.
    EXPECT_EQ(state().tombstones, (std::map<std::string, std::int64_t>{{"a-2", 4}}));
    EXPECT_TRUE(log.has("could not be read; moved aside to " + aside.string()));

    // A wrong type in a field is damage too; a missing file is not.
    testing::put(context->sync_state_file, "{\"cursor\": \"7\"}");
    // One second later gives the second damaged file a name of its own beside the first.
    clock->set_unix(1'781'000'001);
    tombstone("a-3", 1);
    EXPECT_TRUE(fs::exists(context->sync_state_file.string() + ".unreadable-1781000001"));
    // With the file gone the next update starts from an empty state, so a-3 is no longer there and
    // a-4 is the one tombstone.
    fs::remove(context->sync_state_file);
    tombstone("a-4", 1);
    EXPECT_EQ(state().tombstones.size(), 1u);
}

}  // namespace
}  // namespace telvoro
