// What the v1 listing and import take from a project folder whose files are
// links: each secret of the install through a symbolic and a hard link reads
// as an unreadable file, an ordinary file as itself; and no more than a name
// or a description can hold.

#include <filesystem>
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
using testing::LinkCase;
using testing::put;

class V1Shown : public ::testing::Test {
protected:
    void SetUp() override {
        install_.fill("linked text");
        api_.context->host->shown_files = [this] { return install_.shown(); };
    }

    fs::path project(const std::string& id) { return *api_.context->v1_dir / "projects" / id; }

    Json listed_project() {
        const JsonAnswer answer = list_v1_projects_route(*api_.context);
        EXPECT_EQ(answer.body["projects"].size(), 1u);
        return answer.body["projects"].empty() ? Json() : answer.body["projects"][0];
    }

    testing::LogCapture log_;
    testing::SecretInstall install_;
    testing::ApiFixture api_;
};

TEST_F(V1Shown, TheListingShowsALinkedNameDescriptionOrMarkerOnlyWhenItMayBeShown) {
    const fs::path p = project("project_1");
    fs::create_directories(p);
    for (const auto& [file, member] : {std::pair{"projectname.txt", "name"},
                                       std::pair{"projectdescription.txt", "description"},
                                       std::pair{"imported_v2.txt", "importedAs"}}) {
        for (const LinkCase& c : testing::every_link_case()) {
            SCOPED_TRACE(std::string(file) + ": " + testing::link_case_name(c));
            ASSERT_TRUE(install_.link(c.target, c.kind, p / file));
            const Json listed = listed_project();
            EXPECT_EQ(listed.value(member, Json()) == Json("linked text"), c.shown) << listed.dump();
        }
        fs::remove(p / file);
    }
}

TEST_F(V1Shown, TheImportTakesALinkedPromptAndProgramOnlyWhenTheyMayBeShown) {
    int n = 0;
    for (const LinkCase& c : testing::every_link_case()) {
        SCOPED_TRACE(testing::link_case_name(c));
        const std::string id = "project_" + std::to_string(++n);
        ASSERT_TRUE(install_.link(c.target, c.kind, project(id) / "prompt"));
        const JsonAnswer answer = import_v1_project_route(*api_.context, id, "account-0123456789abcdef", api_.now);
        ASSERT_EQ(answer.status, 201) << answer.body.dump();
        EXPECT_EQ(answer.body["automation"].value("prompt", "") == "linked text", c.shown);

        const std::string trained = "trained_" + std::to_string(n);
        put(project(trained) / "prompt", "replay it");
        ASSERT_TRUE(install_.link(c.target, c.kind, project(trained) / "output" / "execution.js"));
        const JsonAnswer imported = import_v1_project_route(*api_.context, trained, "account-0123456789abcdef", api_.now);
        EXPECT_EQ(imported.status, c.shown ? 201 : 500) << imported.body.dump();
    }
}

TEST_F(V1Shown, ANameOrDescriptionLargerThanSuchATextCanBeReadsAsTooLarge) {
    const fs::path p = project("project_1");
    // A name of 4 KiB, a description of 16 KiB.
    put(p / "projectname.txt", std::string(4096, 'n'));
    put(p / "projectdescription.txt", std::string(16384, 'd'));
    Json listed = listed_project();
    EXPECT_EQ(listed["name"].get<std::string>().size(), 200u);
    EXPECT_EQ(listed["description"].get<std::string>().size(), 16384u);

    put(p / "projectname.txt", std::string(4097, 'n'));
    put(p / "projectdescription.txt", std::string(16385, 'd'));
    listed = listed_project();
    EXPECT_EQ(listed["name"], "v1 project_1");
    EXPECT_EQ(listed["description"], "");
}

}  // namespace
}  // namespace telvoro
