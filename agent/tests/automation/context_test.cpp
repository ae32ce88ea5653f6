/*
 * Checks where the process context puts an automation's folders, when it has transports, how it
 * picks tools and reads secrets, and how the run queue and the move of earlier state behave. Tests
 * that need a context fill ProcessContextOptions, hand them with a refusing gate to
 * new_process_context and inspect the automation part of the result. The queue is driven through
 * free functions, on a bare RunQueue or on the one inside the context. The move tests plant files
 * with EarlierState, call move_earlier_automation_state and then compare both folders. Paths,
 * modes and links are checked on the real file system.
 */
#include "automation/context.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/process_context.h"
#include "automation/model/secrets.h"
#include "automation/model/store.h"
#include "base/json.h"
#include "fakes/temp_dir.h"
#include "host/admission/device_gate.h"

namespace telvoro {
namespace context_test {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::put;
using testing::slurp;

// The checker answers whatever it is asked with an error, so no test here can obtain a GateAnswer
// from it. A new gate is made per call, so two contexts do not share one.
std::shared_ptr<DeviceGate> refusing_gate() {
    GateSetup setup;
    setup.checker = [](std::string_view) -> Result<GateAnswer> { return fail("no checker in this test"); };
    return std::make_shared<DeviceGate>(std::move(setup));
}

// Arguments are taken by value and moved in. The session id may be left out, as the plain queue
// tests do; the test that fails a queued run passes one.
RunQueueEntry entry_of(std::string automation_id, std::string run_id, std::string session_id = "") {
    RunQueueEntry entry;
    entry.automation_id = std::move(automation_id);
    entry.run_id = std::move(run_id);
    entry.session_id = std::move(session_id);
    return entry;
}

// Sets the base folder and the kind and leaves the other fields at their defaults, so a test that
// needs a state folder passes it through the options instead.
InstallLayout layout_of(fs::path base, LayoutKind kind) {
    InstallLayout layout;
    layout.base_dir = std::move(base);
    layout.kind = kind;
    return layout;
}

// Keeps one "id|title|kind" string per push, in call order, so a test can count them. There is no
// lock around the vector: read it when no other thread can still push.
class RecordingNotifier final : public PushNotifier {
public:
    void push(const std::string& id, const std::string& title, const std::string& kind) override {
        pushes.push_back(id + "|" + title + "|" + kind);
    }
    std::vector<std::string> pushes;
};

TEST(AutomationContext, FoldersFromTheHomeAndNothingCreated) {
    TempDir root("context");
    // The home is a path that is deliberately not created, so the last check on it can show that
    // building a context makes no folders. The sessions variable is cleared next, so that a value
    // inherited from the environment cannot decide the sessions folder expected below.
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
    // The two lists of ToolSearchDirs come out as one, the first list ahead of the second: {"/a"}
    // and {"/b"} give /a, /b.
    EXPECT_EQ(snapshot_cli_search_dirs(*context->host).dirs, (std::vector<fs::path>{"/a", "/b"}));
    // The options carry no install layout, so there is neither an HTTP nor an account transport;
    // the next test sets a layout and gets both.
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
    // A state_dir in the options replaces the one derived from the home: /var/state, not
    // /home/svc/.telvoro/automation-state.
    EXPECT_EQ(context->state_dir, fs::path("/var/state"));
    // With a telbon layout the v1 folder hangs off the layout's base, /opt/telbon, and no longer
    // off the home.
    EXPECT_EQ(context->v1_dir, fs::path("/opt/telbon/apps/conf/vezivozarodudodid"));
    EXPECT_TRUE(context->http_transport());
    EXPECT_TRUE(context->account_transport);

    // The answer is empty here, not a path relative to the working folder.
    EXPECT_EQ(v1_root_dir(layout_of("", LayoutKind::windows)), std::nullopt);
}

TEST(RunQueue, EnqueueRemoveAndActiveRun) {
    RunQueue queue;
    // The last argument says whether the run has already started. The queue becomes r-1 (a,
    // waiting), r-2 (b, started), r-3 (a, started), and the checks below rely on that order.
    auto cancel = enqueue_run(queue, entry_of("a", "r-1"), false);
    enqueue_run(queue, entry_of("b", "r-2"), true);
    enqueue_run(queue, entry_of("a", "r-3"), true);
    ASSERT_TRUE(cancel);
    // The handle returned for a queued run is its cancel flag, which starts out false. It is
    // checked for null first because it is dereferenced here.
    EXPECT_FALSE(cancel->load());
    EXPECT_EQ(active_run_of(queue, "a"), "r-1");  // queued, not started, still counts
    // Counted over all automations: r-2 and r-3 have started, r-1 has not.
    EXPECT_EQ(started_run_count(queue), 2U);

    // Removing a run id that is not queued changes nothing, so a caller need not check first.
    remove_queued_run(queue, "r-9");
    EXPECT_EQ(queue.entries.size(), 3U);
    remove_queued_run(queue, "r-1");
    // With r-1 gone, the next entry of the same automation takes its place as the active run, and
    // the remaining entries keep their order, r-2 before r-3.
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

    // create_automation wants a mutex from its caller. Nothing else touches this folder during the
    // test, so a local one will do.
    std::mutex unused;
    auto created = create_automation(context->automations_dir, unused,
                                     parse_json(R"({"name": "n", "notifications": {"push": true}})").value(), "u", 0);
    ASSERT_TRUE(created);
    const std::string id = (*created)["id"];
    const std::int64_t now = 1773565650;
    auto run_id = new_run_id(context->runs_dir, id, now);
    ASSERT_TRUE(run_id);
    // The record is on disk as queued before the call, so the "failed" status and the error text
    // read back later must come from fail_queued_run.
    testing::put(run_record_path(context->runs_dir, id, *run_id), R"({"status": "queued"})");
    const RunQueueEntry entry = entry_of(id, *run_id, "s-1");
    enqueue_run(context->queue, entry, false);

    // One call has three effects, checked in turn: the run leaves the queue, so its automation has
    // no active run; the record gets its final status and the reason; and the notifier receives
    // one push, which the definition asks for with notifications.push.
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
        // The owner's execute bit is set so that the two files can pass as programs and not just
        // as files with the right name.
        fs::permissions(root / name, fs::perms::owner_all);
    }
    ProcessContextOptions options;
    options.home = root / "home";
    options.search_dirs = ToolSearchDirs{{root.path()}, {}};
    auto context = new_process_context(options, refusing_gate()).automation;

