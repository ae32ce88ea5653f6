// Runs from start to end: real held sessions (holders inside this process)
// running a stand-in AI tool in real pseudo-terminals, driven through
// start_automation_run, cancel_automation_run and recover_automation_runs.
// A second context over the same folders stands for the restarted agent.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sessions/agent_sessions.h"
#include "app/process_context.h"
#include "automation/context.h"
#include "automation/runs/run_launch.h"
#include "automation/runs/run_recovery.h"
#include "automation/runs/run_start.h"
#include "automation/runs/run_watcher.h"
#include "base/files.h"
#include "base/json.h"
#include "core/log.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;
using testing::wait_until;

const fs::path kFakeTool = fs::path(TELVORO_TEST_FAKE_PROGRAMS_DIR) / "fake_run_tool";

// Gives each test its own home folder, clock and agent context. Tests write a definition with
// add_automation, start it, and then follow the run through its record on disk, because the work
// itself goes on in other threads.
class RunLifecycle : public ::testing::Test {
protected:
    RunLifecycle() {
        fs::create_directories(dir_ / "bin");
        // Both tool names lead to the same program, so the normal search by name finds it.
        for (const char* name : {"claude", "codex"}) fs::create_symlink(kFakeTool, dir_ / "bin" / name);
        context_ = make_context();
        // This file marks the framework as installed; without it a start is refused with
        // AUTOMATION-NOT-INSTALLED.
        testing::put(context_->framework_dir / "version.json", "{}");
    }

    ~RunLifecycle() override {
        // Nothing left running once the test is over.
        for (const auto& context : {context_, second_}) {
            // A context can be empty: second_ is set only by the restart test, and context_ is
            // empty for a moment there.
            if (!context) continue;
            for (const auto& session : list_registered_sessions(context->held->registry)) end_held_session(*session);
        }
    }

    // Needs dir_ and clock_ to be set up already. Contexts made by one test share the same folders
    // and the same clock, which is what lets a second one stand for the restarted agent.
    std::shared_ptr<AutomationContext> make_context() {
        ProcessContextOptions options;
        options.home = dir_.path();
        options.sessions_dir = dir_ / "sessions";
        options.search_dirs = ToolSearchDirs{.dirs = {dir_ / "bin"}, .extra = {}};
        options.holder_executable = std::optional<fs::path>();  // holders on threads of this process
        auto context = new_process_context(std::move(options), nullptr).automation;
        // Deadlines then follow the fake clock and move only when a test advances it.
        context->host->clock = clock_;
        return context;
    }

    void add_automation(const std::string& id, const std::string& prompt, Json extra = Json::object()) {
        Json definition = {{"id", id}, {"name", "Job " + id}, {"prompt", prompt}, {"createdBy", "creator"}};
        // Keys in extra replace the defaults of the same name and add the others. Calling this
        // again with the same id overwrites the definition.
        definition.update(extra);
        testing::put(context_->automations_dir / id / "automation.json", definition.dump());
    }

    // Without a caller the request names no person, and without a gate there is nobody to ask
    // about the author's rights.
    static RunStartRequest request(const std::string& id, std::optional<RunCaller> caller = std::nullopt,
                                   AuthorGate gate = nullptr) {
        RunStartRequest out;
        out.automation_id = id;
        out.trigger = "manual";
        out.caller = std::move(caller);
        out.author_gate = std::move(gate);
        return out;
    }

    StartedRun start(const std::string& id, std::optional<RunCaller> caller = std::nullopt) {
        auto started = start_automation_run(context_, request(id, std::move(caller)));
        // A refusal marks the test as failed with the refusal's body, but does not end it here:
        // the caller gets an empty StartedRun.
        EXPECT_TRUE(started) << (started ? "" : run_refusal_body(started.error()).dump());
        return started.value_or(StartedRun{});
    }

