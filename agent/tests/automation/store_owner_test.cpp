// What the agent writes in a home's automation store for the owner's programs
// is the owner's, and a link the owner plants there takes it nowhere the owner
// could not go; in root's own home nothing changes.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/runs/run_record.h"
#include "base/json.h"
#include "fakes/temp_dir.h"

namespace telvoro::store_owner_test {

namespace fs = std::filesystem;
using testing::TempDir;

// Folders are handed to this bare number with chown and it is compared with st_uid, neither of
// which needs an account to exist.
constexpr uid_t kOwner = 65533;  // no entry in the user database
// Automation and run calls take this value as it stands; store_automation_message is given it
// times 1000.
constexpr std::int64_t kNow = 1773565650;

// lstat reports on a link itself, not on what it points to. A path that can't be examined gives
// uid -1, which equals neither kOwner nor 0, so a missing file fails an owner check instead of
// passing it.
uid_t owner_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// Calls the store's functions directly on a home built in a temp folder. Root is needed because
// the tests give folders to another user and then look at who owns what the store made.
class StoreInAHome : public ::testing::Test {
protected:
    // The temp folder must let other users pass through, or code acting as kOwner could not reach
    // the home below it. TZ belongs to the whole process, and tzset makes the C library take up
    // the change.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // gtest calls this after a skipped SetUp too; unsetting a variable that was never set is
    // harmless.
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }

    // <home>/telvoro/automation as the framework's install leaves it; or a
    // home whose telvoro folder is the install's, root's, with nothing in it yet.
    void make_home(uid_t owner, bool install_folder_roots = false) {
        // With install_folder_roots the automation folder is left out, so the store has to make it
        // itself below a folder of root's.
        fs::create_directories(install_folder_roots ? home_ / "telvoro" : automation_);
        for (const fs::path& mine : {home_, home_ / "telvoro", automation_}) {
            // Stops after home_ alone was handed over: telvoro stays root's, and automation_ does
            // not exist yet, so a chown of it would fail.
            if (mine == home_ / "telvoro" && install_folder_roots) break;
            ASSERT_EQ(::chown(mine.c_str(), owner, owner), 0);
        }
    }

    // Each path is built from the members above it, so the order of these declarations matters.
    TempDir dir_{"telvoro-store-owner"};
    fs::path home_ = dir_ / "home";
    fs::path automation_ = home_ / "telvoro" / "automation";
    RunFolders folders_{automation_ / "automations", automation_ / "runs"};
    RunEndHooks hooks_;
};

TEST_F(StoreInAHome, WhatTheAgentMakesForTheOwnersProgramsIsTheOwners) {
    struct Case {
        const char* name;
        uid_t owner;
        bool install_folder_roots;
    };
    // The third case tells the home's owner from the parent folder's: telvoro is root's, yet
    // automation_ below it is expected to be kOwner's. Root's own home is the control, where
    // everything stays uid 0.
    for (const Case& c : {Case{"a user's home", kOwner, false}, Case{"root's home", 0, false},
                          Case{"a user's home with the install's folder root's", kOwner, true}}) {
        SCOPED_TRACE(c.name);
        const uid_t owner = c.owner;
        make_home(owner, c.install_folder_roots);
        std::mutex store_lock;
        const auto created = create_automation(folders_.automations_dir, store_lock, Json{{"name", "n"}}, "u", kNow);
        ASSERT_TRUE(created) << created.error().message << created.error().code;
        const std::string id = (*created)["id"];
        const fs::path automation = folders_.automations_dir / id;

        const auto run_id = new_run_id(folders_.runs_dir, id, kNow);
        ASSERT_TRUE(run_id);
        ASSERT_TRUE(update_run_record(folders_.runs_dir, id, *run_id, [](Json& r) { r["status"] = "queued"; }));
        finish_run_record(folders_, RunRef{id, *run_id, ""}, "done", 0, {}, std::nullopt, kNow, hooks_);
        // A second run, recorded as failed in one call, so that both ways of making a run record
        // have their owner checked below.
        const std::string refused = record_failed_run(folders_, id, "execute", "manual", "no", kNow, hooks_);
        ASSERT_FALSE(refused.empty());
        const auto message = store_automation_message(folders_.automations_dir, store_lock, id,
                                                      NewMessage{"process", "t", "c", "u"}, kNow * 1000);
        ASSERT_TRUE(message);
        const fs::path message_file = automation / "messages" / (message->at("id").get<std::string>() + ".json");
        // Consuming comes before the owner checks, so the message file is judged as the last store
        // call on it left it.
        ASSERT_EQ(consume_messages(folders_.automations_dir, store_lock, id, "process", 1, *run_id, kNow).size(), 1U);

        // The telvoro folder is not in this list, since in the third case it rightly stays root's.
        for (const fs::path& made :
             {automation_, folders_.automations_dir, automation, automation / "work", automation / "automation.json",
              folders_.runs_dir, folders_.runs_dir / id, run_dir(folders_.runs_dir, id, *run_id),
              run_record_path(folders_.runs_dir, id, *run_id), run_record_path(folders_.runs_dir, id, refused),
              automation / "messages", message_file}) {
            EXPECT_EQ(owner_of(made), owner) << made;
        }
        EXPECT_EQ(read_run_record(folders_.runs_dir, id, *run_id).value()["status"], "done");
        // The next case needs a fresh home: make_home changes the owner of the top folders only,
        // not of files left inside.
        fs::remove_all(home_);
    }
}

