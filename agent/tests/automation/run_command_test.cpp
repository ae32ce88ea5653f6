// A run's command line, confinement texts, environment, and how its output
// becomes a result and a status.

#include "automation/runs/run_command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/runs/run_watcher.h"
#include "base/json.h"

namespace telvoro {
namespace {

using Args = std::vector<std::string>;

// Each folder has its own path, so an expected argument such as /h/o or /h/r shows which folder it
// came from.
RunFolderSet folders() {
    return RunFolderSet{"/h/w", "/h/o", "/h/r", "/h/t", "/h/f", "/h"};
}

// Compares the whole argument list in order, because a flag and its value are separate entries and
// a swapped pair would change the command's meaning.
TEST(RunCommand, ToolArgumentsByToolAndAccess) {
    struct Case {
        const char* name;
        AiCli tool;
        std::string mode;
        std::optional<AccessMode> access;
        std::optional<std::int64_t> turns;
        std::optional<std::string> model;
        std::string program;
        Args args;
    };
    // An access mode overrides the permission mode: Claude with bypassPermissions but EditsOnly
    // gets acceptEdits, and with default but Full gets bypassPermissions. Without an access mode
    // the permission mode decides, after trimming: " bypassPermissions " makes Codex use
    // --full-auto. Codex takes the prompt as its last argument, Claude and Gemini right after -p.
    // An unset turn limit or model leaves its flag out.
    const std::vector<Case> cases = {
        {"claude without access", AiCli::Claude, "", std::nullopt, 40, "m", "/bin/claude",
         {"-p", "P", "--output-format", "stream-json", "--verbose", "--permission-mode", "default", "--max-turns", "40",
          "--model", "m", "--session-id", "sid", "--add-dir", "/h/r"}},
        {"codex bypass without access", AiCli::Codex, " bypassPermissions ", std::nullopt, std::nullopt, std::nullopt,
         "/bin/codex", {"exec", "--skip-git-repo-check", "--full-auto", "P"}},
        {"codex full access", AiCli::Codex, "", AccessMode::Full, std::nullopt, "m", "/bin/codex",
         {"exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "-m", "m", "P"}},
        {"codex project", AiCli::Codex, "", AccessMode::CodexSandbox, std::nullopt, std::nullopt, "/bin/codex",
         {"exec", "--skip-git-repo-check", "--sandbox", "workspace-write", "-c",
          R"(sandbox_workspace_write.writable_roots=["/h/o","/h/r"])", "P"}},
        {"gemini project", AiCli::Gemini, "", AccessMode::GeminiAutoEdit, std::nullopt, std::nullopt, "/bin/gemini",
         {"-p", "P", "--approval-mode", "auto_edit", "--include-directories", "/h/o", "--include-directories", "/h/r"}},
        {"claude edits-only", AiCli::Claude, "bypassPermissions", AccessMode::EditsOnly, std::nullopt, std::nullopt,
         "/bin/claude",
         {"-p", "P", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits", "--add-dir",
          "/h/o", "--session-id", "sid", "--add-dir", "/h/r"}},
        {"claude full access", AiCli::Claude, "default", AccessMode::Full, std::nullopt, std::nullopt, "/bin/claude",
         {"-p", "P", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions",
          "--session-id", "sid", "--add-dir", "/h/r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sandbox program is filled in for every case, yet none of these modes may use it: the
        // expected program stays the tool's own path.
        ToolInvocation invocation{.tool = c.tool, .path = c.program, .prompt_arg = "P", .permission_mode = c.mode,
                         .max_turns = c.turns, .model = c.model, .session_id = "sid", .access = c.access,
                         .sandbox_exec = "/usr/bin/sandbox-exec"};
        const RunProgram got = build_tool_command(invocation, folders(), folders());
        EXPECT_EQ(got.program, c.program);
        EXPECT_EQ(got.args, c.args);
    }
}

// In Seatbelt mode the sandbox program becomes the command, and its arguments are -p, the profile
// text, the tool's path and then the tool's own arguments.
TEST(RunCommand, SeatbeltRunsUnderTheSandboxWithQuotedPaths) {
    RunFolderSet f = folders();
    // A double quote in the home path would end a string in the profile too early if it were
    // copied as it stands.
    f.home = "/Users/a\"b";
    ToolInvocation invocation;
    invocation.path = "/bin/claude";
    invocation.prompt_arg = "P";
    invocation.session_id = "sid";
    invocation.access = AccessMode::Seatbelt;
    invocation.sandbox_exec = "/usr/bin/sandbox-exec";
    const RunProgram got = build_tool_command(invocation, f, f);
    EXPECT_EQ(got.program, "/usr/bin/sandbox-exec");
    // This stops the test before the fixed positions below are read from a list that is too short.
    ASSERT_GE(got.args.size(), 4u);
    EXPECT_EQ(got.args[0], "-p");
    EXPECT_EQ(got.args[2], "/bin/claude");
    const std::string& profile = got.args[1];
    // Writes are denied as a whole first and then allowed again for listed folders. In this
    // profile language a later matching rule wins, so the order of the two rules matters.
    EXPECT_TRUE(profile.starts_with("(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n  (subpath "
                                    "\"/dev\")\n  (subpath \"/h/w\")\n"));
    // The quote must come out as \" in both kinds of rule; the regex rule also escapes the dots,
    // so that they match only a dot.
    EXPECT_NE(profile.find(R"((subpath "/Users/a\"b/.claude"))"), std::string::npos);
    EXPECT_NE(profile.find(R"((regex #"^/Users/a\"b/\.claude\.json"))"), std::string::npos);
    EXPECT_NE(profile.find("(deny process-exec\n  (literal \"/usr/bin/sudo\")"), std::string::npos);
    EXPECT_TRUE(profile.ends_with("(deny appleevent-send)\n(deny lsopen)\n"));
    // The tail turns off Claude's own sandbox, since the command already runs inside the outer
    // one, and allows Bash without asking.
    const Args tail(got.args.end() - 8, got.args.end());
    EXPECT_EQ(tail, (Args{"--allowedTools", "Bash", "--settings", R"({"sandbox":{"enabled":false}})", "--session-id",
                          "sid", "--add-dir", "/h/r"}));
    // In the settings for Claude's own sandbox the framework folder /h/f is closed twice: to the
    // Edit tool by a permission rule and to shell commands by denyWrite. The comparison is on the
    // exact text, so key order and spacing count too.
    EXPECT_EQ(claude_sandbox_settings(folders()),
              R"J({"permissions":{"deny":["Edit(//h/f/**)"]},"sandbox":{"allowUnsandboxedCommands":false,)J"
              R"J("autoAllowBashIfSandboxed":true,"enabled":true,"failIfUnavailable":true,"filesystem":{"allowWrite":)J"
              R"J(["/h/o","/h/r","/h/t"],"denyWrite":["/h/f"]},"network":{"allowLocalBinding":true,"allowedDomains":["*"]}}})J");
}

TEST(RunCommand, PromptArgumentIsCutAndNeverAnOption) {
    // A leading space keeps a prompt such as "-rf" from being read as an option; other prompts
    // pass unchanged.
    EXPECT_EQ(prompt_argument("-rf"), " -rf");
    EXPECT_EQ(prompt_argument("task"), "task");
    // The prompt is one byte over the limit: the limit minus one in letters, plus a two-byte
    // character. Cutting at exactly the limit would split that character, so it is dropped whole
    // and the result is one byte below the limit.
    std::string long_prompt(kMaxPromptArgumentBytes - 1, 'a');
    long_prompt.append("\xc3\xa4");
    EXPECT_EQ(prompt_argument(long_prompt).size(), kMaxPromptArgumentBytes - 1);
}

TEST(RunCommand, EnvironmentHoldsEachNameOnce) {
    // Base and run overlap on purpose: HTTPS_PROXY and PATH are also secrets, and TMPDIR is also
    // set by the run's own folder.
    const EnvList base = {{"LANG", "C.UTF-8"}, {"HTTPS_PROXY", "http://agent"}, {"TMPDIR", "/tmp"},
                          {"HOME", "/h"},      {"PATH", "/bin"}};
    RunEnvironment run;
    // The four secrets cover one that replaces a base value, one that is new, one whose name is
    // reserved, and one whose name holds "=" and so cannot be an environment name.
    run.secrets = {{"HTTPS_PROXY", "http://secret"}, {"API_KEY", "k"}, {"PATH", "/evil"}, {"BAD=NAME", "x"}};
    run.automation_id = "a";
    run.run_id = "r-1-1";
    run.input = "in";
    run.run_dir = "/h/r";
    run.framework = "/h/f";
    run.ai_cli = "claude";
    run.confined = AccessMode::ClaudeSandbox;
    run.tmp = "/h/t";
    const EnvList env = build_run_environment(base, run);
    auto count = [&](std::string_view name) {
        return std::ranges::count_if(env, [&](const auto& pair) { return pair.first == name; });
    };
    // Use this only for names known to be in the list: for an absent name the search returns the
    // end, which must not be dereferenced.
    auto value = [&](std::string_view name) {
        return std::ranges::find_if(env, [&](const auto& pair) { return pair.first == name; })->second;
    };
    EXPECT_EQ(count("HTTPS_PROXY"), 1);
    EXPECT_EQ(value("HTTPS_PROXY"), "http://secret");
    EXPECT_EQ(value("API_KEY"), "k");
    EXPECT_EQ(value("PATH"), "/bin");  // names the run needs for itself stay the agent's
    EXPECT_EQ(count("BAD=NAME"), 0);
    // The run's temporary folder replaces the agent's TMPDIR instead of being added beside it.
    // With duplicates, which value a program sees would depend on how it reads its environment.
    EXPECT_EQ(count("TMPDIR"), 1);
    EXPECT_EQ(value("TMPDIR"), "/h/t");
    EXPECT_EQ(value("CLAUDE_CODE_TMPDIR"), "/h/t");
    EXPECT_EQ(value("NODE_USE_ENV_PROXY"), "1");
    EXPECT_EQ(value("NODE_PATH"), "/h/f/node_modules");
    EXPECT_EQ(value("TELVORO_INPUT"), "in");
    // The variable is present with an empty value, although this test sets no executable.
    EXPECT_EQ(value("TELVORO_AI_EXECUTABLE"), "");
}

// Sends each output through both steps, first the result and then the verdict, because the
// verdict's error text can come from the result.
TEST(RunWatcher, ResultAndStatusFromTheOutput) {
    struct Case {
        const char* name;
        std::string output;
        bool claude;
        std::optional<std::string> reason;
        std::optional<std::int32_t> code;
        std::optional<std::string> summary;
        std::optional<RunTokens> tokens;
        std::string status;
        std::optional<std::string> error;
    };
    // Reaching the step limit is not a failure by itself: with exit code 0 the run is done, with 1
    // it failed. A turn count of -1 is left out of the summary. An is_error result fails the run
    // even with exit code 0, and its text becomes the error. Without a result line the plain
    // output, stripped of colour codes, is the summary. A missing exit code is reported as -1, and
    // a cancel or timeout reason decides before any exit code.
    const std::vector<Case> cases = {
        {"step limit", R"({"type":"result","subtype":"error_max_turns","num_turns":40})", true, std::nullopt, 0,
         "Stopped after 40 steps (step limit)", std::nullopt, "done", std::nullopt},
        {"step limit without turns", R"({"type":"result","subtype":"error_max_turns","num_turns":-1})", true,
         std::nullopt, 1, "Stopped at the step limit", std::nullopt, "failed", "exit code 1"},
        {"tool error with exit 0", "noise\n  {\"type\":\"result\",\"is_error\":true,\"result\":\"bad\"}", true,
         std::nullopt, 0, "bad", std::nullopt, "failed", "bad"},
        {"usage counts", R"({"type":"result","result":"ok","usage":{"input_tokens":3,"output_tokens":4}})", true,
         std::nullopt, 0, "ok", RunTokens{3, 4}, "done", std::nullopt},
        {"no result line", "\x1b[31mhello\x1b[0m\n", true, std::nullopt, 0, "hello", std::nullopt, "done",
         std::nullopt},
        {"no exit code", "", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "failed", "exit code -1"},
        {"cancel decides", "out", false, "cancelled", 0, "out", std::nullopt, "cancelled", std::nullopt},
        {"timeout", "", false, "timeout", std::nullopt, std::nullopt, std::nullopt, "timeout",
         "the run took longer than its timeout and was ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = read_run_result(c.output, c.claude);
        EXPECT_EQ(result.summary, c.summary);
        EXPECT_EQ(result.tokens.has_value(), c.tokens.has_value());
        // The presence check above does not stop the test, so both sides are tested again before
        // they are read.
        if (result.tokens && c.tokens) {
            EXPECT_EQ(result.tokens->in, c.tokens->in);
            EXPECT_EQ(result.tokens->out, c.tokens->out);
        }
        const RunVerdict verdict = decide_run_status(c.reason, c.code, result);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.error, c.error);
    }
}

TEST(RunWatcher, TimeoutFromTheDefinition) {
    // The minutes have a floor of 15: 5 gives 15 * 60 = 900 seconds, while 20 gives 20 * 60 =
    // 1200. A value that is not a number, or no definition at all, gives the default of 1800.
    const Json five = {{"timeoutMin", 5}};
    const Json twenty = {{"timeoutMin", 20}};
    const Json text = {{"timeoutMin", "20"}};
    EXPECT_EQ(run_timeout_secs(&five), 900);
    EXPECT_EQ(run_timeout_secs(&twenty), 1200);
    EXPECT_EQ(run_timeout_secs(&text), 1800);
    EXPECT_EQ(run_timeout_secs(nullptr), 1800);
}

}  // namespace
}  // namespace telvoro
