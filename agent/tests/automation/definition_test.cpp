/*
 * Checks how a request body becomes a stored automation definition, which identifiers are
 * accepted, how a default tool is chosen and how definitions are kept on disk. The parser tests
 * pass JSON text and the fixed kTools to parse_automation_definition and compare the stored JSON
 * or the refusal. The store tests write through create_automation into a temporary folder and read
 * back with load_automation and list_automations, with damaged entries planted in between. The
 * remaining tests call small functions directly, without any process context.
 */
#include "automation/model/definition.h"

#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "automation/model/ids.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "host/cli_search_path.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace definition_test {

using testing::TempDir;

// For literals known to be well formed: value() is taken without a check.
Json json(std::string_view text) { return parse_json(text).value(); }

// Gives the parser a fixed device: gemini is the default tool, and claude alone has an executable,
// /opt/bin/claude. A body without cli therefore gets gemini, and an executable can be accepted
// just for claude.
const ToolChoices kTools{"gemini", [](std::string_view cli) {
                             return cli == "claude" ? std::vector<std::string>{"/opt/bin/claude"}
                                                    : std::vector<std::string>{};
                         }};

// Gives the refusal's message, or an empty string when the body was accepted, so comparing with an
// expected message also fails if the parser lets the body through.
std::string refusal(std::string_view body) {
    auto parsed = parse_automation_definition(json(body), kTools);
    return parsed ? "" : parsed.error().message;
}

TEST(ParseDefinition, NameAloneFillsEveryDefault) {
    // Three treatments in one body: the name is trimmed, the unknown field custom is kept as sent,
    // and id, rev, encrypted, execution and promptHint are dropped without a complaint about their
    // values.
    auto stored = parse_automation_definition(json(R"({"name": "  Weather  ", "custom": {"x": 1},
        "id": "a-evil", "rev": 99, "encrypted": true, "execution": 1, "promptHint": 2})"), kTools);
    ASSERT_TRUE(stored);
    // The whole object is compared, so a new default in the parser has to be added here too. The
    // value of cli comes from kTools, not from a fixed default.
    EXPECT_EQ(*stored, json(R"({"name": "Weather", "custom": {"x": 1}, "description": "", "enabled": true,
        "storage": "device", "cli": "gemini", "executable": null, "model": null, "trainingModel": null,
        "executionModel": null, "permissionMode": "acceptEdits", "access": "project", "timeoutMin": 30,
        "maxTurns": 40, "runStyle": "replay", "agentType": "single", "prompt": "", "agentPrompts": {},
        "variables": {}, "schedule": {"mode": "never"}, "notifications": {"push": true, "email": false},
        "displayInPortal": false})"));
}

TEST(ParseDefinition, StoredValues) {
    auto stored = parse_automation_definition(json(R"({"name": "n", "cli": "claude", "executable": "/opt/bin/claude",
        "model": "claude-3.5@x", "trainingModel": "", "permissionMode": " plan ", "maxTurns": null,
        "variables": {"a.b": 1, "t": true}, "agentPrompts": {"Lead writer": "x"},
        "schedule": {"mode": "daily", "hours": ["8"]},
        "notifications": {"slack": false, "webhook": {"secret": "HOOK"}, "extra": 1}})"), kTools);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ((*stored)["executable"], "/opt/bin/claude");
    // An empty model name is stored as null, while executionModel, which was left out, takes over
    // the value of model.
    EXPECT_EQ((*stored)["trainingModel"], nullptr);
    EXPECT_EQ((*stored)["executionModel"], "claude-3.5@x");
    EXPECT_EQ((*stored)["permissionMode"], "plan");
    EXPECT_FALSE(stored->contains("access"));  // the permission mode decides
    EXPECT_EQ((*stored)["maxTurns"], nullptr);
    // Numbers and booleans among the variables become text: 1 is stored as "1" and true as "true".
    // A list is refused, as the table of refusals shows.
    EXPECT_EQ((*stored)["variables"], json(R"({"a.b": "1", "t": "true"})"));
    EXPECT_EQ((*stored)["schedule"], json(R"({"mode": "daily", "hours": ["8"]})"));  // as sent
    // What was sent is kept, including the explicit false for slack and the unknown key extra;
    // just the missing push and email are filled in.
    EXPECT_EQ((*stored)["notifications"],
              json(R"({"slack": false, "webhook": {"secret": "HOOK"}, "extra": 1, "push": true, "email": false})"));

    // No access field is needed for full access when the permission mode is bypassPermissions.
    EXPECT_TRUE(wants_full_access(
        *parse_automation_definition(json(R"({"name": "n", "permissionMode": "bypassPermissions"})"), kTools)));
    EXPECT_EQ((*parse_automation_definition(json(R"({"name": "n", "access": " full "})"), kTools))["access"], "full");
    // An unknown access value falls back to project and is not refused, unlike an unknown storage
    // or runStyle.
    EXPECT_EQ((*parse_automation_definition(json(R"({"name": "n", "access": "all"})"), kTools))["access"], "project");
    // The mode dontAsk does not widen access that is set to project.
    EXPECT_FALSE(wants_full_access(json(R"({"access": "project", "permissionMode": "dontAsk"})")));
}

