// Agent sessions started for the apps: the limit, the hooks settings of
// claude, what the holder is asked to start, and the answers.

#include "sessions/agent_sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/process_context.h"
#include "host/host_context.h"
#include "sessions/context.h"
#include "fakes/temp_dir.h"
#include "sessions/mirror.h"

namespace telvoro {
namespace agent_sessions_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;

// Runs agent session starts against a temporary folder and checks both the answer and what the
// holder was sent. Most tests use a script in the holder's place: it keeps the request in a file
// and reports an error, so a start gets as far as the holder but leaves no session running. The
// last test uses the real agent binary to follow a session from its start to its end.
const std::string kTool = std::string(TELVORO_TEST_FAKE_PROGRAMS_DIR) + "/fake_tool";

class AgentSessions : public ::testing::Test {
protected:
    AgentSessions() {
        fs::create_directories(dir_ / "bin");
        // Saves its standard input beside itself, replacing the request of an earlier start, then
        // answers with an error. Each start that reaches it therefore fails, with its request left
        // to inspect.
        testing::put(dir_ / "holder", "#!/bin/sh\ncat > \"$(dirname \"$0\")/hold_request\"; echo '{\"error\": \"no pty\"}'\n");
        fs::permissions(dir_ / "holder", fs::perms::owner_all);
        context_ = make_context(dir_ / "hooks", dir_ / "holder");
    }

    // Hooks folder and holder are parameters so that a test can swap either one; the rest stays
    // inside the temporary folder.
    ProcessContext make_context(const fs::path& hooks, const fs::path& holder) {
        ProcessContextOptions options;
        options.home = dir_.path();
        options.sessions_dir = dir_ / "sessions";
        options.hooks_dir = hooks;
        options.search_dirs = ToolSearchDirs{.dirs = {dir_ / "bin"}, .extra = {}};
        options.holder_executable = std::optional<fs::path>(holder);
        return new_process_context(std::move(options), nullptr);
    }

    JsonAnswer start(AiCli cli, std::string_view how = "started", const std::string& id = "sid-1") {
        return start_agent_session(*context_.host, *context_.sessions, id, cli, kTool, {"--x"}, dir_.path().string(), "label", "user-1", how,
                                   false);
    }

    // With exceptions off, text that is not JSON gives a discarded value, so the comparison fails
    // instead of the parse throwing.
    Json hold_request() const { return Json::parse(slurp(dir_ / "hold_request"), nullptr, false); }

    // Registers the running sessions first, then the finished ones: fill(7, 3) makes numbers 0 to
    // 6 running and 7 to 9 exited. Numbering restarts at 0 on each call, so a second call on the
    // same context would repeat the ids.
    void fill(int running, int finished) {
        for (int n = 0; n < running + finished; ++n) {
            Meta meta;
            meta.hid = fmt::format("00000000-0000-4000-8000-{:012d}", n);
            meta.session_id = meta.hid;
            auto session = new_held_session(meta, dir_ / "sessions", n < running ? SessionState::Running
                                                                                 : SessionState::Exited);
            register_held_session(context_.sessions->registry, session);
        }
    }

    // Declared before the context, so the folder is destroyed after it.
    TempDir dir_{"telvoro-agent-sessions"};
    ProcessContext context_;
};

TEST_F(AgentSessions, TheNinthRunningSessionIsRefused) {
    fill(8, 0);
    const JsonAnswer refused = start(AiCli::Codex);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, (Json{{"error", "AGENT-TOO-MANY"}, {"message", "this device already runs 8 agent sessions"}}));
    // No request file means the limit was applied before the holder was run.
    EXPECT_FALSE(fs::exists(dir_ / "hold_request"));
}

