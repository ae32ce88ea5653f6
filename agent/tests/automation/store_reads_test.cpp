// Every read of a home's automation store acts as the home's owner: a link the
// owner plants to a file only root may read shows no caller its content, while
// the owner's own files, and those an older version left as root's and
// readable to all, are shown as before.

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "automation/all_messages.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/runs/run_record.h"
#include "base/json.h"

namespace telvoro::store_reads_test {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 65533;  // no entry in the user database
constexpr std::string_view kSecret = "ROOT-ONLY";

class StoreReadsInAHome : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        ASSERT_EQ(::chmod(api_.root.path().c_str(), 0755), 0);
        fs::create_directories(automation_);
        for (const fs::path& mine : {home_, home_ / "telvoro", automation_}) {
            ASSERT_EQ(::chown(mine.c_str(), kOwner, kOwner), 0);
        }
    }

    // A file of root's that only root may read, in a folder of root's.
    fs::path root_only(const fs::path& path, std::string_view bytes, mode_t folder_mode = 0700) {
        testing::put(path, bytes);
        EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
        EXPECT_EQ(::chmod(path.parent_path().c_str(), folder_mode), 0);
        return path;
    }

    // The owner's link at `link` (its folder made the owner's) to `target`.
    void plant(const fs::path& link, const fs::path& target) {
        ASSERT_TRUE(make_store_folder(link.parent_path()));
        if (fs::is_directory(target)) {
            fs::create_directory_symlink(target, link);
        } else {
            fs::create_symlink(target, link);
        }
        ASSERT_EQ(::lchown(link.c_str(), kOwner, kOwner), 0);
    }

    // What a caller is shown for a GET, whatever its kind.
    std::string shown(const std::string& path, QueryMap query = {}) {
        auto answer = api_.raw("GET", path, "", CallerAccess::Owner, std::move(query));
        if (auto* file = std::get_if<AutomationFile>(&answer)) return file->bytes;
        return testing::ApiFixture::whole(std::get<JsonAnswer>(std::move(answer))).body.dump();
    }

    testing::ApiFixture api_;
    fs::path home_ = api_.root / "home";
    fs::path automation_ = home_ / "telvoro" / "automation";
    fs::path automations_ = api_.context->automations_dir;
    fs::path runs_ = api_.context->runs_dir;
    fs::path roots_ = api_.root / "roots";
};

TEST_F(StoreReadsInAHome, APlantedLinkShowsNothingTheOwnerCouldNotRead) {
    const std::string mine = api_.create(Json{{"name", "mine"}});
    const std::string other = api_.create(Json{{"name", "other"}});
    ASSERT_EQ(api_.json("POST", "/agent/automations/" + mine + "/messages",
                        Json{{"category", "process"}, {"text", "my message"}})
                  .status,
              201);
    const std::string my_run = "r-20260315-0900-1";
    ASSERT_TRUE(make_store_folder(run_dir(runs_, mine, my_run)));
    ASSERT_TRUE(update_run_record(runs_, mine, my_run, [&](Json& record) {
        record = Json{{"runId", my_run}, {"automationId", mine}, {"status", "done"}, {"summary", "my run"},
                      {"queuedAt", "2026-03-15T09:00:00Z"}};
    }));

    const std::string message = fmt::format(R"({{"id": "m-1", "category": "process", "text": "{}"}})", kSecret);
    const std::string linked_run = "r-20260315-0901-1";
    const std::string run_text =
        fmt::format(R"({{"runId": "{}", "status": "done", "summary": "{}"}})", linked_run, kSecret);
    // A folder of root's that anyone may read, holding a record and a root-only file.
    const fs::path open_run = roots_ / "open" / "run";
    testing::put(open_run / "run.json", R"({"runId": "r-20260315-0902-1", "status": "done"})");
    ASSERT_EQ(::chmod((roots_ / "open").c_str(), 0755), 0);
    root_only(open_run / "notes.txt", kSecret, 0755);
    const std::string open_run_id = "r-20260315-0902-1";

    struct Case {
        const char* name;
        fs::path link;
        fs::path target;
        std::vector<std::pair<std::string, QueryMap>> asked;
    };
    const std::string base = "/agent/automations/";
    const std::vector<Case> cases = {
        {"automation.json",
         automations_ / "a-0a0b0c" / "automation.json",
         root_only(roots_ / "definition" / "automation.json",
                   fmt::format(R"({{"id": "a-0a0b0c", "name": "{}", "rev": 1}})", kSecret)),
         {{"/agent/automations", {}}, {base + "a-0a0b0c", {}}}},
        {"a message file",
         messages_dir(automations_, mine) / "m-0000000000002-0000.json",
         root_only(roots_ / "message" / "m.json", message),
         {{base + mine + "/messages", {}}, {base + mine + "/export", {}}}},
        {"the messages folder",
         messages_dir(automations_, other),
         root_only(roots_ / "messages" / "m-0000000000001-0000.json", message).parent_path(),
         {{base + other + "/messages", {}}, {base + other + "/export", {}}}},
        {"run.json",
         run_record_path(runs_, mine, linked_run),
         root_only(roots_ / "run" / "run.json", run_text),
         {{base + mine + "/runs", {}}, {base + mine + "/runs/" + linked_run, {}}}},
        {"a run folder",
         run_dir(runs_, mine, open_run_id),
         open_run,
         {{base + mine + "/runs/" + open_run_id + "/file", {{"path", "notes.txt"}}}}},
        {"ai-steps.json",
         automations_ / mine / "output" / "ai-steps.json",
         root_only(roots_ / "steps" / "ai-steps.json", fmt::format(R"({{"steps": ["{}"]}})", kSecret)),
         {{base + mine, {}}, {"/agent/automations", {}}}},
    };
    for (const Case& c : cases) plant(c.link, c.target);
    // An older version's automation, root's and readable to all.
    testing::put(automations_ / "a-0d0e0f" / "automation.json", R"({"id": "a-0d0e0f", "name": "upgraded", "rev": 1})");
    ASSERT_EQ(::chmod((automations_ / "a-0d0e0f" / "automation.json").c_str(), 0644), 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [path, query] : c.asked) {
            EXPECT_EQ(shown(path, query).find(kSecret), std::string::npos) << path;
        }
    }
    EXPECT_EQ(read_automation_json(automations_ / "a-0a0b0c" / "automation.json"), std::nullopt);
    for (const auto& [file, json] : testing::all_automation_messages(automations_, mine)) {
        EXPECT_EQ(json.dump().find(kSecret), std::string::npos) << file;
    }
    EXPECT_TRUE(testing::all_automation_messages(automations_, other).empty());

    // The owner's own files, and the older root-owned one, are still shown.
    const std::string listed = shown("/agent/automations");
    for (const char* name : {"\"mine\"", "\"other\"", "\"upgraded\""}) {
        EXPECT_NE(listed.find(name), std::string::npos) << name << " in " << listed;
    }
    EXPECT_NE(shown(base + mine + "/messages").find("my message"), std::string::npos);
    EXPECT_NE(shown(base + mine + "/runs").find("my run"), std::string::npos);
    EXPECT_NE(shown(base + mine + "/runs/" + my_run).find("my run"), std::string::npos);
}

}  // namespace telvoro::store_reads_test
