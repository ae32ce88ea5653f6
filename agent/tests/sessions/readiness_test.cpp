#include "sessions/tools/readiness.h"

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/own_children.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "platform/child_signals.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A stand-in AI tool: a shell script that counts its test prompts in the home
// folder and answers "--version" with `version`.
void fake_tool(const fs::path& dir, std::string_view name, std::string_view answer,
               std::string_view version = "echo 'tool v1.4.2'") {
    fs::create_directories(dir);
    const fs::path path = dir / name;
    testing::put(path, std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then ") + std::string(version) +
                           "; exit 0; fi\necho x >> \"$HOME/probes\"\n" + std::string(answer) + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

class ReadinessProbe : public ::testing::Test {
protected:
    void SetUp() override {
        state_.clock = clock_;
        state_.probe_limit = 30s;  // a loaded machine may be slow to start even a script
        fs::create_directories(home());
    }
    fs::path home() const { return root_ / "home"; }
    fs::path bin() const { return root_ / "bin"; }
    ToolSearchDirs dirs() const { return ToolSearchDirs{{bin()}, {}}; }
    Readiness probe(AiCli tool, bool refresh = false) { return probe_ai_cli_readiness(state_, home(), dirs(), tool, refresh); }
    std::size_t probes() const { return testing::slurp(home() / "probes").size() / 2; }

    TempDir root_{"readiness"};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1773565650);
    ReadinessState state_;
};

TEST_F(ReadinessProbe, Outcomes) {
    struct Case {
        const char* name;
        AiCli tool;
        const char* answer;
        bool ready;
        std::optional<std::string> error;
        std::optional<std::string> detail;
    };
    const std::vector<Case> cases = {
        {"claude ready after a banner line", AiCli::Claude,
         R"(echo 'Welcome to the tool'; echo '{"type": "result", "is_error": false, "result": "OK"}')", true,
         std::nullopt, std::nullopt},
        {"claude invalid key before not signed in", AiCli::Claude,
         R"(echo '{"is_error": true, "result": "Invalid API key - Please run /login"}'; exit 1)", false,
         "invalid_key", "Invalid API key - Please run /login"},
        {"claude JSON that is not an object", AiCli::Claude, "echo '[1]'", false, "failed", "[1]"},
        {"codex not signed in, said on stderr", AiCli::Codex,
         "echo 'Error: Not logged in. Run codex login' >&2; exit 1", false, "not_signed_in",
         "Error: Not logged in. Run codex login"},
        {"codex silent success is not ready", AiCli::Codex, "exit 0", false, "failed", "exited with code 0"},
        {"gemini prints nothing and exits 1", AiCli::Gemini, "exit 1", false, "failed", "exited with code 1"},
        {"gemini hangs", AiCli::Gemini, "/bin/sleep 30", false, "timeout", "no answer within 1 s"},
        {"gemini answers", AiCli::Gemini, "echo OK", true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin());
        fake_tool(bin(), ai_cli_name(c.tool), c.answer);
        state_.probe_limit = c.error == "timeout" ? 1s : 30s;
        const Readiness got = probe(c.tool, true);
        EXPECT_EQ(got.ready, c.ready);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.detail, c.detail);
        EXPECT_EQ(got.executable, (bin() / ai_cli_name(c.tool)).native());
        EXPECT_EQ(got.version, "1.4.2");
        EXPECT_EQ(got.probed_at, static_cast<std::uint64_t>(clock_->now_unix()));
        clock_->advance(61s);  // past the refresh age, so the next case probes
    }
}

TEST_F(ReadinessProbe, NotFoundIsNotCached) {
    const Readiness got = probe(AiCli::Codex);
    EXPECT_EQ(got.error, "not_found");
    EXPECT_EQ(readiness_json(got), parse_json(R"({"ok": false, "error": "not_found"})").value());
    EXPECT_EQ(cached_readiness(state_, AiCli::Codex), std::nullopt);
}