    Json record(const std::string& id, const std::string& run_id) const {
        // A record that is missing or cannot be read becomes an empty object, so status() gives ""
        // and polling can simply go on.
        return read_run_record(context_->runs_dir, id, run_id).value_or(Json::object());
    }
    std::string status(const std::string& id, const std::string& run_id) const {
        return record(id, run_id).value("status", "");
    }
    bool reaches(const std::string& id, const std::string& run_id, const std::string& wanted) const {
        // The ten seconds are real time and not the fake clock's, as the tool runs as a real
        // process.
        return wait_until([&] { return status(id, run_id) == wanted; }, 10s);
    }
    void release(const std::string& id, const std::string& run_id) const {
        // A tool started with [fake:wait] goes on until the file "go" appears in its run folder.
        testing::put(run_dir(context_->runs_dir, id, run_id) / "go", "");
    }

    // The order of the members matters: they are destroyed in reverse, so the contexts go before
    // the folder they work in.
    TempDir dir_{"telvoro-runs"};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(real_clock().now_unix());
    std::shared_ptr<AutomationContext> context_;
    std::shared_ptr<AutomationContext> second_;
};

TEST_F(RunLifecycle, ASucceedingClaudeRunKeepsItsTranscriptAndReadsItsResult) {
    // The definition asks for 10 turns, but the command line checked below carries 40: the low
    // value is raised.
    add_automation("ok", "Count things [fake:ok]", {{"maxTurns", 10}});
    const StartedRun run = start("ok", RunCaller{"user-1", true});
    ASSERT_TRUE(reaches("ok", run.run_id, "done"));
    const Json done = record("ok", run.run_id);
    EXPECT_EQ(done["summary"], "All went well.");
    EXPECT_EQ(done["tokens"], (Json{{"in", 16}, {"out", 7}}));
    EXPECT_EQ(done["exitCode"], 0);
    EXPECT_EQ(done["error"], nullptr);
    // The id returned by the start, the one in the record and the one on the tool's command line
    // must be the same.
    EXPECT_EQ(done["sessionId"], run.session_id);
    EXPECT_EQ(done["startedBy"], "user-1");
    EXPECT_EQ(done["cli"], "claude");
    EXPECT_EQ(done["cliVersion"], "2.1.90");
    EXPECT_TRUE(done["startedAt"].is_string() && done["endedAt"].is_string());
    // The definition has no access setting, so the record gets no access fields.
    EXPECT_FALSE(done.contains("accessMode"));

    const fs::path folder = run_dir(context_->runs_dir, "ok", run.run_id);
    const std::string transcript = slurp(folder / "transcript.jsonl");
    EXPECT_NE(transcript.find("\"type\":\"result\""), std::string::npos);
    // A terminal turns each line end into a carriage return and a line feed; the kept transcript
    // must hold plain line feeds.
    EXPECT_EQ(transcript.find('\r'), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "result.json"));
    const std::string args = slurp(folder / "args.txt");
    EXPECT_NE(args.find("--max-turns\n40\n--session-id\n" + run.session_id + "\n--add-dir\n" + folder.string()),
              std::string::npos)
        << args;
    const std::string env = slurp(folder / "env.txt");
    EXPECT_NE(env.find("TELVORO_RUN_ID=" + run.run_id + "\n"), std::string::npos);
    EXPECT_NE(env.find("HOME=" + dir_.path().string() + "\n"), std::string::npos);
    EXPECT_EQ(started_run_count(context_->queue), 0u);
}

