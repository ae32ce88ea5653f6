// A store an older root agent left in a user's home: before it is handed
// over, changes fail and say so (a delete too, never {"ok":true}); after, its
// every entry is the owner's, a planted link's target and root's file outside
// the home are as they were, and editing, messages, consuming, deleting and
// pruning work as on a fresh install.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "automation/runs/run_record.h"
#include "base/files.h"
#include "platform/home_handover.h"

namespace telvoro::store_handover_test {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 65533;  // no entry in the user database
constexpr std::int64_t kNow = 1773565650;

// Uses lstat so that a link reports its own owner, not that of the file it points to. A path that
// cannot be looked at gives the highest uid, which matches no owner expected here.
uid_t owner_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// SetUp builds the whole store as root and then gives just the home folder itself to the user.
// That chown does not reach below it, so `telvoro` and everything in it stay root's, which is the
// state both tests start from.
class RootMadeStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Giving files to another uid needs root. A skip in SetUp also keeps the test body from
        // running.
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        // Other users must be able to pass through the temporary root. Otherwise access would
        // already fail there and say nothing about who owns the store.
        ASSERT_EQ(::chmod(api_.root.path().c_str(), 0755), 0);
        // The older agent ran with root's rights: everything it made is root's.
        fs::create_directories(automation_);
        id_ = api_.create(Json{{"name", "older"}});
        const JsonAnswer message =
            api_.json("POST", "/agent/automations/" + id_ + "/messages", Json{{"category", "process"}, {"text", "t"}});
        ASSERT_EQ(message.status, 201) << message.body.dump();
        // The loop includes its upper bound, so there is one run more than pruning keeps, and a
        // prune has exactly one to remove.
        for (int n = 0; n <= static_cast<int>(kKeptRuns); ++n) {
            const std::string run = fmt::format("r-20260315-09{:02}-1", n);
            testing::put(automation_ / "runs" / id_ / run / "run.json",
                         fmt::format(R"({{"runId": "{}", "queuedAt": "2026-03-15T09:{:02}:00Z", "status": "done"}})",
                                     run, n));
            testing::put(automation_ / "runs" / id_ / run / "result.html", "<p>");
        }
        testing::put(automation_ / "framework" / "package.json", "{}");
        testing::put(outside_ / "secret", "root's");
        // Closes the outside folder to everyone but root, so the planted link leads to a file its
        // planter could not reach.
        ASSERT_EQ(::chmod(outside_.c_str(), 0700), 0);
        // The home's user plants a link in the store to root's file.
        fs::create_symlink(outside_ / "secret", automation_ / "automations" / id_ / "work" / "to-secret");
        // Then the home is the user's, its install folder still root's.
        ASSERT_EQ(::chown(home_.c_str(), kOwner, kOwner), 0);
    }

    // The folder to hand over is named relative to the opened home. Only `telvoro/automation` is
    // listed, so its parent `telvoro` must still be root's afterwards.
    platform::HandoverCounts hand_over() {
        // O_DIRECTORY makes the open fail if the path is not a folder. The descriptor is only lent
        // to the handover and closes when this function returns.
        UniqueFd fd(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(fd);
        const std::vector<std::string> folders{"telvoro/automation"};
        const platform::HandoverTo to{.uid = kOwner, .gid = kOwner, .groups = {kOwner}, .identity = {}, .owner_only = {}};
        return platform::hand_over_root_entries(fd.get(), to, folders);
    }

    JsonAnswer rename() {
        return api_.json("PUT", "/agent/automations/" + id_, Json{{"name", "renamed"}, {"rev", 1}});
    }

    // Has to be the first member, because the paths below are built from its root.
    testing::ApiFixture api_;
    fs::path home_ = api_.root / "home";
    fs::path automation_ = home_ / "telvoro" / "automation";
    fs::path outside_ = api_.root / "outside";
    std::string id_;
};