TEST(ParseDefinition, Refusals) {
    struct Case {
        const char* body;
        const char* message;
    };
    // The name is 199 letters and two blanks, so 201 characters as sent though 199 after trimming,
    // and it is refused for its length.
    const std::string long_name = R"({"name": ")" + std::string(199, 'x') + R"(  "})";
    EXPECT_EQ(refusal(long_name), "name is too long");
    // Past the first rows, which test the body and the name, each row has the valid name "n" and
    // one bad field, so the message can be traced to that field. Choices are case sensitive
    // ("Claude", "Daily"). Limits are tried just outside the range: 1441 minutes, 0 turns. Turns
    // must be a JSON integer, so both 2.0 and "3" fail. PATH fails as a secret's name, in line
    // with is_valid_secret_name.
    for (const Case& c : {
             Case{R"([1])", "the body must be a JSON object"},
             Case{R"({"name": "   "})", "name is required"},
             Case{R"({})", "name is required"},
             Case{R"({"name": 5})", "name must be text"},
             Case{R"({"name": "n", "enabled": "yes"})", "enabled must be true or false"},
             Case{R"({"name": "n", "storage": "cloud"})", "storage must be device or backend"},
             Case{R"({"name": "n", "cli": "Claude"})", "cli must be claude, gemini or codex"},
             Case{R"({"name": "n", "cli": "claude", "executable": 1})", "executable must be text or null"},
             Case{R"({"name": "n", "model": "-rm"})", "model is not a valid model name"},
             Case{R"({"name": "n", "executionModel": "a b"})", "executionModel is not a valid model name"},
             Case{R"({"name": "n", "permissionMode": "yolo"})",
                  R"(permissionMode must be "", default, acceptEdits, plan, dontAsk or bypassPermissions)"},
             Case{R"({"name": "n", "timeoutMin": 1441})", "timeoutMin must be a number 1-1440"},
             Case{R"({"name": "n", "maxTurns": 0})", "maxTurns must be a number 1-1000"},
             Case{R"({"name": "n", "maxTurns": 2.0})", "maxTurns must be a number 1-1000"},
             Case{R"({"name": "n", "maxTurns": "3"})", "maxTurns must be a number 1-1000"},
             Case{R"({"name": "n", "runStyle": "loop"})", "runStyle must be agentic or replay"},
             Case{R"({"name": "n", "agentType": "solo"})", "agentType must be single, multi or executor"},
             Case{R"({"name": "n", "variables": {"a b": "x"}})", R"(variables: "a b" is not a valid name)"},
             Case{R"({"name": "n", "variables": {"a": [1]}})", "variables.a must be text"},
             Case{R"({"name": "n", "agentPrompts": []})", "agentPrompts must be an object"},
             Case{R"({"name": "n", "schedule": {"mode": "Daily"}})",
                  R"(schedule.mode "Daily" is not never, hourly, daily, weekly or cron)"},
             Case{R"({"name": "n", "notifications": []})", "notifications must be an object"},
             Case{R"({"name": "n", "notifications": {"email": 1}})", "notifications.email must be true or false"},
             Case{R"({"name": "n", "notifications": {"slack": {"secret": "PATH"}}})",
                  R"(notifications.slack must be {"secret": "<NAME of an automation secret>"} or null)"},
             Case{R"({"name": "n", "notifications": {"webhook": true}})",
                  R"(notifications.webhook must be {"secret": "<NAME of an automation secret>"} or null)"},
             Case{R"({"name": "n", "displayInPortal": 1})", "displayInPortal must be true or false"},
         }) {
        // The body is printed on failure, since all rows share this one line.
        EXPECT_EQ(refusal(c.body), c.message) << c.body;
    }
    // /bin/sh is not in the list kTools gives for claude. This refusal has a code of its own, so
    // the whole ApiError is compared and not just the message.
    auto executable = parse_automation_definition(json(R"({"name": "n", "cli": "claude", "executable": "/bin/sh"})"), kTools);
    ASSERT_FALSE(executable);
    EXPECT_EQ(executable.error(), (ApiError{400, "executable_not_allowed",
                                            "executable is not one of the claude executables found on this device"}));
    Json many = json(R"({"name": "n", "variables": {}})");
    // The names v0 to v100 make 101 variables, one more than allowed.
    for (int i = 0; i < 101; ++i) many["variables"]["v" + std::to_string(i)] = "x";
    EXPECT_EQ(parse_automation_definition(many, kTools).error().message, "variables: at most 100 entries");
}