TEST_F(ReadinessProbe, CacheHoldsAnHourOrAMinuteOnRefreshAndFollowsTheProgram) {
    fake_tool(bin(), "gemini", "echo OK");
    const Readiness first = probe(AiCli::Gemini);
    EXPECT_TRUE(first.ready);
    EXPECT_EQ(probes(), 1U);

    clock_->advance(30min);
    EXPECT_EQ(probe(AiCli::Gemini), first);
    EXPECT_EQ(probes(), 1U);
    probe(AiCli::Gemini, true);  // older than a minute: probed again
    EXPECT_EQ(probes(), 2U);
    clock_->advance(30s);
    probe(AiCli::Gemini, true);
    EXPECT_EQ(probes(), 2U);

    // Another program for the tool comes first now: not the cached one.
    fake_tool(root_ / "first", "gemini", "exit 1");
    const Readiness moved = probe_ai_cli_readiness(state_, home(), ToolSearchDirs{{root_ / "first", bin()}, {}},
                                                   AiCli::Gemini, false);
    EXPECT_EQ(moved.error, "failed");
    EXPECT_EQ(probes(), 3U);
}

TEST_F(ReadinessProbe, AllThreeInTheirShownOrder) {
    fake_tool(bin(), "claude", R"(echo '{"is_error": false}')");
    fake_tool(bin(), "codex", "echo OK");
    const auto all = probe_all_ai_clis(state_, home(), dirs(), false);
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0].first, AiCli::Claude);
    EXPECT_TRUE(all[0].second.ready);
    EXPECT_EQ(all[1].first, AiCli::Gemini);
    EXPECT_EQ(all[1].second.error, "not_found");
    EXPECT_EQ(all[2].first, AiCli::Codex);
    EXPECT_TRUE(all[2].second.ready);
    const Json shown = readiness_json(all[0].second);
    EXPECT_EQ(shown["checkedAt"], "2026-03-15T09:07:30Z");
    EXPECT_EQ(shown["ok"], true);
}

// The agent's stop ends a probe of a tool that never answers (at the
// product's 60 s limit it would wait a minute), and the cut probe is not
// cached: the next probe after a restart asks the tool again.
TEST_F(ReadinessProbe, TheAgentsStopEndsAProbeAndLeavesNothingCached) {
    fake_tool(bin(), "claude", "exec /bin/sleep 600");
    state_.probe_limit = 60s;
    std::stop_source stop;
    state_.stop = stop.get_token();
    std::jthread stopper([&stop, probes_file = home() / "probes"] {
        // Once the tool has its prompt.
        (void)testing::wait_until([&] { return fs::exists(probes_file); });
        stop.request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    const auto all = probe_all_ai_clis(state_, home(), dirs(), false);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(all[0].second.error, "failed");
    EXPECT_EQ(all[0].second.detail, "stopped");
    EXPECT_EQ(cached_readiness(state_, AiCli::Claude), std::nullopt);
}

// A tool the home's user stops, before its exec or once it runs, fails that
// probe within its limits and leaves no process; the next refresh asks the
// tool again and finds it sound.
TEST_F(ReadinessProbe, AProbeOfAStoppedToolFailsAndTheNextRefreshAsksAgain) {
    struct Case {
        const char* name;
        bool before_exec;
        const char* answer;
        std::string error;
        std::string detail;
    };
    const Case cases[] = {
        {"stopped before its exec", true, "echo OK", "failed", "could not be started: timed out"},
        {"stops itself once it runs", false, "kill -STOP $$; echo OK", "timeout", "no answer within 1 s"},
    };
    state_.start_limit = 300ms;
    state_.probe_limit = 1s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin());
        fake_tool(bin(), "gemini", c.answer);
        {
            std::optional<ChildrenStopBeforeExec> stopped_before_exec;
            if (c.before_exec) stopped_before_exec.emplace();
            const Readiness stopped = probe(AiCli::Gemini, true);
            EXPECT_FALSE(stopped.ready);
            EXPECT_EQ(stopped.error, c.error);
            EXPECT_EQ(stopped.detail, c.detail);
            EXPECT_TRUE(testing::own_children().empty());
        }
        fake_tool(bin(), "gemini", "echo OK");
        clock_->advance(61s);
        const Readiness sound = probe(AiCli::Gemini, true);
        EXPECT_TRUE(sound.ready) << sound.detail.value_or("");
        clock_->advance(61s);
    }
}

