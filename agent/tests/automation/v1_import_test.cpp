// Importing v1 project folders into automations, on fixture folders.

#include "automation/v1/v1_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "automation/all_messages.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/v1/v1_projects.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Runs the import route against a temporary v1 folder. log_ is declared before api_, so it is
// constructed first and destroyed last and is in place for the whole life of api_.
class V1Import : public ::testing::Test {
protected:
    // Dereferences the optional v1_dir, so it must not be called once a test has reset it.
    fs::path project(const std::string& id) { return *api_.context->v1_dir / "projects" / id; }

    // Calls the route function directly. The account id given here is what ends up in createdBy.
    JsonAnswer import(const std::string& id) {
        return import_v1_project_route(*api_.context, id, "account-0123456789abcdef", api_.now);
    }

    std::vector<Json> automations() { return list_automations(api_.context->automations_dir); }

    testing::LogCapture log_;
    testing::ApiFixture api_;
};

TEST_F(V1Import, CarriesAGoodProjectOver) {
    const fs::path p = project("project_5");
    put(p / "projectname.txt", "Morning news\n");
    put(p / "projectdescription.txt", "Collects the news");
    put(p / "prompt", "Summarise the news");
    put(p / "agenttype.txt", "executor");
    put(p / "execution.txt", "daily 7, weekly 18");
    put(p / "messaging.txt", "slack\n");
    put(p / "modelSetup", R"({"model": "big"})");
    put(p / "displayInPortal", "true");
    // Each line tries one form: an export prefix with quotes, a comment, a colon as separator, a
    // name with a blank, an empty value, and a name set twice. The last value holds a zero byte,
    // which needs the explicit length to survive in the string.
    put(p / "env",
        "export API_TOKEN=\"tok en\"\n# note\nMODE: fast\nBAD NAME=1\nSLACK_WEBHOOK=https://hooks.example/x\n"
        "PASSWORD=\nHOME_KEY=\"first\"\nHOME_KEY=second\nSESSION_TOKEN=" + std::string("a\0b", 3) + "\n");
    put(p / "agent_prompts" / "writer.md", "Write well");
    // The slash makes "bad" a subfolder, so the file does not lie directly in agent_prompts. The
    // stored prompts below hold just "writer".
    put(p / "agent_prompts" / "bad/name.md", "never");
    put(p / "messages" / "process" / "1.json", R"({"message": "use more sources", "dateMessageReceived": "2024-05-01"})");
    put(p / "messages" / "optimize" / "1.json", R"({"message": "be brief"})");

    const JsonAnswer answer = import("project_5");
    ASSERT_EQ(answer.status, 201) << answer.body.dump();
    const Json& stored = answer.body["automation"];
    const std::string id = stored["id"];
    EXPECT_EQ(answer.body["projectId"], "project_5");
    EXPECT_EQ(answer.body["messages"], 2);
    // Names come in the order of the file, and HOME_KEY is listed once although two lines set it.
    // MODE is not secret-like and becomes a variable instead.
    EXPECT_EQ(answer.body["secrets"], (Json{"API_TOKEN", "SLACK_WEBHOOK", "HOME_KEY"}));
    EXPECT_EQ(answer.body["executionJs"], false);
    EXPECT_EQ(answer.body["v1Deactivated"], true);

    EXPECT_EQ(stored["name"], "Morning news");
    EXPECT_EQ(stored["description"], "Collects the news");
    EXPECT_EQ(stored["enabled"], true);
    // There is no output/execution.js to replay, so the automation runs its prompt.
    EXPECT_EQ(stored["runStyle"], "agentic");
    EXPECT_EQ(stored["agentType"], "executor");
    EXPECT_EQ(stored["prompt"], "Summarise the news");
    EXPECT_EQ(stored["agentPrompts"], (Json{{"writer", "Write well"}}));
    EXPECT_EQ(stored["variables"], (Json{{"MODE", "fast"}}));
    // Both entries merge into one daily schedule at 7 and 18. The weekly one loses its rhythm this
    // way, which is why scheduleApproximate is true further down.
    EXPECT_EQ(stored["schedule"],
              (Json{{"mode", "daily"}, {"days", Json::array()}, {"hours", {7, 18}}, {"minute", 0}}));
    // Only the name of the secret is stored, so the webhook address stays out of the automation's
    // own data.
    EXPECT_EQ(stored["notifications"], (Json{{"push", true}, {"email", false}, {"slack", {{"secret", "SLACK_WEBHOOK"}}}}));
    EXPECT_EQ(stored["displayInPortal"], true);
    EXPECT_EQ(stored["createdBy"], "account-0123456789abcdef");
    const Json& v1 = stored["v1"];
    EXPECT_EQ(v1["projectId"], "project_5");
    EXPECT_EQ(v1["folder"], p.string());
    EXPECT_EQ(v1["messaging"], "slack");
    EXPECT_EQ(v1["execution"], "daily 7, weekly 18");
    EXPECT_EQ(v1["modelSetup"], (Json{{"model", "big"}}));
    EXPECT_EQ(v1["scheduleApproximate"], true);
    EXPECT_EQ(v1["secrets"], answer.body["secrets"]);
    // Secret-like names that cannot be secrets are never made variables.
    EXPECT_EQ(v1["skippedEnv"], (Json{"BAD NAME", "PASSWORD", "SESSION_TOKEN"}));
    EXPECT_TRUE(v1["importedAt"].is_string());
    // What the route answers must be what was written to disk.
    EXPECT_EQ(load_automation(api_.context->automations_dir, id), stored);

    const auto secrets = read_automation_secrets(api_.context->state_dir).at(id);
    EXPECT_EQ(secrets.at("API_TOKEN"), "tok en");
    // With a name set twice the later line wins, and the quotes around the first value play no
    // part.
    EXPECT_EQ(secrets.at("HOME_KEY"), "second");
    EXPECT_EQ(secrets.size(), 3u);

    const auto messages = testing::all_automation_messages(api_.context->automations_dir, id);
    ASSERT_EQ(messages.size(), 2u);
    // Messages from the process folder come before those from optimize. The v1 received date
    // becomes createdAt.
    EXPECT_EQ(messages[0].second["category"], "process");
    EXPECT_EQ(messages[0].second["createdAt"], "2024-05-01");
    EXPECT_EQ(messages[1].second["text"], "be brief");

    // This marker ties the project to its automation. A later import reads it to answer with a
    // conflict, and the listing reads it for importedAs.
    EXPECT_EQ(slurp(p / "imported_v2.txt"), id + "\n");
    // Switching the v1 project off keeps the same work from running in both places.
    EXPECT_EQ(slurp(p / "active.txt"), "false\n");
    EXPECT_TRUE(log_.has(fmt::format(
        "automation: v1 project_5 imported as {} (2 message(s), 3 secret(s), execution.js none)", id)));
    EXPECT_TRUE(log_.has("automation: v1 project_5 imported by account-012345"));

    // The listing now shows it imported and switched off.
    const Json listed = json_answer_value(list_v1_projects_route(*api_.context))["projects"][0];
    EXPECT_EQ(listed["importedAs"], id);
    EXPECT_EQ(listed["active"], false);
}

