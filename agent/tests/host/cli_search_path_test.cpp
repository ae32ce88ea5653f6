#include "host/cli_search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const ToolSearchDirs& dirs) {
    std::vector<std::string> out;
    for (const auto& dir : dirs.dirs) out.push_back(dir.string());
    return out;
}

class CliSearchPath : public ::testing::Test {
protected:
    std::string at(const char* sub) const { return (home_ / sub).string(); }
    testing::TempDir temp_{"cli-path"};
    fs::path home_ = temp_.path();
};

TEST_F(CliSearchPath, PathThenHomeFoldersThenSystemFoldersWithoutRepeats) {
    const std::vector<std::string> expected = {
        "/usr/bin", "/bin", at(".claude/local"), at(".local/bin"), at("bin"), at(".npm-global/bin"),
        at(".bun/bin"), at(".volta/bin"), at(".cargo/bin"), "/opt/homebrew/bin", "/usr/local/bin", "/snap/bin"};
    EXPECT_EQ(texts(cli_search_path(home_, "/usr/bin:/bin")), expected);
    EXPECT_EQ(texts(cli_search_path(home_, "/usr/bin::/bin:")), expected);  // empty entries dropped
    EXPECT_EQ(cli_search_path(home_, "/usr/bin").extra, std::vector<fs::path>{});

    const auto unset = texts(cli_search_path(home_, std::nullopt));
    ASSERT_FALSE(unset.empty());
    EXPECT_EQ(unset.front(), at(".claude/local"));
}

TEST_F(CliSearchPath, NodeVersionsComeHighestPathFirst) {
    for (const char* version : {"v18.19.0", "v20.11.1", "v9.0.0"}) {
        fs::create_directories(home_ / ".nvm/versions/node" / version);
    }
    const auto dirs = texts(cli_search_path(home_, ""));
    const std::vector<std::string> node(dirs.begin() + 7, dirs.begin() + 10);
    // Byte order, not version order: v9 sorts above v20.
    EXPECT_EQ(node, (std::vector<std::string>{at(".nvm/versions/node/v9.0.0/bin"),
                                              at(".nvm/versions/node/v20.11.1/bin"),
                                              at(".nvm/versions/node/v18.19.0/bin")}));
}

TEST(CliSearchPathRelative, ARelativeHomeGivesRelativeFolders) {
    const auto dirs = cli_search_path(".", "");
    EXPECT_EQ(dirs.dirs.at(1).string(), "./.local/bin");
}

TEST_F(CliSearchPath, AToolCountsWhenARegularFileWithAnExecuteBitIsFound) {
    fs::create_directories(home_ / "a");
    fs::create_directories(home_ / "b/codex");  // a folder of that name is no tool
    std::ofstream(home_ / "a/claude") << "#!/bin/sh\n";
    std::ofstream(home_ / "a/gemini") << "#!/bin/sh\n";
    ::chmod((home_ / "a/gemini").c_str(), 0750);
    const ToolSearchDirs dirs{{home_ / "b", home_ / "a"}, {}};
    EXPECT_FALSE(cli_tool_present(dirs, "claude"));  // not executable
    EXPECT_FALSE(cli_tool_present(dirs, "codex"));
    EXPECT_TRUE(cli_tool_present(dirs, "gemini"));
    EXPECT_TRUE(cli_tool_present(ToolSearchDirs{{}, {home_ / "a"}}, "gemini"));
}

}  // namespace
}  // namespace telvoro
