/*
 * Sends requests to the automation API and checks the status, the wording of refusals and what is
 * left on disk. Each test builds its own ApiFixture, so automations, runs and secrets from one
 * test are not seen by another. Calls go through f.raw when the body may be malformed or the
 * access matters, and through f.json otherwise, which also finishes answers that come in steps or
 * pieces. State that the API does not show is read or planted through the paths in f.context.
 * Within a test the order of calls matters, since each accepted update raises the rev that the
 * next one must send.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "automation/runs/run_record.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/sync/sync_state.h"
#include "core/atomic_write.h"
#include "fakes/log_capture.h"

namespace telvoro {
namespace api_test {

// A queue entry with just the two ids set and the rest at its defaults. That is enough for a
// delete to find the automation busy, and for remove_queued_run to take the entry out again by its
// run id.
RunQueueEntry queued(std::string automation_id, std::string run_id) {
    RunQueueEntry entry;
    entry.automation_id = std::move(automation_id);
    entry.run_id = std::move(run_id);
    return entry;
}

using testing::ApiFixture;
// The three levels the tests tell apart: read-only is refused changes with 403, a member may
// change automations other than those with full access, and an owner may change those too.
constexpr auto kReadOnly = CallerAccess::ReadOnly;
constexpr auto kMember = CallerAccess::Drive;
constexpr auto kOwner = CallerAccess::Owner;

// Both helpers give an empty string when the field is absent, so they can be used on successful
// answers. The body has to be a JSON object, as value() throws on null or an array.
std::string error_of(const JsonAnswer& answer) { return answer.body.value("error", ""); }
std::string message_of(const JsonAnswer& answer) { return answer.body.value("message", ""); }

// Pins which refusal wins when several apply. The size limit counts even for a GET, and a
// read-only caller gets 403 on a POST to an endpoint that does not exist, not 404.
TEST(AutomationApi, CommonRefusals) {
    ApiFixture f;
    const std::string id = f.create(Json{{"name", "x"}});
    struct Case {
        std::string method, path, body;
        CallerAccess access;
        int status;
        std::string error;
    };
    // The limit is inclusive: 256 * 1024 = 262144 bytes pass and 262145 do not. The accepted body
    // is padded with spaces, which JSON allows after the closing brace, so it still parses and
    // creates an automation.
    const std::string over(262145, ' ');
    std::string exact = R"({"name": "n"})";
    exact.resize(262144, ' ');
    // The cases run in order over the same automation. The read-only DELETE has to be refused, or
    // the later cases that use its id would meet a missing automation instead of the answer they
    // expect.
    const std::vector<Case> cases = {
        {"POST", "/agent/automations", over, kOwner, 413, "AGENT-BAD-REQUEST"},
        {"GET", "/agent/automations/" + id, over, kOwner, 413, "AGENT-BAD-REQUEST"},
        {"POST", "/agent/automations", exact, kOwner, 201, ""},
        {"POST", "/agent/automations/nowhere/at/all", "", kReadOnly, 403, "AGENT-READ-ONLY"},
        {"DELETE", "/agent/automations/" + id, "", kReadOnly, 403, "AGENT-READ-ONLY"},
        {"GET", "/agent//automations//" + id + "/", "", kReadOnly, 200, ""},
        {"GET", "/agent/automations/a-ffffff", "", kOwner, 404, "AUTOMATION-NOT-FOUND"},
        {"GET", "/agent/automations/Not_An_Id/runs", "", kOwner, 404, "AUTOMATION-NOT-FOUND"},
        {"PATCH", "/agent/automations/" + id, "", kOwner, 404, "no such endpoint"},
        {"GET", "/agent/automations/" + id + "/nothing", "", kOwner, 404, "no such endpoint"},
        {"GET", "/agent/automation/nothing", "", kOwner, 404, "no such endpoint"},
        {"POST", "/agent/automations", "not json", kOwner, 400, "AGENT-BAD-REQUEST"},
    };
    // raw is used because some of these bodies are not JSON. std::get throws if the answer is of
    // another kind, so a wrong kind of answer fails the test too.
    for (const Case& c : cases) {
        const auto answer = std::get<JsonAnswer>(f.raw(c.method, c.path, c.body, c.access));
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << answer.body.dump();
        // An empty error marks a case where only the status is compared.
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(answer), c.error) << c.path;
        }
    }
    // A path with too many parts gets the bare error, with no message field, which is why the
    // whole body is compared.
    const auto unknown = std::get<JsonAnswer>(f.raw("GET", "/agent/automations/a/b/c/d/e/f", "", kOwner));
    EXPECT_EQ(unknown.body, Json({{"error", "no such endpoint"}}));
    const auto big = std::get<JsonAnswer>(f.raw("POST", "/agent/automations", over, kOwner));
    EXPECT_EQ(message_of(big), "the body is larger than 256 KB");
    // The same for a body left unread, known by its length alone.
    AutomationCall unread;
    // Built by hand because raw always fills in the body. Here the body stays empty and just its
    // length, 262145, is given, yet the answer must match the one for a body that was read.
    unread.method = "POST";
    unread.path = "/agent/automations";
    unread.access = kOwner;
    unread.unread_body_length = over.size();
    const auto unread_answer = std::get<JsonAnswer>(serve_automation_request(f.context, unread, f.now));
    EXPECT_EQ(unread_answer.status, 413);
    EXPECT_EQ(unread_answer.body, big.body);
    // The path is no automation endpoint at all, which shows again that the access check comes
    // before the path is looked up.
    const auto read_only = std::get<JsonAnswer>(f.raw("POST", "/agent/x", "", kReadOnly));
    EXPECT_EQ(message_of(read_only),
              "Read-only on this shared device: you can look at its automations, not change or run them.");
    EXPECT_EQ(message_of(std::get<JsonAnswer>(f.raw("POST", "/agent/automations", "not json", kOwner))),
              "the body must be a JSON object");
}

// Follows one automation from creation to deletion. The rev goes from 1 to 2 with the accepted
// update, and an update that still carries rev 1 is refused.
TEST(AutomationApi, CreateListUpdateWithRevisionsAndDelete) {
    ApiFixture f;
    testing::LogCapture log;
    // The name comes back trimmed, and the rev of 7 sent by the caller is ignored: a new
    // automation starts at 1.
    const JsonAnswer created = f.json("POST", "/agent/automations", Json{{"name", "  Daily  "}, {"rev", 7}}, kMember);
    ASSERT_EQ(created.status, 201) << created.body.dump();
    const std::string id = created.body["id"];
    EXPECT_EQ(created.body["name"], "Daily");
    EXPECT_EQ(created.body["rev"], 1);
    EXPECT_EQ(created.body["updatedBy"], "user-1");
    EXPECT_TRUE(created.body.contains("execution") && created.body.contains("promptHint"));
    EXPECT_NE(log.text().find("automation: " + id + " created by user-1"), std::string::npos);

    const JsonAnswer list = f.json("GET", "/agent/automations", nullptr, kReadOnly);
    ASSERT_EQ(list.body["automations"].size(), 1u);
    const Json& summary = list.body["automations"][0];
    EXPECT_EQ(summary["id"], id);
    EXPECT_EQ(summary["storage"], "device");
    EXPECT_TRUE(summary["lastRun"].is_null());
    EXPECT_TRUE(summary["nextRunAt"].is_null());  // the scheduler is off
    EXPECT_EQ(summary["execution"], created.body["execution"]);
    EXPECT_EQ(summary["promptHint"], created.body["promptHint"]);
    // The field is left out for an automation stored on the device. One stored in the account
    // carries it while its change waits to be synced.
    EXPECT_FALSE(summary.contains("syncPending"));

    const std::string path = "/agent/automations/" + id;
    EXPECT_EQ(message_of(f.json("PUT", path, Json{{"name", "n"}}, kMember)), "rev is required");
    EXPECT_EQ(message_of(f.json("PUT", path, Json{{"rev", 1}}, kMember)), "name is required");  // checked first
    // The rev sent must equal the stored one. Here 1 matches 1, so the update is taken, the rev
    // becomes 2 and the creation time stays.
    const JsonAnswer first = f.json("PUT", path, Json{{"name", "Renamed"}, {"rev", 1}}, kMember);
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(first.body["rev"], 2);
    EXPECT_EQ(first.body["createdAt"], created.body["createdAt"]);
    // The same rev is now stale, as 1 is not 2. The refusal carries the current rev, and the GET
    // below proves that nothing of the refused update was stored.
    const JsonAnswer second = f.json("PUT", path, Json{{"name", "Other"}, {"rev", 1}}, kMember);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, Json({{"error", "AUTOMATION-CONFLICT"},
                                 {"message", "this automation was changed meanwhile - reload it and save again"},
                                 {"rev", 2}}));
    EXPECT_EQ(f.json("GET", path, nullptr, kReadOnly).body["name"], "Renamed");

    // A run in the queue is enough to block the deletion. It is taken out again afterwards, or the
    // deletion further down would get the same 409.
    enqueue_run(f.context->queue, queued(id, "r-1"), true);
    const JsonAnswer running = f.json("DELETE", path, nullptr, kMember);
    EXPECT_EQ(running.status, 409);
    EXPECT_EQ(error_of(running), "AUTOMATION-RUNNING");
    remove_queued_run(f.context->queue, "r-1");

    // A second id gets a secret as well, to show that the deletion removes one entry and does not
    // clear the whole store. The run folder is made by hand so that there is something to survive.
    ASSERT_TRUE(write_automation_secrets(f.context->state_dir, SecretsMap{{id, {{"K", "v"}}}, {"a-000001", {{"K", "w"}}}}));
    std::filesystem::create_directories(f.context->runs_dir / id / "r-1");
    EXPECT_EQ(f.json("DELETE", path, nullptr, kMember).body, Json({{"ok", true}}));
    EXPECT_EQ(f.json("GET", path).status, 404);
    EXPECT_EQ(read_automation_secrets(f.context->state_dir).size(), 1u);  // only the deleted one's went
    EXPECT_TRUE(std::filesystem::exists(f.context->runs_dir / id));       // runs stay without purge
    EXPECT_EQ(f.json("DELETE", path).status, 404);
}

// A member may look at an automation with bypassPermissions but may neither create nor change nor
// run it. The owner creates it here because the member's own attempt has just been refused.
TEST(AutomationApi, FullAccessAutomationsAreForOwnersToChange) {
    ApiFixture f;
    const Json bypass{{"name", "b"}, {"permissionMode", "bypassPermissions"}};
    EXPECT_EQ(error_of(f.json("POST", "/agent/automations", bypass, kMember)), "AGENT-NO-BYPASS");
    const std::string id = f.create(bypass);
    const std::string base = "/agent/automations/" + id;
    EXPECT_EQ(f.json("GET", base, nullptr, kMember).status, 200);
    EXPECT_EQ(f.json("GET", base + "/runs", nullptr, kMember).status, 200);
    // Every call gets the same body, though it does not suit them all, and run r-1 was never made.
    // A 403 for each of them shows that the right is checked before the body or the run.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"PUT", base},           {"DELETE", base},          {"POST", base + "/run"},
        {"POST", base + "/messages"}, {"PUT", base + "/secrets"}, {"POST", base + "/runs/r-1/cancel"}};
    for (const auto& [method, path] : changes) {
        const JsonAnswer answer = f.json(method, path, Json{{"rev", 1}}, kMember);
        EXPECT_EQ(answer.status, 403) << method << " " << path;
        EXPECT_EQ(error_of(answer), "AGENT-NO-BYPASS");
    }
    // The access setting decides over the permission mode.
    EXPECT_EQ(f.json("PUT", base, Json{{"name", "b"}, {"permissionMode", "bypassPermissions"}, {"access", "project"}, {"rev", 1}})
                  .status,
              200);
    // The permission mode is still bypassPermissions, but access is now "project", so the same PUT
    // of secrets that gave the member 403 above goes through.
    EXPECT_EQ(f.json("GET", base + "/secrets", nullptr, kMember).status, 200);
    EXPECT_EQ(f.json("PUT", base + "/secrets", Json::object(), kMember).status, 200);
}

// The encrypted mark is written straight into the stored file. The update then sends no name,
// which would otherwise be answered with 400, so the 409 shows that the mark is looked at first.
TEST(AutomationApi, EncryptedAutomationsCannotBeChanged) {
    ApiFixture f;
    const std::string id = f.create(Json{{"name", "e"}});
    Json stored = *load_automation(f.context->automations_dir, id);
    stored["encrypted"] = true;
    ASSERT_TRUE(write_json_file(automation_file_path(f.context->automations_dir, id), stored));
    const JsonAnswer answer = f.json("PUT", "/agent/automations/" + id, Json{{"rev", 1}});  // before any other check
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(error_of(answer), "AUTOMATION-ENCRYPTED");
    // The automation still appears in the list, marked as not runnable and with a note saying why.
    const Json summary = f.json("GET", "/agent/automations").body["automations"][0];
    EXPECT_EQ(summary["runnable"], false);
    EXPECT_EQ(summary["note"], "encrypted - not runnable on the device");
}

TEST(AutomationApi, MessagesAndSecretNames) {
    ApiFixture f;
    const std::string base = "/agent/automations/" + f.create(Json{{"name", "m"}});
    struct Case {
        Json body;
        int status;
        std::string message;
    };
    // The text limit is 64 * 1024 = 65536 bytes, so 65537 is one too many. Blank text and a text
    // that is not a string get the same message as one that is too long.
    const std::vector<Case> cases = {
        {Json{{"category", "other"}, {"text", "t"}}, 400, "category must be process or optimize"},
        {Json{{"text", "t"}}, 400, "category must be process or optimize"},
        {Json{{"category", "process"}, {"text", "   "}}, 400, "text must be 1 to 64 KB"},
        {Json{{"category", "process"}, {"text", std::string(65537, 'x')}}, 400, "text must be 1 to 64 KB"},
        {Json{{"category", "process"}, {"text", 5}}, 400, "text must be 1 to 64 KB"},
        {Json{{"category", "process"}, {"text", "do it"}}, 201, ""},
    };
    for (const Case& c : cases) {
        const JsonAnswer answer = f.json("POST", base + "/messages", c.body, kMember);
        EXPECT_EQ(answer.status, c.status) << c.body.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(message_of(answer), c.message);
        }
    }
    // Of the six posts just the last was accepted, so a single message also proves that the
    // refused ones left nothing behind.
    const Json messages = f.json("GET", base + "/messages", nullptr, kReadOnly).body["messages"];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["text"], "do it");
    EXPECT_EQ(messages[0]["createdBy"], "user-1");

    EXPECT_EQ(f.json("GET", base + "/secrets").body, Json({{"names", Json::array()}}));
    // The answer lists the names in sorted order, not in the order sent. The inner braces of the
    // expected value hold two plain strings, so they make an array and not a key with its value.
    const JsonAnswer put = f.json("PUT", base + "/secrets", Json{{"ZED", "secret-z"}, {"API_KEY", "secret-a"}}, kMember);
    EXPECT_EQ(put.body, Json({{"names", {"API_KEY", "ZED"}}}));
    const JsonAnswer names = f.json("GET", base + "/secrets", nullptr, kReadOnly);
    EXPECT_EQ(names.body, Json({{"names", {"API_KEY", "ZED"}}}));
    // Both values start with "secret-", so one search covers them both: names may be read, values
    // do not come back.
    EXPECT_EQ(names.body.dump().find("secret-"), std::string::npos);
    // PATH is refused as a secret name, even for an owner.
    EXPECT_EQ(f.json("PUT", base + "/secrets", Json{{"PATH", "x"}}).status, 400);
}

// An export holds the definition as stored and its messages, but no secrets. Importing it makes a
// separate automation with a new id and rev 1.
TEST(AutomationApi, ExportThenImportMakesANewAutomationWithItsMessages) {
    ApiFixture f;
    const std::string id = f.create(Json{{"name", "Export me"}, {"prompt", "p"}});
    const std::string base = "/agent/automations/" + id;
    f.json("POST", base + "/messages", Json{{"category", "process"}, {"text", "one"}});
    f.json("POST", base + "/messages", Json{{"category", "optimize"}, {"text", "two"}});
    f.json("PUT", base + "/secrets", Json{{"TOKEN", "hidden"}});

    const JsonAnswer exported = f.json("GET", base + "/export", nullptr, kReadOnly);
    ASSERT_EQ(exported.status, 200);
    EXPECT_EQ(exported.body["format"], "telvoro-automation/1");
    EXPECT_EQ(exported.body["automation"], *load_automation(f.context->automations_dir, id));
    ASSERT_EQ(exported.body["messages"].size(), 2u);
    // The creation time is copied from the answer itself because only its presence matters here.
    // Comparing whole objects also fails on an extra field, such as an id or the author.
    EXPECT_EQ(exported.body["messages"][0],
              Json({{"category", "process"}, {"text", "one"}, {"createdAt", exported.body["messages"][0]["createdAt"]},
                    {"consumedAt", nullptr}}));
    EXPECT_EQ(exported.body.dump().find("hidden"), std::string::npos);

    // Adds a message with an unknown category and one with blank text. The import skips both
    // without failing, so the copy has 2 of the 4 messages, in their old order.
    Json document = exported.body;
    document["messages"].push_back(Json{{"category", "note"}, {"text", "skipped"}});
    document["messages"].push_back(Json{{"category", "process"}, {"text", " "}});
    const JsonAnswer imported = f.json("POST", "/agent/automations/import", document, kMember);
    ASSERT_EQ(imported.status, 201) << imported.body.dump();
    const std::string copy = imported.body["id"];
    EXPECT_NE(copy, id);
    EXPECT_EQ(imported.body["rev"], 1);
    EXPECT_EQ(imported.body["name"], "Export me");
    EXPECT_FALSE(imported.body.contains("promptHint"));  // as stored, no derived fields
    const Json copied = f.json("GET", "/agent/automations/" + copy + "/messages").body["messages"];
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0]["text"], "one");
    EXPECT_EQ(copied[1]["text"], "two");
    EXPECT_EQ(f.json("GET", "/agent/automations/" + copy + "/secrets").body["names"], Json::array());

    struct Case {
        Json body;
        std::string message;
    };
    // The format is checked first: the first case has a usable automation but no format, and is
    // still refused for the format. With the right format, a missing automation and then a bad
    // definition are reported.
    const std::vector<Case> refusals = {
        {Json{{"automation", Json{{"name", "x"}}}}, "not an export (format must be telvoro-automation/1)"},
        {Json{{"format", "telvoro-automation/2"}}, "not an export (format must be telvoro-automation/1)"},
        {Json{{"format", "telvoro-automation/1"}}, "the body must be a JSON object"},
        {Json{{"format", "telvoro-automation/1"}, {"automation", Json{{"name", ""}}}}, "name is required"},
    };
    for (const Case& c : refusals) {
        const JsonAnswer answer = f.json("POST", "/agent/automations/import", c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(message_of(answer), c.message);
    }
}

// Traces the sync state through moves between account and device. The revs are 1 on creation, 2
// after the move to the device and 3 after the move back, so the deletion leaves a tombstone of 3
// + 1 = 4.
TEST(AutomationApi, BackendStoredChangesAreMarkedForTheAccountSync) {
    ApiFixture f;
    const std::string id = f.create(Json{{"name", "b"}, {"storage", "backend"}});
    EXPECT_TRUE(read_sync_state(f.context->sync_state_file).dirty.contains(id));
    EXPECT_TRUE(f.json("GET", "/agent/automations").body["automations"][0]["syncPending"]);
    // Moved to the device: a tombstone with the new rev.
    ASSERT_EQ(f.json("PUT", "/agent/automations/" + id, Json{{"name", "b"}, {"storage", "device"}, {"rev", 1}}).status, 200);
    // This is a copy of the file at this moment, so it has to be read again after each further
    // change.
    SyncState state = read_sync_state(f.context->sync_state_file);
    EXPECT_FALSE(state.dirty.contains(id));
    EXPECT_EQ(state.tombstones.at(id), 2);
    // Back to the account, then deleted: the tombstone carries the deleted rev plus one.
    ASSERT_EQ(f.json("PUT", "/agent/automations/" + id, Json{{"name", "b"}, {"storage", "backend"}, {"rev", 2}}).status, 200);
    state = read_sync_state(f.context->sync_state_file);
    EXPECT_TRUE(state.dirty.contains(id));
    EXPECT_FALSE(state.tombstones.contains(id));
    // Cleared first because the earlier changes may have set it already. After this, only the
    // deletion can account for it being true.
    f.context->sync_wake = false;
    ASSERT_EQ(f.json("DELETE", "/agent/automations/" + id).status, 200);
    state = read_sync_state(f.context->sync_state_file);
    EXPECT_FALSE(state.dirty.contains(id));
    EXPECT_EQ(state.tombstones.at(id), 4);
    EXPECT_TRUE(f.context->sync_wake.load());
    // Device-stored automations never touch the sync state.
    const std::string local = f.create(Json{{"name", "d"}});
    EXPECT_FALSE(read_sync_state(f.context->sync_state_file).dirty.contains(local));
}

// Writes a run record straight to disk, without running anything, with the end time equal to the
// queue time. A failed ASSERT_TRUE leaves only this helper, not the test that called it.
void put_run(ApiFixture& f, const std::string& id, const std::string& run, const std::string& queued_at,
             const std::string& status = "done") {
    ASSERT_TRUE(write_json_file(run_record_path(f.context->runs_dir, id, run),
                                Json{{"runId", run}, {"automationId", id}, {"queuedAt", queued_at},
                                     {"status", status}, {"endedAt", queued_at}}));
}

TEST(AutomationApi, RunListingLimitsAndOneRunWithItsFiles) {
    ApiFixture f;
    testing::LogCapture log;
    const std::string id = f.create(Json{{"name", "r"}});
    const std::string base = "/agent/automations/" + id;
    // Makes 55 runs queued in the same second and one a day later, 56 in all, which is more than
    // the largest page of 50.
    for (int i = 1; i <= 55; ++i) put_run(f, id, fmt::format("r-20260101-0000-{}", i), "2026-01-01T00:00:00Z");
    put_run(f, id, "r-20260102-0000-1", "2026-01-02T00:00:00Z", "failed");
    // Numbers are brought into the range 1 to 50, so 0 gives 1 and 500 gives 50. What does not
    // read as a plain number, such as x or -1, gives the default of 20.
    const std::vector<std::pair<std::string, std::size_t>> limits = {{"0", 1}, {"500", 50}, {"x", 20}, {"3", 3}, {"-1", 20}};
    for (const auto& [limit, count] : limits) {
        EXPECT_EQ(f.json("GET", base + "/runs", nullptr, kReadOnly, {{"limit", limit}}).body["runs"].size(), count)
            << limit;
    }
    const Json runs = f.json("GET", base + "/runs").body["runs"];
    EXPECT_EQ(runs.size(), 20u);
    EXPECT_EQ(runs[0]["runId"], "r-20260102-0000-1");
    // Compared as text, the run ending in 9 would come before the one ending in 55, so this also
    // shows that the endings are compared as numbers.
    EXPECT_EQ(runs[1]["runId"], "r-20260101-0000-55");  // same second: the higher number first
    EXPECT_EQ(f.json("GET", "/agent/automations").body["automations"][0]["lastRun"],
              Json({{"runId", "r-20260102-0000-1"}, {"status", "failed"}, {"endedAt", "2026-01-02T00:00:00Z"}}));

    testing::put(f.context->runs_dir / id / "r-20260102-0000-1" / "output.log", "hello");
    const JsonAnswer one = f.json("GET", base + "/runs/r-20260102-0000-1", nullptr, kReadOnly);
    ASSERT_EQ(one.status, 200);
    // The files come in name order. The size of run.json is taken from the disk, as it depends on
    // how the record was written out, while output.log holds the 5 bytes of "hello".
    EXPECT_EQ(one.body["files"], Json::parse(R"([{"path": "output.log", "size": 5}, {"path": "run.json", "size": )" +
                                             std::to_string(std::filesystem::file_size(
                                                 run_record_path(f.context->runs_dir, id, "r-20260102-0000-1"))) +
                                             "}]"));
    // Reads the same run a second time so that a repeated log line would show. The first and last
    // match being at the same place means the line is there once.
    f.json("GET", base + "/runs/r-20260102-0000-1", nullptr, kReadOnly);
    const std::string text = log.text();
    const std::string line = "agentic lumo: user-1 (read-only) read automation run r-20260102-0";
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));  // once within the hour
    EXPECT_EQ(error_of(f.json("GET", base + "/runs/r-20990101-0000-1")), "AUTOMATION-NOT-FOUND");
    EXPECT_EQ(message_of(f.json("GET", base + "/runs/r-20990101-0000-1")), "no such run on this device");
}

// An unknown word and a value that is not a string are refused alike. No case here gets as far as
// starting a run.
TEST(AutomationApi, RunAndCancelRefusals) {
    ApiFixture f;
    const std::string base = "/agent/automations/" + f.create(Json{{"name", "r"}});
    for (const Json& body : {Json{{"kind", "bogus"}}, Json{{"kind", 3}}}) {
        const JsonAnswer answer = f.json("POST", base + "/run", body, kMember);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(message_of(answer), "kind must be execute or train");
    }
    EXPECT_EQ(error_of(f.json("POST", "/agent/automations/a-ffffff/run", Json{{"kind", "execute"}})),
              "AUTOMATION-NOT-FOUND");
    EXPECT_EQ(f.json("POST", base + "/run", nullptr, kReadOnly).status, 403);
}

}  // namespace api_test
}  // namespace telvoro