TEST_F(V1Import, PartialProjectGetsDefaults) {
    fs::create_directories(project("project_9"));
    put(project("project_9") / "messaging.txt", "slack");  // without a SLACK_WEBHOOK: no Slack
    put(project("project_9") / "execution.txt", R"({"hours": [6], "days": ["sat", "sun"]})");
    const JsonAnswer answer = import("project_9");
    ASSERT_EQ(answer.status, 201) << answer.body.dump();
    const Json& stored = answer.body["automation"];
    EXPECT_EQ(stored["name"], "v1 project_9");
    EXPECT_EQ(stored["prompt"], "");
    EXPECT_EQ(stored["agentType"], "single");
    // Day names turn into numbers with Sunday as 0 and are sorted, so "sat", "sun" gives 0, 6.
    EXPECT_EQ(stored["schedule"], (Json{{"mode", "daily"}, {"days", {0, 6}}, {"hours", {6}}, {"minute", 0}}));
    EXPECT_EQ(stored["notifications"], (Json{{"push", true}, {"email", false}}));
    // The original setting is kept beside the converted schedule, as parsed JSON because the file
    // held JSON. Plain text stays a string, as in the test above.
    EXPECT_EQ(stored["v1"]["execution"], (Json{{"hours", {6}}, {"days", {"sat", "sun"}}}));
    // What does not apply is left out of the v1 record, not stored empty. The answer itself still
    // has an empty secrets list.
    for (const char* absent : {"secrets", "skippedEnv", "modelSetup", "scheduleApproximate"}) {
        EXPECT_FALSE(stored["v1"].contains(absent)) << absent;
    }
    EXPECT_EQ(answer.body["secrets"], Json::array());
    EXPECT_TRUE(read_automation_secrets(api_.context->state_dir).empty());
}