TEST(Identifiers, Rules) {
    EXPECT_TRUE(is_valid_automation_id("a-0f3e2d"));
    EXPECT_FALSE(is_valid_automation_id("A-1"));
    // Ids are used as folder names below the automations and runs folders, so a slash must not get
    // through, here or in a run id.
    EXPECT_FALSE(is_valid_automation_id("../x"));
    EXPECT_FALSE(is_valid_automation_id(std::string(41, 'a')));
    EXPECT_TRUE(is_valid_run_id("r-"));
    EXPECT_TRUE(is_valid_run_id("r-20260315-0907-1"));
    EXPECT_FALSE(is_valid_run_id("r-2026/x"));
    // Secrets reach a run as environment variables, so names that would change how programs are
    // found or loaded, or their locale, are refused along with malformed ones.
    for (const char* name : {"PATH", "1KEY", "TELVORO_X", "LD_PRELOAD", "LC_ALL", "A-B", ""}) {
        EXPECT_FALSE(is_valid_secret_name(name)) << name;
    }
    EXPECT_FALSE(is_valid_secret_name(std::string(65, 'A')));
    EXPECT_TRUE(is_valid_secret_name("_API_KEY2"));
    // An empty kind means Execute, but a misspelt one gives Invalid and does not fall back to it.
    EXPECT_EQ(parse_run_kind(""), RunKind::Execute);
    EXPECT_EQ(parse_run_kind("train"), RunKind::Train);
    EXPECT_EQ(parse_run_kind("Train"), RunKind::Invalid);
}

TEST(DefaultCli, ReadyFirstThenFoundThenClaude) {
    TempDir dir("default-cli");
    testing::put(dir / "bin" / "codex", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "bin" / "codex", std::filesystem::perms::owner_all);
    const ToolSearchDirs dirs{{dir / "bin"}, {}};
    // Gemini has no file in the search folder and still wins, because a ready tool goes before one
    // that was merely found.
    EXPECT_EQ(default_cli([](std::string_view cli) { return cli == "gemini"; }, dirs), "gemini");
    // With no readiness check at all, the search decides; with nothing to search either, claude is
    // the last resort.
    EXPECT_EQ(default_cli({}, dirs), "codex");
    EXPECT_EQ(default_cli({}, ToolSearchDirs{}), "claude");
}

TEST(CarryOver, KeepsRunStyleAndAccessLeftOut) {
    const Json previous = json(R"({"runStyle": "agentic", "access": "full"})");
    // An empty runStyle counts as left out, just like the missing access, so both come from the
    // previous definition.
    EXPECT_EQ(carry_over_settings(json(R"({"runStyle": ""})"), &previous), previous);
    EXPECT_EQ(carry_over_settings(json(R"({"runStyle": "replay", "access": "project"})"), &previous),
              json(R"({"runStyle": "replay", "access": "project"})"));
    // A body that is no object passes through unchanged and is left for the parser to refuse.
    EXPECT_EQ(carry_over_settings(json("[1]"), &previous), json("[1]"));
    const Json model = json(R"({"model": "m"})");
    EXPECT_EQ(trimmed_text_or(nullptr, "fallback"), "fallback");
    EXPECT_EQ(trimmed_text_or(&model["model"], "fallback"), "m");
    const Json blank(" ");
    // Missing and blank differ: a null pointer gives the fallback, while text of blanks alone
    // gives no value.
    EXPECT_EQ(trimmed_text_or(&blank, "fallback"), std::nullopt);
}