TEST_F(RootMadeStore, ChangesFailUntilItIsHandedOverAndADeleteSaysSo) {
    const JsonAnswer renamed = rename();
    EXPECT_EQ(renamed.status, 500);
    EXPECT_EQ(renamed.body, (Json{{"error", "AGENT-INTERNAL"}, {"message", "not saved: permission denied"}}));
    const JsonAnswer deleted = api_.json("DELETE", "/agent/automations/" + id_);
    EXPECT_EQ(deleted.status, 500);
    EXPECT_EQ(deleted.body, (Json{{"error", "AGENT-INTERNAL"}, {"message", "not deleted: permission denied"}}));
    // Both refusals have to be true as well as reported: the automation's file is still in place.
    EXPECT_TRUE(fs::exists(automation_file_path(api_.context->automations_dir, id_)));
}

TEST_F(RootMadeStore, AfterTheHandoverEveryFlowWorksAndNothingOutsideChanged) {
    struct stat secret_before {};
    ASSERT_EQ(::stat((outside_ / "secret").c_str(), &secret_before), 0);

    const auto counts = hand_over();

    EXPECT_TRUE(counts.problems.empty());
    // No problems and nothing kept back: each entry the handover came across was passed on.
    EXPECT_EQ(counts.kept, 0u);
    EXPECT_EQ(owner_of(home_ / "telvoro"), 0u);
    // The iterator lists a link without entering its target, and owner_of looks at the link
    // itself, so the planted link has to belong to the user while the file behind it does not.
    for (const auto& entry : fs::recursive_directory_iterator(automation_)) {
        EXPECT_EQ(owner_of(entry.path()), kOwner) << entry.path();
    }
    struct stat secret_after {};
    ASSERT_EQ(::stat((outside_ / "secret").c_str(), &secret_after), 0);
    // Owner, mode and content are checked separately, since a change made through the link could
    // alter one and leave the others.
    EXPECT_EQ(secret_after.st_uid, 0u);
    EXPECT_EQ(secret_after.st_mode, secret_before.st_mode);
    EXPECT_EQ(testing::slurp(outside_ / "secret"), "root's");

    const JsonAnswer renamed = rename();
    EXPECT_EQ(renamed.status, 200) << renamed.body.dump();
    const JsonAnswer message =
        api_.json("POST", "/agent/automations/" + id_ + "/messages", Json{{"category", "process"}, {"text", "u"}});
    EXPECT_EQ(message.status, 201) << message.body.dump();
    std::mutex store_lock;
    // The limit is five, but two messages wait: the one root stored in SetUp and the one just
    // posted. Getting both shows that old and new files can be changed alike.
    EXPECT_EQ(consume_messages(api_.context->automations_dir, store_lock, id_, "process", 5, "r-1", kNow).size(), 2u);

    prune_old_runs(api_.context->runs_dir, id_, {});
    std::size_t runs = 0;
    // is_directory() adds 1 for a folder and 0 for anything else, so stray files don't count as
    // runs.
    for (const auto& entry : fs::directory_iterator(api_.context->runs_dir / id_)) runs += entry.is_directory();
    EXPECT_EQ(runs, kKeptRuns);

    // With `purge` the runs folder has to go along with the automation, and both are checked
    // below.
    const JsonAnswer deleted =
        api_.json("DELETE", "/agent/automations/" + id_, nullptr, CallerAccess::Owner, {{"purge", "1"}});
    EXPECT_EQ(deleted.status, 200) << deleted.body.dump();
    EXPECT_EQ(deleted.body, (Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(api_.context->automations_dir / id_));
    EXPECT_FALSE(fs::exists(api_.context->runs_dir / id_));
    // Checked again because the deleted tree contained the link: removing it must take the link
    // and leave root's file.
    EXPECT_EQ(testing::slurp(outside_ / "secret"), "root's");
}

}  // namespace telvoro::store_handover_test
