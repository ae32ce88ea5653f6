// What the readers of the AI tools' own folders show when a tool's file is a
// link: only a file inside the folder the reader reads, whether the tool's
// folder is a folder of the home or a link to one elsewhere. Each secret of
// the install, the rest of the home, /proc and the rest of the disk read as
// an unreadable file. A second name hides nothing from a reader of JSON (a
// backup made with hard links) and refuses a text shown as it stands.

#include <functional>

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
using testing::SecretInstall;

std::string line(const nlohmann::json& value) { return value.dump() + "\n"; }

const std::string kClaudeSession =
    line({{"type", "user"}, {"cwd", "/linked"}, {"message", {{"role", "user"}, {"content", "linked text"}}}}) +
    line({{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", "answer"}}}});

const std::string kSignIn =
    R"({"oauthAccount": {"emailAddress": "linked@example"}, "OPENAI_API_KEY": "k", "active": "linked@example"})";

// One reader: the folder it reads and the file it reads there (both below the
// home), what that file holds, its plain neighbours, and what the reader shows
// of it (none: nothing).
struct Reader {
    std::string name;
    fs::path folder;
    fs::path file;
    std::string bytes;
    std::function<void(const fs::path& home)> neighbours;
    std::function<std::optional<std::string>(const SecretInstall&)> shows;
    std::string linked;  // what it shows of the linked file
    bool json = true;    // parsed for a few members, not shown as it stands
};

std::optional<std::string> first_of(const std::vector<DiscoveredSession>& sessions,
                                    std::string (*field)(const DiscoveredSession&)) {
    if (sessions.size() != 1) return std::nullopt;
    return field(sessions[0]);
}

const fs::path kClaudeFile = ".claude/projects/p/sess.jsonl";

std::vector<Reader> readers() {
    auto no_neighbours = [](const fs::path&) {};
    return {
        {"gemini .project_root", ".gemini/tmp", ".gemini/tmp/p/.project_root", "/the/linked/folder\n",
         [](const fs::path& home) {
             testing::put(home / ".gemini/tmp/p/chats/c.json", nlohmann::json{{"sessionId", "c1"}}.dump());
         },
         [](const SecretInstall& i) {
             return first_of(discover_gemini_sessions(i.home(), 30, i.shown()),
                             [](const DiscoveredSession& s) { return s.cwd; });
         },
         "/the/linked/folder", false},
        {"gemini chat", ".gemini/tmp", ".gemini/tmp/p/chats/c.json", nlohmann::json{{"sessionId", "linked"}}.dump(),
         [](const fs::path& home) { testing::put(home / ".gemini/tmp/p/.project_root", "/work\n"); },
         [](const SecretInstall& i) {
             return first_of(discover_gemini_sessions(i.home(), 30, i.shown()),
                             [](const DiscoveredSession& s) { return s.key; });
         },
         "linked"},
        {"claude session listing", ".claude/projects", kClaudeFile, kClaudeSession, no_neighbours,
         [](const SecretInstall& i) {
             return first_of(discover_claude_sessions(i.home(), 50, i.shown()),
                             [](const DiscoveredSession& s) { return s.cwd + "|" + s.title; });
         },
         "/linked|linked text"},
        {"claude transcript", ".claude/projects", kClaudeFile, kClaudeSession, no_neighbours,
         [](const SecretInstall& i) -> std::optional<std::string> {
             const auto page = read_transcript(i.home() / kClaudeFile, -1, i.shown());
             if (!page) return std::nullopt;
             return page->entries.dump();
         },
         R"([{"kind":"you","text":"linked text"},{"kind":"claude","text":"answer"}])"},
        {"claude activity", ".claude/projects", kClaudeFile, kClaudeSession, no_neighbours,
         [](const SecretInstall& i) -> std::optional<std::string> {
             const auto activity = session_activity(i.home() / kClaudeFile, std::nullopt, 0, i.shown());
             if (!activity) return std::nullopt;
             return activity->value("working", false) ? "working" : "idle";
         },
         "working"},
        {"claude session title", ".claude/projects", kClaudeFile, kClaudeSession, no_neighbours,
         [](const SecretInstall& i) { return read_claude_session_summary(i.home(), "sess", i.shown()); },
         "linked text"},
        {"codex rollout", ".codex/sessions", ".codex/sessions/2025/01/01/rollout-x.jsonl",
         line({{"payload", {{"id", "linked"}, {"cwd", "/linked"}}}}), no_neighbours,
         [](const SecretInstall& i) {
             return first_of(discover_codex_sessions(i.home(), 30, i.shown()),
                             [](const DiscoveredSession& s) { return s.cwd; });
         },
         "/linked"},
        {"claude sign-in file", ".claude", ".claude.json", kSignIn, no_neighbours,
         [](const SecretInstall& i) { return read_cli_account(i.home(), AiCli::Claude, i.shown()); }, "linked@example"},
        {"codex sign-in file", ".codex", ".codex/auth.json", kSignIn, no_neighbours,
         [](const SecretInstall& i) { return read_cli_account(i.home(), AiCli::Codex, i.shown()); }, "api key"},
        {"gemini sign-in file", ".gemini", ".gemini/google_accounts.json", kSignIn, no_neighbours,
         [](const SecretInstall& i) { return read_cli_account(i.home(), AiCli::Gemini, i.shown()); }, "linked@example"},
    };
}

// Every reader over every link, with the tools' folders in the home or (when
// `linked_folders`) each a link to a folder outside it.
void read_through_every_link(bool linked_folders) {
    for (const Reader& reader : readers()) {
        SecretInstall install;
        if (linked_folders) {
            for (const char* tool : {".claude", ".gemini", ".codex"}) {
                const fs::path away = install.path_of(testing::LinkTarget::Ordinary).parent_path() / "data" / tool;
                fs::create_directories(away);
                fs::create_directory_symlink(away, install.home() / tool);
            }
        }
        const fs::path folder = install.home() / reader.folder;
        const fs::path at = install.home() / reader.file;
        install.fill_reader(folder, reader.bytes);
        reader.neighbours(install.home());

        testing::put(at, reader.bytes);
        ASSERT_EQ(reader.shows(install), reader.linked) << reader.name << ": the file itself";
        for (const auto& link : install.reader_links(folder, at, reader.json)) {
            SCOPED_TRACE(reader.name + ": " + link.name);
            ASSERT_TRUE(install.link_to(link.target, link.kind, at));
            const auto shown = reader.shows(install);
            if (link.shown) {
                EXPECT_EQ(shown, reader.linked);
            } else {
                EXPECT_EQ(shown, std::nullopt);
            }
        }
    }
}

TEST(ShownReaders, EachReaderFollowsALinkOnlyInsideTheFolderItReads) { read_through_every_link(false); }

TEST(ShownReaders, AToolsFolderThatIsALinkIsThatFolder) { read_through_every_link(true); }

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

// A JSON object of exactly `size` bytes: `members`, padded with blanks.
std::string json_of_size(const std::string& members, std::size_t size) {
    return "{" + members + std::string(size - members.size() - 2, ' ') + "}";
}

TEST(ShownReaders, SignInFilesAndGeminiChatsAreReadUpTo16MiB) {
    SecretInstall install;
    const std::size_t most = 16u << 20;
    testing::put(install.home() / ".gemini/tmp/p/.project_root", "/work\n");
    for (const std::size_t size : {most, most + 1}) {
        SCOPED_TRACE(size);
        const bool read = size == most;
        testing::put(install.home() / ".codex/auth.json", json_of_size(R"("OPENAI_API_KEY":"k")", size));
        testing::put(install.home() / ".gemini/google_accounts.json", json_of_size(R"("active":"e@f")", size));
        testing::put(install.home() / ".claude.json", json_of_size(R"("primaryApiKey":"k")", size));
        testing::put(install.home() / ".gemini/tmp/p/chats/c.json", json_of_size(R"("sessionId":"c1")", size));
        EXPECT_EQ(read_cli_account(install.home(), AiCli::Codex, install.shown()).has_value(), read);
        EXPECT_EQ(read_cli_account(install.home(), AiCli::Gemini, install.shown()).has_value(), read);
        EXPECT_EQ(read_cli_account(install.home(), AiCli::Claude, install.shown()).has_value(), read);
        EXPECT_EQ(discover_gemini_sessions(install.home(), 30, install.shown()).size(), read ? 1u : 0u);
    }
}

}  // namespace
}  // namespace telvoro