// The owner links an automation's runs, or one run, to a folder of root's:
// records there are neither replaced nor pruned.
TEST_F(StoreInAHome, ALinkOfTheOwnersLeadsNowhereTheOwnerCouldNotGo) {
    make_home(kOwner);
    const fs::path roots = dir_ / "roots";  // root's, 0755: the owner may read but not change it
    const auto record = [](const std::string& run_id, int minute) {
        return fmt::format(R"({{"runId": "{}", "queuedAt": "2026-03-15T09:{:02}:00Z", "status": "done"}})", run_id,
                           minute);
    };
    std::vector<std::string> kept;
    // The bound is inclusive, giving kKeptRuns + 1 records, so a prune that got through the link
    // would have one to remove. For n = 7 the folder is r-20260315-0907-1 and queuedAt is 09:07.
    for (int n = 0; n <= static_cast<int>(kKeptRuns); ++n) {
        kept.push_back(fmt::format("r-20260315-09{:02}-1", n));
        testing::put(roots / "a-1" / kept.back() / "run.json", record(kept.back(), n));
    }
    testing::put(roots / "one" / "run.json", record("r-20260315-1000-1", 0));
    // Here the automation's folder is real and the owner's, and only the run inside it is a link;
    // for a-1 the whole folder of runs is one.
    fs::create_directories(folders_.runs_dir / "a-2");
    for (const fs::path& mine : {folders_.runs_dir, folders_.runs_dir / "a-2"}) {
        ASSERT_EQ(::chown(mine.c_str(), kOwner, kOwner), 0);
    }
    fs::create_directory_symlink(roots / "a-1", folders_.runs_dir / "a-1");
    fs::create_directory_symlink(roots / "one", folders_.runs_dir / "a-2" / "r-20260315-1000-1");
    // lchown changes the link itself. chown would follow it and give root's folder to the owner,
    // who could then change it by right.
    ASSERT_EQ(::lchown((folders_.runs_dir / "a-1").c_str(), kOwner, kOwner), 0);

    prune_old_runs(folders_.runs_dir, "a-1", {});
    // The record behind the link says "done", so finishing it as "failed" would show up as changed
    // text.
    finish_run_record(folders_, RunRef{"a-2", "r-20260315-1000-1", ""}, "failed", 1, {}, "x", kNow, hooks_);

    // The store folder itself a link to root's: nothing is made there.
    const fs::path other_home = dir_ / "other";
    fs::create_directories(other_home / "telvoro");
    for (const fs::path& mine : {other_home, other_home / "telvoro"}) {
        ASSERT_EQ(::chown(mine.c_str(), kOwner, kOwner), 0);
    }
    // Through this link the path passed below leads to roots/automations, which is why that
    // folder's absence is checked.
    fs::create_directory_symlink(roots, other_home / "telvoro" / "automation");
    std::mutex store_lock;
    EXPECT_FALSE(create_automation(other_home / "telvoro" / "automation" / "automations", store_lock,
                                   Json{{"name", "n"}}, "u", kNow));
    EXPECT_FALSE(fs::exists(roots / "automations"));

    for (const std::string& run_id : kept) EXPECT_TRUE(fs::exists(roots / "a-1" / run_id / "run.json")) << run_id;
    EXPECT_EQ(testing::slurp(roots / "one" / "run.json"), record("r-20260315-1000-1", 0));
    // Equal text is not enough: a file rewritten alike or merely handed to the owner would show
    // here.
    EXPECT_EQ(owner_of(roots / "one" / "run.json"), 0u);
}