TEST(Store, CreateLoadListAndSkipBrokenEntries) {
    TempDir home("automation-store");
    const auto dir = home / "automations";
    std::mutex lock;
    // Created in the order b, A with the same timestamp, so the listing order checked later can
    // come neither from creation order nor from the clock.
    auto b = create_automation(dir, lock, json(R"({"name": "b"})"), "user-1", 1773565620);
    auto a = create_automation(dir, lock, json(R"({"name": "A"})"), "user-2", 1773565620);
    ASSERT_TRUE(a && b);
    const std::string id = (*a)["id"];
    EXPECT_TRUE(is_valid_automation_id(id));
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ((*a)["createdAt"], "2026-03-15T09:07:00Z");
    EXPECT_EQ((*a)["updatedAt"], "2026-03-15T09:07:00Z");
    EXPECT_EQ((*a)["createdBy"], "user-2");
    EXPECT_EQ((*a)["rev"], 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir / id / "work"));
    // Reading the file back gives the same object that create_automation returned.
    EXPECT_EQ(load_automation(dir, id), *a);
    // Keys are written sorted, pretty with two blanks.
    EXPECT_EQ(testing::slurp(automation_file_path(dir, id)).substr(0, 30), "{\n  \"createdAt\": \"2026-03-15T0");

    // Each entry from here to the listing must be skipped without spoiling the rest: broken JSON,
    // a folder whose name is no valid id, a FIFO in place of a folder and a FIFO in place of the
    // file. Opening a FIFO to read normally waits for a writer, so a plain open would hang the
    // test.
    testing::put(dir / "a-broken" / "automation.json", "{not json");
    testing::put(dir / "Not-An-Id" / "automation.json", R"({"name": "x"})");
    ::mkfifo((dir / "a-fifo").c_str(), 0600);
    std::filesystem::create_directories(dir / "a-fifo2");
    ::mkfifo((dir / "a-fifo2" / "automation.json").c_str(), 0600);
    const auto listed = list_automations(dir);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "A");  // case does not count in the order
    EXPECT_EQ(listed[1]["name"], "b");
    EXPECT_FALSE(load_automation(dir, "a-fifo2"));
    // The path leads back to an automation that exists, so it is the form of the id that gets it
    // refused.
    EXPECT_FALSE(load_automation(dir, "../automations/" + id));
    EXPECT_TRUE(list_automations(home / "missing").empty());
}

TEST(Store, WriteFailureIsNotSaved) {
    TempDir home("automation-store-ro");
    // A file where the folder should be makes the write fail even when the tests run as root,
    // which a read-only mode would not.
    testing::put(home / "automations", "a file, not a folder");
    std::mutex lock;
    auto made = create_automation(home / "automations", lock, json(R"({"name": "x"})"), "u", 0);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().status, 500);
    EXPECT_EQ(made.error().code, "AGENT-INTERNAL");
    EXPECT_TRUE(made.error().message.starts_with("not saved: ")) << made.error().message;
}

TEST(Store, RemovePathIfExists) {
    TempDir home("automation-remove");
    testing::put(home / "tree" / "a" / "b", "x");
    testing::put(home / "kept" / "file", "x");
    std::filesystem::create_symlink(home / "kept", home / "link");
    EXPECT_TRUE(remove_path_if_exists(home / "tree"));
    EXPECT_TRUE(remove_path_if_exists(home / "link"));
    // Nothing to remove counts as success, so a removal can be repeated.
    EXPECT_TRUE(remove_path_if_exists(home / "missing"));
    EXPECT_FALSE(std::filesystem::exists(home / "tree"));
    EXPECT_TRUE(std::filesystem::exists(home / "kept" / "file"));  // the link went, not its target
}

}  // namespace definition_test
}  // namespace telvoro