TEST_F(AgentSessions, FinishedSessionsDoNotCountAndAFailedStartSaysOnlyItsKind) {
    // Ten sessions are registered but only seven run, so this start would be the eighth and must
    // get through to the holder.
    fill(7, 3);
    const JsonAnswer failed = start(AiCli::Codex, "took over");
    EXPECT_EQ(failed.status, 500);
    // The holder's own words, "no pty", must not reach the caller.
    EXPECT_EQ(failed.body,
              (Json{{"error", "AGENT-START-FAILED"}, {"message", "codex could not be started: other error"}}));
    const Json hold = hold_request();
    EXPECT_EQ(hold["args"], Json::array({"--x"}));
    // "took over" becomes "takeover" in the request, as "started" becomes "agent" in the claude
    // test.
    EXPECT_EQ(hold["origin"], "takeover");
    EXPECT_TRUE(hold["claudeSessionId"].is_null());
    EXPECT_EQ(hold["dir"], (dir_ / "sessions").string());
    // The tool's environment: the home folder and a PATH over the search folders.
    bool home = false, path = false;
    for (const auto& pair : hold["env"]) {
        home = home || pair == Json::array({"HOME", dir_.path().string()});
        path = path || pair == Json::array({"PATH", (dir_ / "bin").string()});
    }
    EXPECT_TRUE(home && path) << hold["env"];
    // Codex takes no hooks settings, so not even their folder is made.
    EXPECT_FALSE(fs::exists(dir_ / "hooks"));
}

TEST_F(AgentSessions, ClaudeGetsItsHooksSettingsUnlessTheyCannotBeWritten) {
    (void)start(AiCli::Claude, "started", "sid-1");
    const Json hold = hold_request();
    const fs::path settings = dir_ / "hooks" / "sid-1.settings.json";
    // The settings option follows the caller's own arguments, which stay in front unchanged.
    EXPECT_EQ(hold["args"], Json::array({"--x", "--settings", settings.string()}));
    EXPECT_EQ(hold["claudeSessionId"], "sid-1");
    EXPECT_EQ(hold["origin"], "agent");
    EXPECT_NE(slurp(settings).find("sid-1.events"), std::string::npos);

    // An id that cannot name a file gets no hooks, and neither does a
    // hooks folder that cannot be made.
    (void)start(AiCli::Claude, "started", "not/plain");
    EXPECT_EQ(hold_request()["args"], Json::array({"--x"}));
    // A regular file in the parent's place makes creating the folder fail even for root, which
    // removing permissions would not.
    testing::put(dir_ / "plain-file", "x");
    context_ = make_context(dir_ / "plain-file" / "hooks", dir_ / "holder");
    (void)start(AiCli::Claude);
    EXPECT_EQ(hold_request()["args"], Json::array({"--x"}));
}

TEST_F(AgentSessions, AStartedSessionIsRegisteredAnsweredAndEndedWithTheHost) {
    // The script never starts anything, so a successful start needs the real binary as holder.
    context_ = make_context(dir_ / "hooks", TELVORO_TEST_AGENT_BINARY);
    const JsonAnswer answer = start(AiCli::Codex);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["sessionId"], "sid-1");
    EXPECT_EQ(answer.body["state"], "running");
    EXPECT_EQ(answer.body["cli"], "codex");
    EXPECT_EQ(answer.body["exposed"], true);
    EXPECT_TRUE(answer.body.contains("clients"));
    const auto session = find_held_session(*context_.sessions, answer.body["hid"].get<std::string>());
    ASSERT_TRUE(session);
    // Both the holder id and the session id lead to the same object, not to a copy.
    EXPECT_EQ(find_held_session(*context_.sessions, "sid-1"), session);
    EXPECT_EQ(end_agent_held_sessions(*context_.sessions), 1u);
    // Ending is asynchronous: the state is read only once the exit has been seen, or after 5 s.
    EXPECT_TRUE(session->exit_watch.wait_for(5s));
    EXPECT_EQ(held_sessions_json(*session)["state"], "killed");
}

}  // namespace agent_sessions_test
}  // namespace telvoro