TEST_F(V1Import, TrainedProjectBringsItsProgram) {
    put(project("trained") / "prompt", "click through");
    put(project("trained") / "messaging.txt", "email");
    put(project("trained") / "output" / "execution.js", "console.log('replay');\n");
    const JsonAnswer answer = import("trained");
    ASSERT_EQ(answer.status, 201) << answer.body.dump();
    const std::string id = answer.body["automation"]["id"];
    // The program alone decides this: the project has nothing else that asks for replay.
    EXPECT_EQ(answer.body["automation"]["runStyle"], "replay");
    EXPECT_EQ(answer.body["automation"]["notifications"]["email"], true);
    EXPECT_EQ(answer.body["executionJs"], true);
    EXPECT_EQ(slurp(api_.context->automations_dir / id / "output" / "execution.js"), "console.log('replay');\n");
    EXPECT_TRUE(log_.has("execution.js copied)"));
}

TEST_F(V1Import, AlreadyImportedAnswersConflict) {
    put(project("project_1") / "prompt", "p");
    // The newline after the id must be stripped, or it would show up in the message and in
    // automationId below.
    put(project("project_1") / "imported_v2.txt", "a-0a0b0c\n");
    const JsonAnswer answer = import("project_1");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, (Json{{"error", "AUTOMATION-CONFLICT"},
                                 {"message", "this v1 project was imported already (as a-0a0b0c)"},
                                 {"automationId", "a-0a0b0c"}}));
    // The conflict is found before anything is created.
    EXPECT_TRUE(automations().empty());
}

TEST_F(V1Import, UnknownOrBadNamesAreNotFound) {
    // Holds a prompt like a real project, so it must be refused for its name. "notes" is the
    // opposite case: a fine name, but no file that marks a project.
    put(project("logs") / "prompt", "p");
    put(project("notes") / "readme", "not a project");
    // A prompt outside the projects folder makes "../outside" a path that would work if the name
    // were simply joined on.
    put(*api_.context->v1_dir / "outside" / "prompt", "p");
    for (const std::string& name : std::vector<std::string>{"logs", "notes", "missing", "../outside", "a b", "", std::string(65, 'a')}) {
        const JsonAnswer answer = import(name);
        EXPECT_EQ(answer.status, 404) << name;
        EXPECT_EQ(answer.body, (Json{{"error", "AUTOMATION-NOT-FOUND"}, {"message", "no such v1 project on this device"}}));
    }
    put(project("project_1") / "prompt", "p");
    // Without a v1 folder even project_1, which could be imported a moment before, is not found.
    api_.context->v1_dir.reset();
    EXPECT_EQ(import("project_1").status, 404);
    EXPECT_TRUE(automations().empty());
}

TEST_F(V1Import, LaterFailureLeavesNoHalfAutomation) {
    // A marker that cannot be written: a folder holding a file where its temporary file goes.
    put(project("stuck") / "prompt", "p");
    put(project("stuck") / "env", "API_TOKEN=t\n");
    // The path must match the temporary name the marker's writer uses, process id included. A
    // folder with content cannot be replaced by a file, so the write fails even for root.
    put(project("stuck") / fmt::format(".imported_v2.txt.{}.tmp", ::getpid()) / "keep", "");
    JsonAnswer answer = import("stuck");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body["error"], "AGENT-INTERNAL");
    // Only the start is compared, because the rest is the system's own wording of the cause.
    EXPECT_TRUE(answer.body["message"].get<std::string>().starts_with("the v1 project could not be marked imported: "))
        << answer.body.dump();
    // By this point the automation and its secret had to be taken back. Otherwise a second try
    // would leave a duplicate, or a secret without an owner.
    EXPECT_TRUE(automations().empty());
    EXPECT_TRUE(read_automation_secrets(api_.context->state_dir).empty());
    // The project is switched off after the marker is written, so a failed marker leaves v1
    // running as before.
    EXPECT_FALSE(fs::exists(project("stuck") / "active.txt"));  // the v1 project is unchanged

    // A trained program beyond 8 MiB.
    put(project("huge") / "prompt", "p");
    put(project("huge") / "output" / "execution.js", "");
    // 8 * 1024 * 1024 + 1 bytes. The empty file must exist first, since resize_file does not
    // create one.
    fs::resize_file(project("huge") / "output" / "execution.js", 8388609);
    answer = import("huge");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, (Json{{"error", "AGENT-INTERNAL"}, {"message", "output/execution.js not copied"}}));
    EXPECT_TRUE(automations().empty());
    // No marker is left behind, so the project can be imported again once the cause is gone.
    EXPECT_FALSE(fs::exists(project("huge") / "imported_v2.txt"));
}

