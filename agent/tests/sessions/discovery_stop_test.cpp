// The listing of the AI tools' session files sees the host's stop and the end
// of its caller's work, and each of its steps keeps to its budget whatever
// the tools' folders hold: 100 000 empty project folders of each tool cost
// steps of a bounded size, not one step of seconds that looks at nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/stop_flag.h"
#include "fakes/temp_dir.h"
#include "sessions/discovered/discovered_routes.h"
#include "sessions/discovered/discovery.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

TEST(DiscoveryStop, AStopEndsTheReadingOfEveryToolsFiles) {
    TempDir dir("telvoro-discovery-stop");
    for (int i = 0; i < 3; ++i) {
        const std::string id = "s" + std::to_string(i);
        put(dir / ".claude/projects/p" / (id + ".jsonl"),
            nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "hello"}}}}.dump() + "\n");
        put(dir / ".gemini/tmp/abc/chats" / (id + ".json"), nlohmann::json{{"sessionId", id}}.dump());
        put(dir / ".codex/sessions/2025" / ("rollout-" + id + ".jsonl"),
            nlohmann::json{{"payload", {{"id", id}, {"cwd", "/w"}}}}.dump() + "\n");
    }
    put(dir / ".gemini/tmp/abc/.project_root", "/w");
    const ShownFiles shown;

    std::stop_source running;
    EXPECT_EQ(discover_claude_sessions(dir.path(), 50, shown, running.get_token()).size(), 3u);
    EXPECT_EQ(discover_gemini_sessions(dir.path(), 30, shown, running.get_token()).size(), 3u);
    EXPECT_EQ(discover_codex_sessions(dir.path(), 30, shown, running.get_token()).size(), 3u);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(discover_claude_sessions(dir.path(), 50, shown, stopped.get_token()).empty());
    EXPECT_TRUE(discover_gemini_sessions(dir.path(), 30, shown, stopped.get_token()).empty());
    EXPECT_TRUE(discover_codex_sessions(dir.path(), 30, shown, stopped.get_token()).empty());
}

constexpr int kEmptyFolders = 100000;
// What one step of the route may look at, whatever it passes over.
constexpr std::size_t kMostPerStep = kDiscoveryStepFiles * kEntriesPerFileRead;

// `count` empty folders "e<n>" made quickly in `folder`.
void empty_folders(const fs::path& folder, int count) {
    fs::create_directories(folder);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int n = 0; n < count; ++n) ASSERT_EQ(::mkdirat(dir, ("e" + std::to_string(n)).c_str(), 0755), 0) << n;
    ::close(dir);
}

// A home whose claude and gemini each keep 100 000 empty folders where their
// project folders go, and codex as many empty day folders, beside one real
// session each. Made once: the
// folders take seconds to make.
class EmptyFolders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir("telvoro-empty-folders", testing::many_entries_root());
        const TempDir& home = *home_;
        empty_folders(home / ".claude/projects", kEmptyFolders);
        empty_folders(home / ".gemini/tmp", kEmptyFolders);
        empty_folders(home / ".codex/sessions/2025", kEmptyFolders);
        put(home / ".claude/projects/-w/c1.jsonl",
            nlohmann::json{{"type", "user"}, {"cwd", "/w"}, {"message", {{"role", "user"}, {"content", "hello"}}}}
                    .dump() +
                "\n");
        put(home / ".gemini/tmp/real/.project_root", "/w");
        put(home / ".gemini/tmp/real/chats/g1.json", nlohmann::json{{"sessionId", "g1"}}.dump());
        put(home / ".codex/sessions/2025/rollout-x1.jsonl",
            nlohmann::json{{"payload", {{"id", "x1"}, {"cwd", "/w"}}}}.dump() + "\n");
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }

    static inline TempDir* home_ = nullptr;
};

struct ToolCase {
    AiCli tool;
    const char* session;
};

// Every step of the list's walk looks at no more than its budget, and the
// walk still finds the one session beside the empty folders.
TEST_F(EmptyFolders, EveryStepLooksAtABoundedNumberOfEntriesAndTheListStillAnswersRight) {
    for (const ToolCase& tool : {ToolCase{AiCli::Claude, "c1"}, ToolCase{AiCli::Gemini, "gemini:g1"},
                                 ToolCase{AiCli::Codex, "codex:x1"}}) {
        SCOPED_TRACE(ai_cli_name(tool.tool));
        DiscoveryWalk walk(home_->path(), ShownFiles(), {tool.tool});
        std::size_t steps = 0;
        std::size_t most = 0;
        for (bool done = false; !done; ++steps) {
            const std::size_t before = walk.looked_at();
            done = walk.read_some(kDiscoveryStepFiles);
            most = std::max(most, walk.looked_at() - before);
        }
        EXPECT_LE(most, kMostPerStep);
        EXPECT_GE(walk.looked_at(), static_cast<std::size_t>(kEmptyFolders));
        EXPECT_GT(steps, kEmptyFolders / kMostPerStep);
        const auto sessions = walk.take(tool.tool, kLookupLimit);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions.front().sessionId, tool.session);
    }
}

// A walk under way whose caller's work is ended (the memory backstop), or
// whose host stops, ends at its next look, not after the folders it has left;
// so does a look-up of a session by id, which passes the project folders in
// one pool job.
TEST_F(EmptyFolders, AWalkUnderWayEndsAtItsNextLookWhenItsWorkIsEndedOrTheHostStops) {
    EXPECT_TRUE(find_claude_session_file(home_->path(), "c1"));
    for (const bool host_stop : {false, true}) {
        SCOPED_TRACE(host_stop ? "the host stops" : "the work is ended");
        DiscoveryWalk walk(home_->path(), ShownFiles());
        ASSERT_FALSE(walk.read_some(kDiscoveryStepFiles));  // under way
        const std::size_t before = walk.looked_at();
        const std::stop_source pool;
        std::stop_source work;
        std::stop_source host;
        const WorkStopScope scope(pool, work);
        (host_stop ? host : work).request_stop();
        EXPECT_FALSE(walk.read_some(SIZE_MAX, host.get_token()));
        EXPECT_EQ(walk.looked_at(), before);
        if (!host_stop) {
            EXPECT_FALSE(find_claude_session_file(home_->path(), "c1"));
        }
    }
}

}  // namespace
}  // namespace telvoro