// While a probe waits on a tool that stopped (at the product's limit it
// would wait a minute), a caller of the same tool waits no longer than its
// own limit, other tools and the cache answer at once, and the agent's stop
// ends the probe and every caller waiting for it within a second.
TEST_F(ReadinessProbe, AProbeHeldByAStoppedToolHoldsUpNoOtherCaller) {
    fake_tool(bin(), "claude", "kill -STOP $$");
    fake_tool(bin(), "gemini", "echo OK");
    state_.probe_limit = 60s;
    std::stop_source stop;
    state_.stop = stop.get_token();
    Readiness held;
    std::jthread prober([&] { held = probe(AiCli::Claude, true); });
    ASSERT_TRUE(testing::wait_for_stopped_child());

    state_.probe_wait_limit = 300ms;
    const auto began = std::chrono::steady_clock::now();
    const Readiness waited = probe(AiCli::Claude, true);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(waited.error, "timeout");
    EXPECT_EQ(waited.detail, "no answer within 60 s");
    EXPECT_TRUE(probe(AiCli::Gemini).ready);
    EXPECT_EQ(cached_readiness(state_, AiCli::Claude), std::nullopt);

    state_.probe_wait_limit.reset();  // as long as a probe may take
    Readiness queued;
    std::atomic<bool> queued_done = false;
    std::jthread waiter([&] {
        queued = probe(AiCli::Claude, true);
        queued_done = true;
    });
    ProbeTurn& turn = state_.probe_turns[static_cast<std::size_t>(AiCli::Claude)];
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(turn.lock);
        return turn.waiting == 1;
    }));
    const auto stop_asked = std::chrono::steady_clock::now();
    stop.request_stop();
    prober.join();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, 1s);
    EXPECT_TRUE(queued_done);
    EXPECT_EQ(held.detail, "stopped");
    EXPECT_EQ(queued.detail, "stopped");
    EXPECT_EQ(cached_readiness(state_, AiCli::Claude), std::nullopt);
    EXPECT_TRUE(testing::own_children().empty());
}

TEST(ReadinessAccount, SignInFiles) {
    TempDir home("readiness-account");
    EXPECT_EQ(read_cli_account(home.path(), AiCli::Claude, ShownFiles()), std::nullopt);
    testing::put(home / ".claude.json", R"({"oauthAccount": {"emailAddress": ""}, "primaryApiKey": "k"})");
    EXPECT_EQ(read_cli_account(home.path(), AiCli::Claude, ShownFiles()), "api key");
    testing::put(home / ".claude.json", R"({"oauthAccount": {"emailAddress": "a@b.example"}})");
    EXPECT_EQ(read_cli_account(home.path(), AiCli::Claude, ShownFiles()), "a@b.example");

    // Payload {"email":"c@d.example"} as unpadded URL-safe base64, once with "=" left on.
    fs::create_directories(home / ".codex");
    testing::put(home / ".codex/auth.json", R"({"tokens": {"id_token": "h.eyJlbWFpbCI6ImNAZC5leGFtcGxlIn0=.s"}})");
    EXPECT_EQ(read_cli_account(home.path(), AiCli::Codex, ShownFiles()), "c@d.example");
    testing::put(home / ".codex/auth.json", R"({"OPENAI_API_KEY": "k", "tokens": {"id_token": "x.y.z"}})");
    EXPECT_EQ(read_cli_account(home.path(), AiCli::Codex, ShownFiles()), "api key");

    fs::create_directories(home / ".gemini");
    testing::put(home / ".gemini/google_accounts.json", R"({"active": "e@f.example"})");
    EXPECT_EQ(read_cli_account(home.path(), AiCli::Gemini, ShownFiles()), "e@f.example");
    testing::put(home / ".gemini/google_accounts.json", "not json");
    EXPECT_EQ(read_cli_account(home.path(), AiCli::Gemini, ShownFiles()), std::nullopt);
}

}  // namespace
}  // namespace telvoro