// Through the API, over a home whose store folder is the given owner's.
class ApiInAHome : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        ASSERT_EQ(::chmod(api_.root.path().c_str(), 0755), 0);
    }
    // Only these three folders change hands; whatever lies deeper keeps its owner. Folders that
    // already exist are kept, so it can be called again after the home is removed.
    void hand_over(uid_t owner) {
        fs::create_directories(automation_);
        for (const fs::path& mine : {home_, home_ / "telvoro", automation_}) {
            ASSERT_EQ(::chown(mine.c_str(), owner, owner), 0);
        }
    }

    testing::ApiFixture api_;
    // The tests count on the API fixture's context keeping its store below this home: the delete
    // test swaps folders here and then asks through the API.
    fs::path home_ = api_.root / "home";
    fs::path automation_ = home_ / "telvoro" / "automation";
};

TEST_F(ApiInAHome, AnUpdatedDefinitionIsTheHomeOwners) {
    for (const uid_t owner : {kOwner, uid_t{0}}) {
        SCOPED_TRACE(owner);
        hand_over(owner);
        const std::string id = api_.create(Json{{"name", "n"}});
        const fs::path file = automation_file_path(api_.context->automations_dir, id);
        const JsonAnswer updated =
            api_.json("PUT", "/agent/automations/" + id, Json{{"name", "renamed"}, {"rev", 1}});
        ASSERT_EQ(updated.status, 200) << updated.body.dump();
        EXPECT_EQ(owner_of(file), owner);
        // Shows that the update reached the file; otherwise the owner check could pass on the
        // definition as first created.
        EXPECT_EQ(read_automation_json(file).value()["name"], "renamed");
        fs::remove_all(home_);
    }
}

// The owner turns the store's folders into links to root's folders holding
// an automation of that id and its runs: a delete with its runs removes
// nothing there.
TEST_F(ApiInAHome, ADeleteThroughTheOwnersLinkLeavesRootsFilesAlone) {
    hand_over(kOwner);
    const fs::path roots = api_.root / "roots";  // root's, 0755: the owner may read but not change it
    // The id is fixed, not made through the API, because root's folders must hold an automation
    // under the very id the delete names.
    const std::string id = "a-0a0b0c";
    const fs::path definition = roots / "automations" / id / "automation.json";
    const fs::path run = roots / "runs" / id / "r-20260315-0900-1" / "run.json";
    testing::put(definition, R"({"id": "a-0a0b0c", "name": "root's", "rev": 1})");
    testing::put(run, R"({"runId": "r-20260315-0900-1", "status": "done"})");
    for (const char* folder : {"automations", "runs"}) {
        // A link can't be made where a folder already stands; remove_all accepts a path that isn't
        // there.
        fs::remove_all(automation_ / folder);
        fs::create_directory_symlink(roots / folder, automation_ / folder);
        ASSERT_EQ(::lchown((automation_ / folder).c_str(), kOwner, kOwner), 0);
    }

    (void)api_.json("DELETE", "/agent/automations/" + id, nullptr, CallerAccess::Owner, {{"purge", "1"}});

    // The answer's status is deliberately ignored: whatever the delete reports, both of root's
    // files must remain.
    EXPECT_TRUE(fs::exists(definition));
    EXPECT_TRUE(fs::exists(run));
}

}  // namespace telvoro::store_owner_test
