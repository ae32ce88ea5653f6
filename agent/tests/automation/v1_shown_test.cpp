// What the v1 listing and import take from a project folder whose files are
// links: only a file inside the project's folder (which may itself be a link
// to a folder elsewhere). Each secret of the install, the rest of the home,
// /proc and the rest of the disk read as an unreadable file, and so does a
// second name of a text. The listing shows such a file as empty; the import
// refuses to go on without it. And the sizes a project's files may have.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "automation/v1/v1_hourly.h"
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

    std::vector<std::string> automation_ids() const {
        std::vector<std::string> ids;
        std::error_code ec;
        for (fs::directory_iterator it(api_.context->automations_dir, ec), end; !ec && it != end; it.increment(ec)) {
            ids.push_back(it->path().filename().string());
        }
        return ids;
    }
    void remove_automations() const {
        for (const std::string& id : automation_ids()) fs::remove_all(api_.context->automations_dir / id);
    }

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

    // Everything in `home` becomes `user`'s, but for the folders in `roots_own`
    // and what lies directly in them, and the files are shown acting as the
    // home's owner.
    void hand_home_to(const fs::path& home, uid_t user, const std::vector<fs::path>& roots_own = {}) {
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            const bool root_owned = std::ranges::any_of(roots_own, [&](const fs::path& f) {
                return entry.path() == f || entry.path().parent_path() == f;
            });
            if (!root_owned) {
                ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
            }
        }
        ASSERT_EQ(::chown(home.c_str(), user, user), 0);
        api_.context->host->shown_files = [home, this] {
            ShownFiles shown = install_.shown();
            shown.act_as_owner_of(home);
            return shown;
        };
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
    bool json = false;  // a document, whatever its number of names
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
     [](const Json& p) { return unless(p["pendingMessages"], 0); }, true},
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
            for (const auto& link : install_.reader_links(p, at, listed.json)) {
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
        if (!link.shown) {
            // Nothing made, nothing of the project changed, and the file named.
            EXPECT_EQ(answer.status, 500) << answer.body.dump();
            EXPECT_EQ(answer.body.value("error", ""), "AGENT-INTERNAL");
            EXPECT_NE(answer.body.value("message", "").find("prompt"), std::string::npos) << answer.body.dump();
            EXPECT_TRUE(automation_ids().empty());
            EXPECT_FALSE(fs::exists(p / "imported_v2.txt"));
            EXPECT_FALSE(fs::exists(p / "active.txt"));
            continue;
        }
        ASSERT_EQ(answer.status, 201) << answer.body.dump();
        const Json& automation = answer.body["automation"];
        EXPECT_EQ(automation.value("prompt", ""), "linked text");
        EXPECT_EQ(automation["agentPrompts"].value("a", ""), "linked text");
        EXPECT_EQ(answer.body["executionJs"], true);
        EXPECT_EQ(automation["runStyle"], "replay");
        remove_automations();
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

// The agent as root and the home an ordinary user's: a project folder that
// is a link to a folder only root may read shows nothing of it and imports
// nothing, and an import's marks belong to the home's owner.
TEST_F(V1Shown, AProjectIsReadAndMarkedAsTheHomesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kUser = 65533;
    const fs::path home = api_.root / "home";
    fs::permissions(api_.root.path(), fs::perms::owner_all | fs::perms::others_exec);
    put(project("project_1") / "projectname.txt", "mine");
    put(project("project_1") / "output" / "execution.js", "run();\n");
    const fs::path closed = api_.root / "closed";
    put(closed / "projectname.txt", "root's name");
    put(closed / "projectdescription.txt", "root's description");
    put(closed / "env", "API_TOKEN=root-token\n");
    put(closed / "active.txt", "true\n");
    fs::permissions(closed, fs::perms::owner_all);
    fs::create_directory_symlink(closed, project("project_5"));
    hand_home_to(home, kUser);

    const Json listed = json_answer_value(list_v1_projects_route(*api_.context));
    ASSERT_EQ(listed["projects"].size(), 2u);
    EXPECT_EQ(listed["projects"][1]["name"], "v1 project_5");
    EXPECT_EQ(listed["projects"][1]["description"], "");

    // Named as the owner sees it: the folder, nothing inside it.
    const JsonAnswer refused = import_v1_project_route(*api_.context, "project_5", kAccount, api_.now);
    EXPECT_EQ(refused.body, (Json{{"error", "AGENT-INTERNAL"},
                                  {"message", "the v1 project's folder could not be read: permission denied"}}));
    EXPECT_TRUE(automation_ids().empty());
    EXPECT_FALSE(fs::exists(closed / "imported_v2.txt"));
    EXPECT_EQ(testing::slurp(closed / "active.txt"), "true\n");

    const JsonAnswer imported = import_v1_project_route(*api_.context, "project_1", kAccount, api_.now);
    ASSERT_EQ(imported.status, 201) << imported.body.dump();
    EXPECT_EQ(imported.body["v1Deactivated"], true);
    for (const char* mark : {"imported_v2.txt", "active.txt"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((project("project_1") / mark).c_str(), &info), 0) << mark;
        EXPECT_EQ(info.st_uid, kUser) << mark;
    }
    // What the import makes of the automation is the owner's too.
    ASSERT_EQ(imported.body["executionJs"], true);
    const fs::path automation = api_.context->automations_dir / imported.body["automation"]["id"].get<std::string>();
    EXPECT_EQ(testing::slurp(automation / "output" / "execution.js"), "run();\n");
    for (const auto& entry : fs::recursive_directory_iterator(automation)) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kUser) << entry.path();
    }
}

