// The listing of the AI tools' session files sees the host's stop: a stop
// ends the reading at the next file, whatever the number of files.

#include <stop_token>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"
#include "sessions/discovered/discovery.h"

namespace telvoro {
namespace {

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

}  // namespace
}  // namespace telvoro
