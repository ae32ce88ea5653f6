#include "automation/context.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/process_context.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "fakes/temp_dir.h"
#include "host/device_gate.h"

namespace telvoro {
namespace context_test {

namespace fs = std::filesystem;
using testing::TempDir;

std::shared_ptr<DeviceGate> refusing_gate() {
    GateSetup setup;
    setup.checker = [](std::string_view) -> Result<GateAnswer> { return fail("no checker in this test"); };
    return std::make_shared<DeviceGate>(std::move(setup));
}

RunQueueEntry entry_of(std::string automation_id, std::string run_id, std::string session_id = "") {
    RunQueueEntry entry;
    entry.automation_id = std::move(automation_id);
    entry.run_id = std::move(run_id);
    entry.session_id = std::move(session_id);
    return entry;
}

InstallLayout layout_of(fs::path base, LayoutKind kind) {
    InstallLayout layout;
    layout.base_dir = std::move(base);
    layout.kind = kind;
    return layout;
}

class RecordingNotifier final : public PushNotifier {
public:
    void push(const std::string& id, const std::string& title, const std::string& kind) override {
        pushes.push_back(id + "|" + title + "|" + kind);
    }
    std::vector<std::string> pushes;
};

TEST(AutomationContext, FoldersFromTheHomeAndNothingCreated) {
    TempDir root("context");
    const fs::path home = root / "home";
    ::unsetenv("TELVORO_SESSIONS_DIR");
    ProcessContextOptions options;
    options.home = home;
    options.search_dirs = ToolSearchDirs{{"/a"}, {"/b"}};
    auto context = new_process_context(options, refusing_gate()).automation;

    EXPECT_EQ(context->host->home_dir, home);
    EXPECT_EQ(context->state_dir, home / ".telvoro/automation-state");
    EXPECT_EQ(context->sync_state_file, home / ".telvoro/automation-state/automation-backend.json");
    EXPECT_EQ(context->automations_dir, home / "telvoro/automation/automations");
    EXPECT_EQ(context->runs_dir, home / "telvoro/automation/runs");
    EXPECT_EQ(context->framework_dir, home / "telvoro/automation/framework");
    EXPECT_EQ(context->held->sessions_dir, home / ".telvoro/sessions");
    EXPECT_EQ(context->v1_dir, home / "telvoro/vezivozarodudodid");
    EXPECT_EQ(context->held->access_recheck, std::chrono::seconds(30));
    EXPECT_EQ(snapshot_cli_search_dirs(*context->host).dirs, (std::vector<fs::path>{"/a", "/b"}));
    EXPECT_FALSE(context->http_transport());
    EXPECT_FALSE(context->account_transport);
    EXPECT_FALSE(fs::exists(home));

    // Holders inside the process on request; a program path that cannot be
    // made canonical gives the bare name.
    options.holder_executable = std::optional<fs::path>();
    EXPECT_EQ(new_process_context(options, refusing_gate()).sessions->holder_executable, std::nullopt);
    EXPECT_EQ(default_holder_executable("/nonexistent/telvoro"), fs::path("telvoro-agent"));
    EXPECT_EQ(default_holder_executable(std::nullopt), fs::path("telvoro-agent"));
}

TEST(AutomationContext, InstallLayoutBringsTransportsAndTheInstallsV1Folder) {
    ProcessContextOptions options;
    options.home = "/home/svc";
    options.state_dir = "/var/state";
    options.layout = layout_of("/opt/telbon", LayoutKind::telbon);
    auto context = new_process_context(options, refusing_gate()).automation;
    EXPECT_EQ(context->state_dir, fs::path("/var/state"));
    EXPECT_EQ(context->v1_dir, fs::path("/opt/telbon/apps/conf/vezivozarodudodid"));
    EXPECT_TRUE(context->http_transport());
    EXPECT_TRUE(context->account_transport);

    EXPECT_EQ(v1_root_dir(layout_of("", LayoutKind::windows)), std::nullopt);
}

TEST(RunQueue, EnqueueRemoveAndActiveRun) {
    RunQueue queue;
    auto cancel = enqueue_run(queue, entry_of("a", "r-1"), false);
    enqueue_run(queue, entry_of("b", "r-2"), true);
    enqueue_run(queue, entry_of("a", "r-3"), true);
    ASSERT_TRUE(cancel);
    EXPECT_FALSE(cancel->load());
    EXPECT_EQ(active_run_of(queue, "a"), "r-1");  // queued, not started, still counts
    EXPECT_EQ(started_run_count(queue), 2U);

    remove_queued_run(queue, "r-9");
    EXPECT_EQ(queue.entries.size(), 3U);
    remove_queued_run(queue, "r-1");
    EXPECT_EQ(active_run_of(queue, "a"), "r-3");
    EXPECT_EQ(queue.entries.front().run_id, "r-2");
    EXPECT_EQ(active_run_of(queue, "c"), std::nullopt);
}

TEST(AutomationContext, FailQueuedRunClosesTheRecordAndPushes) {
    TempDir root("context-fail");
    ProcessContextOptions options;
    options.home = root.path();
    auto notifier = std::make_shared<RecordingNotifier>();
    options.push_notifier = notifier;
    auto context = new_process_context(options, refusing_gate()).automation;

    std::mutex unused;
    auto created = create_automation(context->automations_dir, unused,
                                     parse_json(R"({"name": "n", "notifications": {"push": true}})").value(), "u", 0);
    ASSERT_TRUE(created);
    const std::string id = (*created)["id"];
    const std::int64_t now = 1773565650;
    auto run_id = new_run_id(context->runs_dir, id, now);
    ASSERT_TRUE(run_id);
    testing::put(run_record_path(context->runs_dir, id, *run_id), R"({"status": "queued"})");
    const RunQueueEntry entry = entry_of(id, *run_id, "s-1");
    enqueue_run(context->queue, entry, false);

    fail_queued_run(context, entry, "the automation was deleted", now);
    EXPECT_EQ(active_run_of(context->queue, id), std::nullopt);
    const auto record = read_run_record(context->runs_dir, id, *run_id);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["status"], "failed");
    EXPECT_EQ((*record)["error"], "the automation was deleted");
    EXPECT_EQ(notifier->pushes.size(), 1U);
}

TEST(AutomationContext, ToolChoicesFollowTheReadinessCacheAndTheSearchFolders) {
    TempDir root("context-tools");
    for (const char* name : {"gemini", "codex"}) {
        testing::put(root / name, "#!/bin/sh\n");
        fs::permissions(root / name, fs::perms::owner_all);
    }
    ProcessContextOptions options;
    options.home = root / "home";
    options.search_dirs = ToolSearchDirs{{root.path()}, {}};
    auto context = new_process_context(options, refusing_gate()).automation;

    EXPECT_EQ(tool_choices(*context).default_cli, "gemini");  // found first in claude, gemini, codex order
    context->held->readiness.cache[AiCli::Codex].ready = true;
    const ToolChoices choices = tool_choices(*context);
    EXPECT_EQ(choices.default_cli, "codex");
    EXPECT_EQ(choices.executables("gemini"), (std::vector<std::string>{(root / "gemini").native()}));
    EXPECT_TRUE(choices.executables("claude").empty());
}

TEST(AutomationContext, SecretsEnvironment) {
    TempDir root("context-secrets");
    ProcessContextOptions options;
    options.home = root.path();
    auto context = new_process_context(options, refusing_gate()).automation;
    EXPECT_TRUE(secrets_environment(*context, "a").empty());
    ASSERT_TRUE(write_automation_secrets(context->state_dir, SecretsMap{{"a", {{"B_KEY", "2"}, {"A_KEY", "1"}}}}));
    EXPECT_EQ(secrets_environment(*context, "a"), (EnvList{{"A_KEY", "1"}, {"B_KEY", "2"}}));
    EXPECT_TRUE(secrets_environment(*context, "b").empty());
}

}  // namespace context_test
}  // namespace telvoro
