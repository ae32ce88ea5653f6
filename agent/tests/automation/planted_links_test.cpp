// A root agent over a user's home: the user turns one level of the
// automation store, the framework or Node's folder into a link to a folder of
// root's. Every flow still answers (creating, editing, a message, the
// framework's install, a delete with its runs, the framework's uninstall
// with purge), and root's folder is as it was: its entries, their owners,
// modes and contents.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/process_context.h"
#include "automation/framework/framework.h"
#include "automation/framework_fixture.h"
#include "automation/runs/run_launch.h"
#include "automation/runs/run_record.h"
#include "automation/runs/run_recovery.h"
#include "host/admission/device_gate.h"

namespace telvoro::planted_links_test {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 65533;  // no entry in the user database

struct Entry {
    uid_t uid;
    mode_t mode;
    std::string text;
    bool operator==(const Entry&) const = default;
};

// Every entry below `top`, itself too.
std::map<std::string, Entry> snapshot(const fs::path& top) {
    std::map<std::string, Entry> seen;
    const auto note = [&](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return;
        seen[path.string()] = {info.st_uid, info.st_mode, S_ISREG(info.st_mode) ? testing::slurp(path) : ""};
    };
    note(top);
    for (const auto& entry : fs::recursive_directory_iterator(top)) note(entry.path());
    return seen;
}

class PlantedLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        ASSERT_EQ(::chmod(api_.root.path().c_str(), 0755), 0);
        testing::fake_node_toolchain(bin_);
        for (const char* tool : {"node", "npm", "npx"}) ASSERT_EQ(::chmod((bin_ / tool).c_str(), 0755), 0);
        ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
        GateSetup gate;
        gate.checker = [](std::string_view) -> Result<GateAnswer> { return fail("no gate here"); };
        ProcessContextOptions options;
        options.home = home_;
        options.state_dir = api_.root / "state";
        options.search_dirs = ToolSearchDirs{{bin_}, {}};
        api_.context = new_process_context(options, std::make_shared<DeviceGate>(std::move(gate))).automation;
    }

    // A fresh home of the user's with one automation in its store.
    std::string make_home() {
        fs::remove_all(home_);
        fs::create_directories(home_ / "telvoro");
        for (const fs::path& mine : {home_, home_ / "telvoro"}) EXPECT_EQ(::chown(mine.c_str(), kOwner, kOwner), 0);
        return api_.create(Json{{"name", "n"}, {"prompt", "p"}});
    }

    // Root's folder, 0755: the owner may look but change nothing there.
    void make_roots() {
        fs::remove_all(roots_);
        for (const char* name :
             {"automation.json", "package.json", "framework/kept", "automations/kept", "runs/kept"}) {
            testing::put(roots_ / name, "root's");
        }
        ASSERT_EQ(::chmod(roots_.c_str(), 0755), 0);
    }

    void plant(const fs::path& level) {
        fs::remove_all(level);
        if (!fs::exists(level.parent_path())) {
            fs::create_directories(level.parent_path());
            ASSERT_EQ(::chown(level.parent_path().c_str(), kOwner, kOwner), 0);
        }
        fs::create_directory_symlink(roots_, level);
        ASSERT_EQ(::lchown(level.c_str(), kOwner, kOwner), 0);
    }

    // Each flow, answered whatever it answers.
    void use_every_flow(const std::string& id) {
        const std::string base = "/agent/automations/" + id;
        EXPECT_NE(api_.json("POST", "/agent/automations", Json{{"name", "m"}, {"prompt", "p"}}).status, 0);
        EXPECT_NE(api_.json("PUT", base, Json{{"name", "r"}, {"prompt", "p"}, {"rev", 1}}).status, 0);
        EXPECT_NE(api_.json("POST", base + "/messages", Json{{"category", "process"}, {"text", "t"}}).status, 0);
        framework_job(FrameworkJobKind::Install);
        EXPECT_NE(api_.json("DELETE", base, nullptr, CallerAccess::Owner, {{"purge", "1"}}).status, 0);
        framework_job(FrameworkJobKind::UninstallPurge);
    }

    void framework_job(FrameworkJobKind kind) {
        auto job = std::make_shared<FrameworkJob>("j-0000abcd");
        run_framework_job(FrameworkJobRequest{api_.context, job, kind, false, ToolSearchDirs{{bin_}, {}}, {}},
                          FrameworkLimits{std::chrono::seconds(10), std::chrono::seconds(5)});
        EXPECT_TRUE(job->finished);
    }

    testing::ApiFixture api_;
    fs::path home_ = api_.root / "home";
    fs::path bin_ = api_.root / "bin";
    fs::path roots_ = api_.root / "roots";
};