// The hourly runner's readers act as the home's owner too: a project linked
// to a folder only root may read is marked inactive there, but the owner
// cannot read that, so it counts as still pending; and the list ends at the
// first pending project.
TEST_F(V1Shown, TheHourlyRunnerReadsAsTheHomesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kUser = 65533;
    const fs::path home = api_.root / "home";
    fs::permissions(api_.root.path(), fs::perms::owner_all | fs::perms::others_exec);
    put(project("project_1") / "imported_v2.txt", "a-000001");
    put(project("project_2") / "active.txt", "false");
    const fs::path closed = api_.root / "closed";
    put(closed / "active.txt", "false");
    fs::permissions(closed, fs::perms::owner_all);
    fs::create_directory_symlink(closed, project("project_3"));
    put(project("project_4") / "prompt", "pending too");
    hand_home_to(home, kUser);

    const SmartAutomationOps ops = v1_hourly_ops(home);
    std::vector<std::string> listed;
    for (const V1ProjectDir& dir : ops.list_v1_projects(project("project_1").parent_path())) listed.push_back(dir.name);
    EXPECT_EQ(listed, std::vector<std::string>{"project_3"});
    EXPECT_TRUE(ops.is_v1_project_active(project("project_3")));
    EXPECT_FALSE(ops.is_v1_project_active(project("project_2")));
    EXPECT_EQ(ops.read_v1_import_marker(project("project_1")), "a-000001");
}

// The folders a walk lists, as the owner: a project's agent prompts and
// messages, and the projects folder itself, each a link to (or a folder of)
// root's that only root may read. Nothing of them is shown, and no error
// names a file inside them.
TEST_F(V1Shown, FoldersAreListedAsTheHomesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kUser = 65533;
    const fs::path home = api_.root / "home";
    fs::permissions(api_.root.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path closed = api_.root / "closed";
    put(closed / "hidden-prompt.md", "root's prompt");
    put(closed / "hidden-message.json", R"({"message": "root's message"})");
    put(closed / "project_9" / "projectname.txt", "root's project");
    fs::permissions(closed, fs::perms::owner_all);
    struct Placement {
        const char* name;
        const char* folder;  // in the project
        bool inside;         // a root folder inside the project, else a link to `closed`
    };
    const Placement placements[] = {
        {"agent prompts linked out", "agent_prompts", false},
        {"agent prompts a root folder", "agent_prompts", true},
        {"messages linked out", "messages/process", false},
        {"messages a root folder", "messages/optimize", true},
    };
    int n = 0;
    std::vector<fs::path> root_folders;
    for (const Placement& placement : placements) {
        const fs::path p = project("project_" + std::to_string(++n));
        put(p / "projectname.txt", placement.name);
        const fs::path at = p / placement.folder;
        fs::create_directories(at.parent_path());
        if (placement.inside) {
            put(at / "hidden-prompt.md", "root's prompt");
            put(at / "hidden-message.json", R"({"message": "root's message"})");
            fs::permissions(at, fs::perms::owner_all);
            root_folders.push_back(at);
        } else {
            fs::create_directory_symlink(closed, at);
        }
    }
    hand_home_to(home, kUser, root_folders);

    const std::string listed = json_answer_text(list_v1_projects_route(*api_.context));
    for (const char* hidden : {"root's", "hidden-", "project_9"}) EXPECT_EQ(listed.find(hidden), std::string::npos) << hidden;
    const Json body = Json::parse(listed);
    ASSERT_EQ(body["projects"].size(), 4u);
    n = 0;
    for (const Placement& placement : placements) {
        SCOPED_TRACE(placement.name);
        EXPECT_EQ(body["projects"][n]["pendingMessages"], 0);
        const JsonAnswer refused = import_v1_project_route(*api_.context, "project_" + std::to_string(++n), kAccount, api_.now);
        EXPECT_EQ(refused.status, 500) << refused.body.dump();
        const std::string message = refused.body.value("message", "");
        EXPECT_TRUE(message.starts_with(fmt::format("the v1 project's folder {} could not be read: ", placement.folder)))
            << message;
        EXPECT_EQ(message.find("hidden-"), std::string::npos) << message;
        EXPECT_TRUE(automation_ids().empty());
    }

    // The projects folder itself a link to a folder only root may list.
    const fs::path projects = *api_.context->v1_dir / "projects";
    fs::rename(projects, api_.root / "kept-projects");
    fs::create_directory_symlink(closed, projects);
    EXPECT_EQ(json_answer_value(list_v1_projects_route(*api_.context))["projects"], Json::array());
    EXPECT_EQ(import_v1_project_route(*api_.context, "project_9", kAccount, api_.now).status, 404);
}

}  // namespace
}  // namespace telvoro