// What a project's file may be besides a text: too large or no regular file
// reads as empty (a description keeps what an import keeps of it); a file
// that is refused stops the import, named with the real cause.
TEST_F(V1Import, AFileThatIsNoTextReadsAsEmptyAndARefusedOneStopsTheImportWithItsCause) {
    // `plant` puts the odd file into the project. With a null message the import must succeed and
    // `check` looks at the stored automation; otherwise `check` is null and must not be called.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* message;  // none: imported
        std::function<void(const Json&)> check;
    };
    // The prompt limit is 256 KiB, so 262145 bytes is one too many. The description is cut by
    // bytes, not characters: the two-byte letter in front leaves room for 3998 more.
    const Case cases[] = {
        {"a prompt past the size a file may have",
         [](const fs::path& p) { put(p / "prompt", std::string(262145, 'p')); }, nullptr,
         [](const Json& a) { EXPECT_EQ(a["prompt"], ""); }},
        {"a description past it keeps its first 4000 bytes",
         [](const fs::path& p) { put(p / "projectdescription.txt", "\xc3\xa9" + std::string(300000, 'd')); },
         nullptr, [](const Json& a) { EXPECT_EQ(a["description"], "\xc3\xa9" + std::string(3998, 'd')); }},
        {"a prompt that is a FIFO",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "prompt").c_str(), 0644), 0); }, nullptr,
         [](const Json& a) { EXPECT_EQ(a["prompt"], ""); }},
        {"a message that is a folder",
         [](const fs::path& p) { fs::create_directories(p / "messages" / "process" / "1.json"); }, nullptr,
         [](const Json&) {}},
        {"a marker that is a folder holds no id, and no marker can be written",
         [](const fs::path& p) { put(p / "imported_v2.txt" / "keep", ""); },
         "the v1 project could not be marked imported: is a directory", nullptr},
        {"a prompt with a second name",
         [](const fs::path& p) {
             put(p / "elsewhere", "x");
             // Both names now refer to the same file, and nothing in the project shows where the
             // other one is. That is why such a file is refused instead of read as empty.
             fs::create_hard_link(p / "elsewhere", p / "prompt");
         },
         "the v1 project's file prompt could not be read: it has a second name (a hard link)", nullptr},
        {"an agent prompt that leads out of the project",
         [this](const fs::path& p) {
             // The target lies in the fixture's root, above the project, so following the link
             // would bring foreign text into the automation.
             put(api_.root / "outside.md", "x");
             fs::create_directories(p / "agent_prompts");
             fs::create_symlink(api_.root / "outside.md", p / "agent_prompts" / "a.md");
         },
         "the v1 project's file agent_prompts/a.md could not be read: it is a link that leads out of the project folder",
         nullptr},
        {"a message folder that leads out of the project",
         [this](const fs::path& p) {
             put(api_.root / "away" / "1.json", R"({"message": "m"})");
             fs::create_directories(p / "messages");
             fs::create_directory_symlink(api_.root / "away", p / "messages" / "optimize");
         },
         "the v1 project's folder messages/optimize could not be read: it is a link that leads out of the project "
         "folder",
         nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "p" + std::to_string(++n);
        // Gives each project a file that marks it as one, so a case that plants only a folder is
        // still recognised and gets past the not-found check.
        put(project(id) / "projectname.txt", "u");
        c.plant(project(id));
        // Automations from earlier cases stay in the store, so a refused import is checked against
        // this count, not against zero.
        const std::size_t made = automations().size();
        const JsonAnswer answer = import(id);
        if (c.message == nullptr) {
            ASSERT_EQ(answer.status, 201) << answer.body.dump();
            c.check(answer.body["automation"]);
            continue;
        }
        EXPECT_EQ(answer.body, (Json{{"error", "AGENT-INTERNAL"}, {"message", c.message}}));
        EXPECT_EQ(automations().size(), made);
        // A refused project must stay as it was, so nothing may have switched it off.
        EXPECT_FALSE(fs::exists(project(id) / "active.txt"));
    }
}

TEST_F(V1Import, ConcurrentImportsOfOneProjectCreateOneAutomation) {
    put(project("twice") / "prompt", "p");
    // Each thread writes its own element, so the results need no lock.
    std::vector<int> statuses(4);
    {
        // The inner block matters: a jthread joins when it is destroyed, so all four imports are
        // done before the statuses are read.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            threads.emplace_back([&, i] { statuses[i] = import("twice").status; });
        }
    }
    // Which thread wins is left to chance, so the statuses are sorted before they are compared.
    std::ranges::sort(statuses);
    // One import wins, and the other three must find its marker. If check and marking could
    // overlap, two threads might both answer 201.
    EXPECT_EQ(statuses, (std::vector<int>{201, 409, 409, 409}));
    EXPECT_EQ(automations().size(), 1u);
}

}  // namespace
}  // namespace telvoro