// Each case starts its own automation in the same context and waits for it to end before the next
// one begins.
TEST_F(RunLifecycle, FailuresAndAProjectRunOnADeviceWithoutTheSandbox) {
    struct Case {
        const char* name;
        std::string prompt;
        Json extra;
        std::string status;
        Json error;
        Json exit_code;
        std::string output_file;
    };
    // The second case exits with 0 and still fails, because the tool's result reports an error.
    // Claude runs keep transcript.jsonl, while the Codex run keeps output.log. An error of nullptr
    // stands for JSON null.
    const std::vector<Case> cases = {
        {"the tool exits non-zero", "x [fake:exit=3]", Json::object(), "failed", "exit code 3", 3, "transcript.jsonl"},
        {"the tool reports an error", "x [fake:error]", Json::object(), "failed", "the site refused us", 0,
         "transcript.jsonl"},
        {"codex keeps its terminal output", "x [fake:ok]", Json{{"cli", "codex"}}, "done", nullptr, 0, "output.log"},
        {"project access runs edits-only", "x [fake:ok]", Json{{"access", "project"}}, "done", nullptr, 0,
         "transcript.jsonl"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id per case keeps the run folders apart, even when the runs get the same run id.
        const std::string id = "case-" + std::to_string(++n);
        add_automation(id, c.prompt, c.extra);
        const StartedRun run = start(id);
        ASSERT_TRUE(reaches(id, run.run_id, c.status)) << status(id, run.run_id);
        const Json got = record(id, run.run_id);
        EXPECT_EQ(got["error"], c.error);
        EXPECT_EQ(got["exitCode"], c.exit_code);
        const fs::path folder = run_dir(context_->runs_dir, id, run.run_id);
        EXPECT_TRUE(fs::exists(folder / c.output_file));
        // No caller was given, so the run is put down to the automation's creator.
        EXPECT_EQ(got["startedBy"], "creator");
        if (c.extra.contains("cli")) {
            // Codex output has no result line to read, so the summary is the terminal's text
            // itself.
            EXPECT_EQ(got["summary"], "working\nall done");
        }
        // Project access without a working sandbox still runs, limited to edits: the record says
        // why in its note, the tool gets acceptEdits, and the prompt tells it about its access.
        if (c.extra.contains("access")) {
            EXPECT_EQ(got["accessMode"], "edits-only");
            EXPECT_EQ(got["access"], "project");
            EXPECT_NE(got["accessNote"].get<std::string>().find("Claude Code 2.1.90 cannot confine commands"),
                      std::string::npos);
            const std::string args = slurp(folder / "args.txt");
            EXPECT_NE(args.find("--permission-mode\nacceptEdits\n"), std::string::npos) << args;
            EXPECT_NE(args.find("## Access (project)"), std::string::npos);
            // Temporary files go to a folder of the automation, not to the folder of this one run.
            EXPECT_NE(slurp(folder / "env.txt").find("TMPDIR=" + (context_->automations_dir / id / "tmp").string()),
                      std::string::npos);
        }
    }
}

TEST_F(RunLifecycle, ARunPastItsDeadlineIsEndedAsTimedOut) {
    // The 5 minutes asked for are raised to the floor of 15, so the advances below count against
    // 15 minutes.
    add_automation("slow", "x [fake:hang]", {{"timeoutMin", 5}});
    const StartedRun run = start("slow");
    ASSERT_TRUE(reaches("slow", run.run_id, "running"));
    clock_->advance(14min);  // below the floor of 15 minutes: still running
    // The wait has to fail: for 700 ms of real time the status must not leave "running".
    EXPECT_FALSE(wait_until([&] { return status("slow", run.run_id) != "running"; }, 700ms));
    // 14 + 2 = 16 minutes, which is past the deadline of 15.
    clock_->advance(2min);
    ASSERT_TRUE(reaches("slow", run.run_id, "timeout"));
    EXPECT_EQ(record("slow", run.run_id)["error"], "the run took longer than its timeout and was ended");
}

TEST_F(RunLifecycle, AtMostTwoRunAndCancelWorksQueuedAndRunning) {
    // All three wait for their "go" file, so the first two hold their places for as long as the
    // test needs.
    for (const char* id : {"a", "b", "c"}) add_automation(id, "x [fake:wait]");
    const StartedRun a = start("a");
    const StartedRun b = start("b");
    const StartedRun c = start("c");
    // One fixed minute: the three runs share one run id, each in its own automation.
    EXPECT_EQ(a.run_id, b.run_id);
    // Because the ids are equal, whatever looks up a run has to use the automation's id together
    // with the run id.
    EXPECT_EQ(b.run_id, c.run_id);
    ASSERT_TRUE(reaches("a", a.run_id, "running"));
    ASSERT_TRUE(reaches("b", b.run_id, "running"));
    // Two runs already hold both places, so the third has a record but no session yet.
    EXPECT_EQ(status("c", c.run_id), "queued");
    EXPECT_EQ(started_run_count(context_->queue), 2u);

    // A second start of a queued automation is refused.
    const auto again = start_automation_run(context_, request("c"));
    ASSERT_FALSE(again);
    EXPECT_EQ(run_refusal_body(again.error()),
              (Json{{"error", "AUTOMATION-RUNNING"}, {"message", "this automation is running already"}}));

    // Cancelled while queued: closed at once, nothing started.
    EXPECT_EQ(cancel_automation_run(context_, "c", c.run_id).value(), (Json{{"ok", true}}));
    EXPECT_EQ(status("c", c.run_id), "cancelled");
    // Cancelling a run that is already closed is not an error: the answer adds its final status
    // and the record stays as it is.
    EXPECT_EQ(cancel_automation_run(context_, "c", c.run_id).value(), (Json{{"ok", true}, {"status", "cancelled"}}));

    add_automation("d", "x [fake:wait]");
    // Both places are still taken by a and b, so this run waits until the cancel below frees one.
    const StartedRun d = start("d");
    EXPECT_EQ(status("d", d.run_id), "queued");

    // Cancelled while running: its session is ended; the queued run takes its place.
    EXPECT_EQ(cancel_automation_run(context_, "a", a.run_id).value(), (Json{{"ok", true}}));
    ASSERT_TRUE(reaches("a", a.run_id, "cancelled"));
    // A cancelled run is closed without an error text, unlike one that timed out.
    EXPECT_EQ(record("a", a.run_id)["error"], nullptr);
    ASSERT_TRUE(reaches("d", d.run_id, "running"));
    // The same run id in another automation kept its place in the queue.
    EXPECT_TRUE(run_entry_queued(context_->queue, "b", b.run_id));
    // The places are now held by b and d.
    EXPECT_EQ(started_run_count(context_->queue), 2u);

    release("b", b.run_id);
    release("d", d.run_id);
    ASSERT_TRUE(reaches("b", b.run_id, "done"));
    ASSERT_TRUE(reaches("d", d.run_id, "done"));
    // The count is polled because a record can turn to "done" a moment before the run's place is
    // given back.
    EXPECT_TRUE(wait_until([&] { return started_run_count(context_->queue) == 0; }));
    // No run has this id, so the cancel is refused with 404 instead of being taken for one that
    // has already ended.
    const auto unknown = cancel_automation_run(context_, "a", "r-1-1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().error.status, 404);
}

// Covers the three states a restart can find: a run whose session lives on is followed, one whose
// session is gone is closed as failed, and one that was still queued is started.
TEST_F(RunLifecycle, AfterARestartRunsAreFollowedQueuedOrClosed) {
    add_automation("live", "x [fake:wait]");
    add_automation("gone", "x [fake:ok]");
    add_automation("later", "x [fake:ok]");
    const StartedRun live = start("live");
    ASSERT_TRUE(reaches("live", live.run_id, "running"));

    // Left by the stopped agent: a run whose session is gone, one still queued.
    const std::string stamp = format_utc_time(clock_->now_unix());
    // Writes a record alone, with no session or queue entry behind it, as a stopped agent would
    // leave it. A null session is stored as JSON null.
    auto leave = [&](const std::string& id, const std::string& run_id, const std::string& state, const char* session) {
        testing::put(run_record_path(context_->runs_dir, id, run_id),
                     Json{{"runId", run_id}, {"automationId", id}, {"status", state}, {"queuedAt", stamp},
                          {"kind", "execute"}, {"cli", "claude"}, {"sessionId", session ? Json(session) : Json(nullptr)}}
                         .dump());
    };
    leave("gone", "r-20260301-1000-1", "running", "no-such-session");
    leave("later", "r-20260301-1000-1", "queued", "11111111-2222-4333-8444-555555555555");

    // The agent stops: the context's threads end and are joined, the run is
    // left running, the context goes, the holder lives on.
    context_->threads->stop_and_join();
    // Stopping the agent must not be taken for the end of the run: the record still says
    // "running".
    EXPECT_EQ(status("live", live.run_id), "running");
    std::weak_ptr<AutomationContext> first = context_;
    context_.reset();
    // This proves that no thread or callback still holds the old context, which would otherwise
    // work on the same folders beside the new one.
    EXPECT_TRUE(first.expired());
    // Both members point to the one new context; it starts with an empty queue and learns of the
    // runs from disk.
    context_ = second_ = make_context();
    // The surviving sessions must be registered before the recovery. Otherwise the live run's
    // session would not be found and the run would be closed like "gone".
    reconcile_held_sessions(*context_->held);
    recover_automation_runs(context_);

    EXPECT_EQ(status("gone", "r-20260301-1000-1"), "failed");
    EXPECT_EQ(record("gone", "r-20260301-1000-1")["error"],
              "the agent restarted and the run's session had ended - its result is unknown");
    EXPECT_TRUE(run_entry_queued(context_->queue, "live", live.run_id));
    // The recovered live run holds one of the two places, so there is still room for this one to
    // start.
    ASSERT_TRUE(reaches("later", "r-20260301-1000-1", "done"));
    EXPECT_EQ(status("live", live.run_id), "running");
    // The tool was started under the old context, but it still watches the same run folder, so the
    // "go" file reaches it.
    release("live", live.run_id);
    ASSERT_TRUE(reaches("live", live.run_id, "done"));
    // The result is read in full although the agent changed in the middle of the run.
    EXPECT_EQ(record("live", live.run_id)["summary"], "All went well.");
}

// A refused start must give the right code and message and must not create a runs folder for the
// automation.
TEST_F(RunLifecycle, RefusalsLeaveNoTrace) {
    add_automation("owner", "x [fake:ok]", {{"permissionMode", "bypassPermissions"}});
    add_automation("backend", "x [fake:ok]", {{"access", "full"}, {"storage", "backend"}});
    // A prompt of two spaces counts as no prompt.
    add_automation("empty", "  ");
    struct Case {
        const char* name;
        std::string id;
        std::optional<RunCaller> caller;
        int status;
        std::string code;
        std::string message;
    };
    // A caller without owner rights is refused for the bypassing automation. For the
    // account-stored one no caller is given, and its definition has no updatedBy, so there is no
    // author whose rights could be checked.
    const std::vector<Case> cases = {
        {"unknown automation", "nope", std::nullopt, 404, "AUTOMATION-NOT-FOUND", "no such automation on this device"},
        {"a member may not bypass", "owner", RunCaller{"member", false}, 403, "AGENT-NO-BYPASS",
         "full access, dontAsk and bypassPermissions automations are for the device owner or a company admin only"},
        {"an account-stored full access automation without an author", "backend", std::nullopt, 403,
         "AGENT-NO-BYPASS",
         "this full access / dontAsk / bypassPermissions automation was last saved by someone who is not the device "
         "owner or a company admin - an owner has to save it again"},
        {"no prompt", "empty", std::nullopt, 400, "AGENT-BAD-REQUEST", "the automation has no prompt yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = start_automation_run(context_, request(c.id, c.caller));
        ASSERT_FALSE(refused);
        EXPECT_EQ(run_refusal_body(refused.error()), (Json{{"error", c.code}, {"message", c.message}}));
        EXPECT_EQ(refused.error().error.status, c.status);
        EXPECT_FALSE(fs::exists(context_->runs_dir / c.id));
    }
    // The author is asked when there is one; an owner's save runs.
    add_automation("backend", "x [fake:ok]",
                   {{"access", "full"}, {"storage", "backend"}, {"updatedBy", "0b7c0e38-1b8e-4b43-9f8f-2f2a1c7d3e11"}});
    // This author lacks the second right, and the first alone is not enough for full access. The
    // owner gate further down grants both and lets the run start.
    auto gate = [](std::string_view) -> std::expected<AuthorRights, std::string> { return AuthorRights{true, false}; };
    const auto drive = start_automation_run(context_, request("backend", std::nullopt, gate));
    ASSERT_FALSE(drive);
    EXPECT_EQ(drive.error().error.code, "AGENT-NO-BYPASS");
    // The definition names an author but the request carries no gate: a check that cannot be made
    // counts as a refusal.
    const auto unchecked = start_automation_run(context_, request("backend"));
    ASSERT_FALSE(unchecked);
    EXPECT_NE(unchecked.error().error.message.find("could not be re-checked (the Telvoro backend is not reachable"),
              std::string::npos);
    auto owner = [](std::string_view) -> std::expected<AuthorRights, std::string> { return AuthorRights{true, true}; };
    const auto run = start_automation_run(context_, request("backend", std::nullopt, owner));
    ASSERT_TRUE(run);
    EXPECT_TRUE(reaches("backend", run->run_id, "done"));
    EXPECT_EQ(record("backend", run->run_id)["accessMode"], "full");

    // From here on the same context counts as not installed; the check is made at each start, not
    // once when the context is created.
    fs::remove(context_->framework_dir / "version.json");
    const auto uninstalled = start_automation_run(context_, request("owner"));
    ASSERT_FALSE(uninstalled);
    EXPECT_EQ(uninstalled.error().error.code, "AUTOMATION-NOT-INSTALLED");
}

// Opening a FIFO for writing blocks until someone reads from it, so a watcher that did a plain
// open would never get to follow its session.
TEST_F(RunLifecycle, AFifoAtTheOutputNameHoldsNoWatcher) {
    // The home's user may put a FIFO at the output's name once the run's
    // folder is made: the watcher still follows the session to its end.
    add_automation("piped", "x [fake:wait]", {{"cli", "codex"}});
    // This ordinary run supplies a live session; the watcher under test gets that session together
    // with a different run folder.
    const StartedRun run = start("piped");
    ASSERT_TRUE(reaches("piped", run.run_id, "running"));
    const auto sessions = list_registered_sessions(context_->held->registry);
    // The session is taken from the front of the list, so exactly one must be registered.
    ASSERT_EQ(sessions.size(), 1u);
    const fs::path planted = run_dir(context_->runs_dir, "piped", "r-planted");
    fs::create_directories(planted);
    // The FIFO is in place before the watcher starts, so the watcher meets it when it opens its
    // output.
    ASSERT_EQ(::mkfifo((planted / "output.log").c_str(), 0600), 0);

    RunWatchJob job;
    job.context = context_;
    job.entry.automation_id = "piped";
    job.entry.run_id = "r-planted";
    job.session = sessions.front();
    // The fake clock stands still here, so a deadline an hour ahead cannot be what ends the
    // watcher.
    job.deadline = clock_->now_unix() + 3600;
    // The flag is set in the watcher's thread and polled from this one, so it has to be atomic.
    std::atomic<bool> watched{false};
    std::thread watcher([&] {
        watch_run_session(job);
        watched = true;
    });
    // Ending the real run ends the session that both watchers follow.
    release("piped", run.run_id);
    ASSERT_TRUE(reaches("piped", run.run_id, "done"));
    const bool returned = wait_until([&] { return watched.load(); }, 10s);
    // A reader lets a watcher stuck in the open go, so the test ends either way.
    UniqueFd reader;
    // O_NONBLOCK lets this open return at once without a writer, and having a reader lets a
    // blocked open for writing complete.
    if (!returned) reader.reset(::open((planted / "output.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    watcher.join();
    // Checked after the join, using the value taken before the reader was opened, so the rescue
    // cannot hide a watcher that was stuck.
    EXPECT_TRUE(returned);
    // The watcher must leave the FIFO where it is and not replace it with a file of its own.
    EXPECT_TRUE(fs::is_fifo(planted / "output.log"));
}

}  // namespace
}  // namespace telvoro