    EXPECT_EQ(tool_choices(*context).default_cli, "gemini");  // found first in claude, gemini, codex order
    // Being ready outranks being found: gemini comes before codex in the search order, yet codex
    // wins once the cache marks it ready. A fresh call to tool_choices is needed to see the
    // change.
    context->held->readiness.cache[AiCli::Codex].ready = true;
    const ToolChoices choices = tool_choices(*context);
    EXPECT_EQ(choices.default_cli, "codex");
    EXPECT_EQ(choices.executables("gemini"), (std::vector<std::string>{(root / "gemini").native()}));
    // There is no claude file in the search folder, and that gives an empty list, not an error.
    EXPECT_TRUE(choices.executables("claude").empty());
}

TEST(AutomationContext, SecretsEnvironment) {
    TempDir root("context-secrets");
    ProcessContextOptions options;
    options.home = root.path();
    auto context = new_process_context(options, refusing_gate()).automation;
    // No secrets file has been written yet; that counts as having no secrets.
    EXPECT_TRUE(secrets_environment(*context, "a").empty());
    // Written after the context was built and still seen by it, so secrets are read when they are
    // asked for. They are given as B_KEY, A_KEY and come out in name order.
    ASSERT_TRUE(write_automation_secrets(context->state_dir, SecretsMap{{"a", {{"B_KEY", "2"}, {"A_KEY", "1"}}}}));
    EXPECT_EQ(secrets_environment(*context, "a"), (EnvList{{"A_KEY", "1"}, {"B_KEY", "2"}}));
    EXPECT_TRUE(secrets_environment(*context, "b").empty());
}

// Uses lstat, so for a link it reports the link's own mode and not its target's. The mask drops
// the file type and keeps the permission bits. The struct starts zeroed, so a failed lstat gives
// 0, which matches no mode expected in this document.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// What an earlier version left in the home, and a state folder that already
// holds its own sync state.
struct EarlierState {
    fs::path home, older, state;
    // Plants one file for each case of the move. The folder older is derived from the home and has
    // to stay the path that move_earlier_automation_state looks in.
    EarlierState(const fs::path& home_at, const fs::path& state_at)
        : home(home_at), older(home_at / ".telvoro/automation-state"), state(state_at) {
        put(older / "automation-secrets.json", R"({"a":{"TOKEN":"kept"}})");
        ::chmod((older / "automation-secrets.json").c_str(), 0600);
        // Broken JSON with the loose mode 0644: the move has to carry the bytes over unparsed and
        // tighten the mode to 0600.
        put(older / "automation-secrets.json.unreadable-1700000000", "{broken");
        ::chmod((older / "automation-secrets.json.unreadable-1700000000").c_str(), 0644);
        put(older / "automation-scheduler.json", R"({"slots":{}})");
        // The two copies differ in their cursor, 1 in the older folder and 7 in the state folder,
        // so a test can tell which one survived.
        put(older / "automation-backend.json", R"({"cursor":1})");
        put(state / "automation-backend.json", R"({"cursor":7})");
        // Not automation state: left alone.
        put(older / "host.json", R"({"shell":true})");
        // The target is not created, so the link dangles. A plain exists() follows links and would
        // call it absent, which is why the tests look at it through symlink_status or is_symlink.
        fs::create_symlink(home / "elsewhere.json", older / "automation.json");
    }
};

TEST(EarlierAutomationState, IsMovedIntoTheStateFolderOnceAndNothingIsLost) {
    TempDir root("context-move");
    EarlierState earlier(root / "home", root / "state");
    move_earlier_automation_state(earlier.home, earlier.state);

    EXPECT_EQ(read_automation_secrets(earlier.state), (SecretsMap{{"a", {{"TOKEN", "kept"}}}}));
    EXPECT_EQ(mode_of(earlier.state / "automation-secrets.json"), 0600u);
    EXPECT_EQ(slurp(earlier.state / "automation-secrets.json.unreadable-1700000000"), "{broken");
    // It holds secrets too: no longer readable by others.
    EXPECT_EQ(mode_of(earlier.state / "automation-secrets.json.unreadable-1700000000"), 0600u);
    EXPECT_EQ(slurp(earlier.state / "automation-scheduler.json"), R"({"slots":{}})");
    // The state folder's own copy wins; the older one is gone.
    EXPECT_EQ(slurp(earlier.state / "automation-backend.json"), R"({"cursor":7})");
    for (const char* name : {"automation-secrets.json", "automation-secrets.json.unreadable-1700000000",
                             "automation-scheduler.json", "automation-backend.json"}) {
        // symlink_status looks at the name itself, so a dangling link left behind under it would
        // be noticed too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(earlier.older / name))) << name;
    }
    // A link is no state file, and other files are not the automation's.
    EXPECT_FALSE(fs::exists(fs::symlink_status(earlier.state / "automation.json")));
    EXPECT_FALSE(fs::exists(earlier.state / "host.json"));
    EXPECT_TRUE(fs::is_symlink(earlier.older / "automation.json"));
    EXPECT_EQ(slurp(earlier.older / "host.json"), R"({"shell":true})");

    // Again at the next start: nothing changes; once the folder is empty it goes.
    move_earlier_automation_state(earlier.home, earlier.state);
    EXPECT_EQ(read_automation_secrets(earlier.state), (SecretsMap{{"a", {{"TOKEN", "kept"}}}}));
    // These two entries are what kept the older folder in place. With them gone the next call
    // finds it empty and removes it, but leaves its parent .telvoro alone.
    fs::remove(earlier.older / "host.json");
    fs::remove(earlier.older / "automation.json");
    move_earlier_automation_state(earlier.home, earlier.state);
    EXPECT_FALSE(fs::exists(earlier.older));
    EXPECT_TRUE(fs::is_directory(earlier.home / ".telvoro"));
}

TEST(EarlierAutomationState, IsCopiedWhenTheStateFolderIsOnAnotherFileSystem) {
    // /dev/shm is a file system of its own where there is one; elsewhere the
    // move is a rename, and the outcome is the same.
    std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/context-move-XXXXXX"
                                                         : ::testing::TempDir() + "context-move-XXXXXX";
    // mkdtemp fills in the six X in place, so home must be taken from pattern after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path home = pattern;
    TempDir root("context-move-state");
    EarlierState earlier(home, root / "state");
    move_earlier_automation_state(earlier.home, earlier.state);
    EXPECT_EQ(read_automation_secrets(earlier.state), (SecretsMap{{"a", {{"TOKEN", "kept"}}}}));
    // A rename keeps the file's mode by itself, while a copy makes a new file, so the mode is
    // checked on this path as well.
    EXPECT_EQ(mode_of(earlier.state / "automation-secrets.json"), 0600u);
    EXPECT_EQ(slurp(earlier.state / "automation-scheduler.json"), R"({"slots":{}})");
    EXPECT_FALSE(fs::exists(earlier.older / "automation-secrets.json"));
    std::error_code ignored;
    // This home does not belong to a TempDir, so it is removed by hand. The error code keeps a
    // failed removal from throwing.
    fs::remove_all(home, ignored);
}

TEST(EarlierAutomationState, IsNotLookedForThroughALinkNorMovedOntoItself) {
    TempDir root("context-move-link");
    // The older folder is a link planted in the served home: not followed.
    EarlierState elsewhere(root / "elsewhere", root / "elsewhere-state");
    fs::create_directories(root / "home/.telvoro");
    fs::create_directory_symlink(elsewhere.older, root / "home/.telvoro/automation-state");
    move_earlier_automation_state(root / "home", root / "state");
    EXPECT_FALSE(fs::exists(root / "state/automation-secrets.json"));
    // The files behind the link must still be where they were; the second half of the test also
    // needs them.
    EXPECT_TRUE(fs::exists(elsewhere.older / "automation-secrets.json"));

    // A state folder given as the older folder itself keeps its files.
    move_earlier_automation_state(elsewhere.home, elsewhere.older);
    // When source and target are one folder, "the state folder's copy wins and the older one goes"
    // would delete the sole copy, so the files must be left untouched.
    EXPECT_EQ(read_automation_secrets(elsewhere.older), (SecretsMap{{"a", {{"TOKEN", "kept"}}}}));
    EXPECT_EQ(slurp(elsewhere.older / "automation-backend.json"), R"({"cursor":1})");
}

TEST(AutomationContext, SecretFilesAreTheSecretsAndTheirCopiesSetAside) {
    TempDir root("context-secret-files");
    const fs::path state = root / "state";
    // The main secrets file is listed even though it does not exist yet.
    EXPECT_EQ(automation_secret_files(state), (std::vector<fs::path>{state / "automation-secrets.json"}));
    put(state / "automation-secrets.json.unreadable-5", "x");
    put(state / "automation-scheduler.json", "{}");
    // The bare prefix with nothing after it does not count as a copy set aside, whereas the suffix
    // 5 does.
    put(state / "automation-secrets.json.unreadable-", "not set aside by us");
    EXPECT_EQ(automation_secret_files(state),
              (std::vector<fs::path>{state / "automation-secrets.json", state / "automation-secrets.json.unreadable-5"}));
}

}  // namespace context_test
}  // namespace telvoro
