// What the readers of the AI tools' own folders show when a tool's file is a
// link: each secret of the install through a symbolic and a hard link reads
// as an unreadable file, an ordinary file as itself.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "fakes/secret_install.h"
#include "sessions/discovered/discovered_routes.h"
#include "sessions/discovered/discovery.h"
#include "sessions/discovered/transcript.h"
#include "sessions/tools/readiness.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::LinkCase;
using testing::SecretInstall;

std::string line(const nlohmann::json& value) { return value.dump() + "\n"; }

TEST(ShownReaders, AGeminiProjectRootIsTheSessionsFolderOnlyWhenItMayBeShown) {
    SecretInstall install;
    install.fill("/the/linked/folder\n");
    const fs::path project = install.home() / ".gemini/tmp/p";
    testing::put(project / "chats/c.json", nlohmann::json{{"sessionId", "c1"}}.dump());
    for (const LinkCase& c : testing::every_link_case()) {
        SCOPED_TRACE(testing::link_case_name(c));
        ASSERT_TRUE(install.link(c.target, c.kind, project / ".project_root"));
        const auto sessions = discover_gemini_sessions(install.home(), 30, install.shown());
        if (c.shown) {
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(sessions[0].cwd, "/the/linked/folder");
        } else {
            EXPECT_TRUE(sessions.empty());
        }
    }
}

TEST(ShownReaders, AGeminiProjectRootHoldsOneFolderPathAndNoMore) {
    SecretInstall install;
    const fs::path project = install.home() / ".gemini/tmp/p";
    testing::put(project / "chats/c.json", nlohmann::json{{"sessionId", "c1"}}.dump());
    // A path of PATH_MAX bytes with its closing NUL, and a line feed.
    const std::string longest = "/" + std::string(4094, 'a') + "\n";
    for (const auto& [root, listed] : {std::pair{longest, true}, std::pair{longest + "b", false},
                                       std::pair{std::string(8 << 20, 'k'), false}}) {
        testing::put(project / ".project_root", root);
        const auto sessions = discover_gemini_sessions(install.home(), 30, install.shown());
        ASSERT_EQ(sessions.size(), listed ? 1u : 0u) << root.size();
        if (listed) {
            EXPECT_EQ(sessions[0].cwd.size(), 4095u);
        }
    }
}

TEST(ShownReaders, AGeminiChatIsListedOnlyWhenItMayBeShown) {
    SecretInstall install;
    install.fill(nlohmann::json{{"sessionId", "linked"}}.dump());
    const fs::path project = install.home() / ".gemini/tmp/p";
    testing::put(project / ".project_root", "/work\n");
    for (const LinkCase& c : testing::every_link_case()) {
        SCOPED_TRACE(testing::link_case_name(c));
        ASSERT_TRUE(install.link(c.target, c.kind, project / "chats/c.json"));
        const auto sessions = discover_gemini_sessions(install.home(), 30, install.shown());
        EXPECT_EQ(sessions.size(), c.shown ? 1u : 0u);
    }
}

TEST(ShownReaders, AClaudeSessionFileIsListedReadAndWatchedOnlyWhenItMayBeShown) {
    SecretInstall install;
    install.fill(line({{"type", "user"}, {"cwd", "/linked"}, {"message", {{"role", "user"}, {"content", "linked text"}}}}) +
                 line({{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", "answer"}}}}));
    const fs::path file = install.home() / ".claude/projects/p/sess.jsonl";
    for (const LinkCase& c : testing::every_link_case()) {
        SCOPED_TRACE(testing::link_case_name(c));
        ASSERT_TRUE(install.link(c.target, c.kind, file));
        const ShownFiles shown = install.shown();
        const auto sessions = discover_claude_sessions(install.home(), 50, shown);
        const auto page = read_transcript(file, -1, shown);
        const auto activity = session_activity(file, std::nullopt, 0, shown);
        if (c.shown) {
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(sessions[0].cwd, "/linked");
            EXPECT_EQ(sessions[0].title, "linked text");
            ASSERT_TRUE(page);
            EXPECT_FALSE(page->entries.empty());
            EXPECT_TRUE(activity);
            EXPECT_EQ(read_claude_session_summary(install.home(), "sess", shown), "linked text");
        } else {
            EXPECT_TRUE(sessions.empty());
            EXPECT_FALSE(page);
            EXPECT_FALSE(activity);
            EXPECT_FALSE(read_claude_session_summary(install.home(), "sess", shown));
        }
    }
}

TEST(ShownReaders, ACodexRolloutIsListedOnlyWhenItMayBeShown) {
    SecretInstall install;
    install.fill(line({{"payload", {{"id", "linked"}, {"cwd", "/linked"}}}}));
    const fs::path file = install.home() / ".codex/sessions/rollout-x.jsonl";
    for (const LinkCase& c : testing::every_link_case()) {
        SCOPED_TRACE(testing::link_case_name(c));
        ASSERT_TRUE(install.link(c.target, c.kind, file));
        const auto sessions = discover_codex_sessions(install.home(), 30, install.shown());
        ASSERT_EQ(sessions.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(sessions[0].cwd, "/linked");
        }
    }
}

TEST(ShownReaders, AToolsSignInFileNamesItsAccountOnlyWhenItMayBeShown) {
    SecretInstall install;
    install.fill(R"({"oauthAccount": {"emailAddress": "linked@example"}, "OPENAI_API_KEY": "k", "active": "linked@example"})");
    const std::pair<AiCli, fs::path> files[] = {{AiCli::Claude, ".claude.json"},
                                                {AiCli::Codex, ".codex/auth.json"},
                                                {AiCli::Gemini, ".gemini/google_accounts.json"}};
    for (const auto& [tool, name] : files) {
        for (const LinkCase& c : testing::every_link_case()) {
            SCOPED_TRACE(name.string() + ": " + testing::link_case_name(c));
            ASSERT_TRUE(install.link(c.target, c.kind, install.home() / name));
            const auto account = read_cli_account(install.home(), tool, install.shown());
            EXPECT_EQ(account.has_value(), c.shown);
        }
    }
}

}  // namespace
}  // namespace telvoro