TEST_F(PlantedLinks, ALinkAtAnyLevelLeavesRootsFolderAsItWas) {
    const fs::path store = home_ / "telvoro" / "automation";
    struct Case {
        const char* name;
        std::function<fs::path(const std::string& id)> level;
    };
    const Case cases[] = {
        {"the store", [&](const std::string&) { return store; }},
        {"the definitions", [&](const std::string&) { return store / "automations"; }},
        {"one automation", [&](const std::string& id) { return store / "automations" / id; }},
        {"its messages", [&](const std::string& id) { return store / "automations" / id / "messages"; }},
        {"the runs", [&](const std::string&) { return store / "runs"; }},
        {"its runs", [&](const std::string& id) { return store / "runs" / id; }},
        {"the framework", [&](const std::string&) { return store / "framework"; }},
        {"Node's folder", [&](const std::string&) { return home_ / "telvoro" / "node"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = make_home();
        make_roots();
        const auto before = snapshot(roots_);
        plant(c.level(id));

        use_every_flow(id);

        EXPECT_EQ(snapshot(roots_), before);
    }
}

// Runs in a folder of root's the owner may pass through but not list, and a
// program in one the owner may not enter, linked in by the user: the lists
// show no run and no training, and the restart picks nothing up.
TEST_F(PlantedLinks, WhatALinkShowsIsWhatTheOwnerMaySee) {
    const std::string id = make_home();
    const fs::path store = home_ / "telvoro" / "automation";
    const fs::path unlisted = api_.root / "unlisted";
    const fs::path closed = api_.root / "closed";
    const std::string run = "r-20260301-1000-1";
    const fs::path record = run_record_path(unlisted, id, run);
    testing::put(record, Json{{"runId", run}, {"automationId", id}, {"status", "queued"},
                              {"queuedAt", "2026-03-01T10:00:00Z"}, {"kind", "execute"}, {"cli", "claude"}}
                             .dump());
    for (fs::path level = record.parent_path(); level != api_.root.path(); level = level.parent_path()) {
        ASSERT_EQ(::chmod(level.c_str(), 0711), 0);
    }
    testing::put(closed / "output" / "execution.js", "// root's");
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    for (const auto& [level, target] : {std::pair{store / "runs" / id, unlisted / id},
                                        std::pair{store / "automations" / id / "output", closed / "output"}}) {
        if (!fs::exists(level.parent_path())) {
            fs::create_directories(level.parent_path());
            ASSERT_EQ(::chown(level.parent_path().c_str(), kOwner, kOwner), 0);
        }
        fs::create_directory_symlink(target, level);
        ASSERT_EQ(::lchown(level.c_str(), kOwner, kOwner), 0);
    }

    const JsonAnswer runs = api_.json("GET", "/agent/automations/" + id + "/runs");
    EXPECT_EQ(runs.status, 200);
    EXPECT_EQ(runs.body["runs"], Json::array()) << runs.body;
    const JsonAnswer list = api_.json("GET", "/agent/automations");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body["automations"].size(), 1u) << list.body;
    EXPECT_EQ(list.body["automations"][0]["lastRun"], nullptr) << list.body;
    EXPECT_EQ(list.body["automations"][0]["execution"]["trained"], false) << list.body;
    recover_automation_runs(api_.context);
    EXPECT_FALSE(run_entry_queued(api_.context->queue, id, run));
}

}  // namespace telvoro::planted_links_test
