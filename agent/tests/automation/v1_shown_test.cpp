// What the v1 listing and import take from a project folder whose files are
// links: only a file inside the project's folder (which may itself be a link
// to a folder elsewhere). Each secret of the install, the rest of the home,
// /proc and the rest of the disk read as an unreadable file, and so does a
// second name of any file. And the sizes a project's files may have.

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "automation/v1/v1_import.h"
#include "automation/v1/v1_projects.h"
#include "fakes/log_capture.h"
#include "fakes/secret_install.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;

constexpr const char* kAccount = "account-0123456789abcdef";

class V1Shown : public ::testing::Test {
protected:
    void SetUp() override {
        api_.context->host->shown_files = [this] { return install_.shown(); };
    }

    fs::path project(const std::string& id) { return *api_.context->v1_dir / "projects" / id; }

    Json listed_project() {
        const Json body = json_answer_value(list_v1_projects_route(*api_.context));
        EXPECT_EQ(body["projects"].size(), 1u);
        return body["projects"].empty() ? Json() : body["projects"][0];
    }

    // The project folder "project_1", or a link of that name to a folder outside the v1 root.
    fs::path make_project(bool linked) {
        const fs::path p = project("project_1");
        if (!linked) {
            fs::create_directories(p);
            return p;
        }
        const fs::path away = install_.path_of(testing::LinkTarget::Ordinary).parent_path() / "v1-away";
        fs::create_directories(away);
        fs::create_directories(p.parent_path());
        fs::create_directory_symlink(away, p);
        return p;
    }

    testing::LogCapture log_;
    testing::SecretInstall install_;
    testing::ApiFixture api_;
};

// One file the listing reads, what it holds, and the member it shows (none
// when the member is what a missing file gives).
struct ListedFile {
    const char* file;
    const char* bytes;
    std::function<std::optional<std::string>(const Json&)> shows;
};

std::optional<std::string> unless(const Json& value, const Json& nothing) {
    if (value == nothing) return std::nullopt;
    return value.is_string() ? value.get<std::string>() : value.dump();
}

const ListedFile kListedFiles[] = {
    {"projectname.txt", "linked text", [](const Json& p) { return unless(p["name"], "v1 project_1"); }},
    {"projectdescription.txt", "linked text", [](const Json& p) { return unless(p["description"], ""); }},
    {"messaging.txt", "linked text", [](const Json& p) { return unless(p["messaging"], ""); }},
    {"imported_v2.txt", "linked text", [](const Json& p) { return unless(p["importedAs"], nullptr); }},
    {"active.txt", "false", [](const Json& p) { return unless(p["active"], true); }},
    {"agenttype.txt", "multi", [](const Json& p) { return unless(p["agentType"], "single"); }},
    {"execution.txt", R"({"hours": [7]})", [](const Json& p) { return unless(p["schedule"]["mode"], "never"); }},
    {"messages/process/m.json", R"({"message": "linked text"})",
     [](const Json& p) { return unless(p["pendingMessages"], 0); }},
    {"output/execution.js", "linked text", [](const Json& p) { return unless(p["hasExecutionJs"], false); }},
};

TEST_F(V1Shown, TheListingFollowsALinkOnlyInsideTheProjectsFolder) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "project folder linked" : "project folder");
        const fs::path p = make_project(linked);
        for (const ListedFile& listed : kListedFiles) {
            const fs::path at = p / listed.file;
            install_.fill_reader(p, listed.bytes);
            put(at, listed.bytes);
            const auto itself = listed.shows(listed_project());
            ASSERT_TRUE(itself) << listed.file;
            for (const auto& link : install_.reader_links(p, at)) {
                SCOPED_TRACE(std::string(listed.file) + ": " + link.name);
                ASSERT_TRUE(install_.link_to(link.target, link.kind, at));
                EXPECT_EQ(listed.shows(listed_project()), link.shown ? itself : std::nullopt);
            }
            fs::remove(at);
        }
        fs::remove_all(p);
    }
}

TEST_F(V1Shown, TheImportTakesALinkedPromptAgentPromptAndProgramOnlyFromInsideTheProjectsFolder) {
    int n = 0;
    const fs::path x = project("x");
    for (const auto& link : install_.reader_links(x, x / "prompt")) {
        SCOPED_TRACE(link.name);
        const std::string id = "project_" + std::to_string(++n);
        const fs::path p = project(id);
        install_.fill_reader(p, "linked text");
        // A case inside the folder leads to this project's own file.
        const bool inside = link.target.is_relative() || link.target.string().starts_with(x.string() + "/");
        const auto plant = [&](const fs::path& at) {
            fs::path to = inside ? testing::SecretInstall::inside_file(p) : link.target;
            if (link.target.is_relative()) to = fs::relative(to, at.parent_path());
            ASSERT_TRUE(install_.link_to(to, link.kind, at));
        };
        plant(p / "prompt");
        plant(p / "agent_prompts" / "a.md");
        plant(p / "output" / "execution.js");
        const JsonAnswer answer = import_v1_project_route(*api_.context, id, kAccount, api_.now);
        ASSERT_EQ(answer.status, 201) << answer.body.dump();
        const Json& automation = answer.body["automation"];
        EXPECT_EQ(automation.value("prompt", "") == "linked text", link.shown);
        EXPECT_EQ(automation["agentPrompts"].value("a", "") == "linked text", link.shown);
        EXPECT_EQ(answer.body["executionJs"], link.shown);
        EXPECT_EQ(automation["runStyle"], link.shown ? "replay" : "agentic");
    }
}

TEST_F(V1Shown, ProjectFilesAreReadUpTo256KiBAndTheImportKeeps4000BytesOfTheDescription) {
    const fs::path p = project("project_1");
    const std::size_t most = 262144;
    put(p / "projectname.txt", std::string(most, 'n'));
    put(p / "projectdescription.txt", std::string(most, 'd'));
    Json listed = listed_project();
    EXPECT_EQ(listed["name"].get<std::string>(), std::string(200, 'n'));
    EXPECT_EQ(listed["description"].get<std::string>().size(), most);

    const JsonAnswer imported = import_v1_project_route(*api_.context, "project_1", kAccount, api_.now);
    ASSERT_EQ(imported.status, 201) << imported.body.dump();
    EXPECT_EQ(imported.body["automation"]["description"], std::string(4000, 'd'));
    EXPECT_EQ(imported.body["automation"]["name"], std::string(200, 'n'));

    fs::remove(p / "imported_v2.txt");
    put(p / "projectname.txt", std::string(most + 1, 'n'));
    put(p / "projectdescription.txt", std::string(most + 1, 'd'));
    listed = listed_project();
    EXPECT_EQ(listed["name"], "v1 project_1");
    EXPECT_EQ(listed["description"], "");
}

}  // namespace
}  // namespace telvoro
