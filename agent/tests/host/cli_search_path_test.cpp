/*
 * Checks where the agent looks for command-line tools, in what order, and when a tool found there
 * may be used. cli_search_path turns a home folder and a PATH text into a ToolSearchDirs, and
 * cli_tool_present and may_take_tool then judge files against it. Files, links and modes are real
 * ones in temporary folders. The last two tests need root because they hand files to another
 * owner: one covers a home that belongs to root, the other a root agent serving somebody else's
 * home.
 */
#include "host/cli_search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/companions.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;

// The extra folders are left out; tests that care about them look at that field directly.
std::vector<std::string> texts(const ToolSearchDirs& dirs) {
    std::vector<std::string> out;
    for (const auto& dir : dirs.dirs) out.push_back(dir.string());
    return out;
}

class CliSearchPath : public ::testing::Test {
protected:
    std::string at(const char* sub) const { return (home_ / sub).string(); }
    testing::TempDir temp_{"cli-path"};
    // Initialised from temp_, so it has to stay declared after it.
    fs::path home_ = temp_.path();
};

TEST_F(CliSearchPath, PathThenHomeFoldersThenSystemFoldersWithoutRepeats) {
    // PATH entries lead, then seven folders of the home, then system folders.
    const std::vector<std::string> expected = {
        "/usr/bin", "/bin", at(".claude/local"), at(".local/bin"), at("bin"), at(".npm-global/bin"),
        at(".bun/bin"), at(".volta/bin"), at(".cargo/bin"), "/opt/homebrew/bin", "/usr/local/bin", "/snap/bin"};
    EXPECT_EQ(texts(cli_search_path(home_, "/usr/bin:/bin")), expected);
    EXPECT_EQ(texts(cli_search_path(home_, "/usr/bin::/bin:")), expected);  // empty entries dropped
    EXPECT_EQ(cli_search_path(home_, "/usr/bin").extra, std::vector<fs::path>{});

    // With PATH unset there is nothing to put in front, so the home's folders lead.
    const auto unset = texts(cli_search_path(home_, std::nullopt));
    ASSERT_FALSE(unset.empty());
    EXPECT_EQ(unset.front(), at(".claude/local"));
}

TEST_F(CliSearchPath, NodeVersionsComeHighestPathFirst) {
    for (const char* version : {"v18.19.0", "v20.11.1", "v9.0.0"}) {
        fs::create_directories(home_ / ".nvm/versions/node" / version);
    }
    const auto dirs = texts(cli_search_path(home_, ""));
    // An empty PATH adds no entries, so the seven fixed home folders take indexes 0 to 6 and the
    // three Node versions 7 to 9.
    const std::vector<std::string> node(dirs.begin() + 7, dirs.begin() + 10);
    // Byte order, not version order: v9 sorts above v20.
    EXPECT_EQ(node, (std::vector<std::string>{at(".nvm/versions/node/v9.0.0/bin"),
                                              at(".nvm/versions/node/v20.11.1/bin"),
                                              at(".nvm/versions/node/v18.19.0/bin")}));
}

TEST(CliSearchPathRelative, ARelativeHomeGivesRelativeFolders) {
    // The home is joined as given and not made absolute. Index 0 is .claude/local, so index 1 is
    // .local/bin.
    const auto dirs = cli_search_path(".", "");
    EXPECT_EQ(dirs.dirs.at(1).string(), "./.local/bin");
}

TEST_F(CliSearchPath, AToolCountsWhenARegularFileWithAnExecuteBitIsFound) {
    fs::create_directories(home_ / "a");
    fs::create_directories(home_ / "b/codex");  // a folder of that name is no tool
    std::ofstream(home_ / "a/claude") << "#!/bin/sh\n";
    // A file made through a stream gets no execute bit, so claude stays a plain file and only
    // gemini is made executable by the chmod below.
    std::ofstream(home_ / "a/gemini") << "#!/bin/sh\n";
    ::chmod((home_ / "a/gemini").c_str(), 0750);
    // Folder b is searched first, so for codex the search meets the folder of that name and must
    // not take it for the tool.
    const ToolSearchDirs dirs{{home_ / "b", home_ / "a"}, {}};
    EXPECT_FALSE(cli_tool_present(dirs, "claude"));  // not executable
    EXPECT_FALSE(cli_tool_present(dirs, "codex"));
    EXPECT_TRUE(cli_tool_present(dirs, "gemini"));
    // The extra folders are searched too, even when there are no ordinary ones.
    EXPECT_TRUE(cli_tool_present(ToolSearchDirs{{}, {home_ / "a"}}, "gemini"));
}

TEST_F(CliSearchPath, OnlyTheHighestVersionsAndTheFirstPathEntriesAreKept) {
    // An entry's kind is not looked at: files stand in for most versions.
    const fs::path node = home_ / ".nvm/versions/node";
    fs::create_directories(node);
    // The zero padding makes byte order and number order agree for these names, so the highest
    // numbers are the ones expected to remain.
    for (int n = 1; n <= 300; ++n) std::ofstream(node / fmt::format("v{:03}.0.0", n));
    fs::create_directories(node / "v250");  // "v250/bin" sorts above "v250.0.0/bin", as whole paths do
    std::string path_env = "/usr/bin";
    // Naming each folder twice shows that the limit counts distinct entries: after /usr/bin at
    // index 0, index i holds /p followed by i - 1. Were repeats counted, the last kept entry would
    // have about half that number.
    for (int n = 0; n < 1000; ++n) path_env += fmt::format(":/p{}:/p{}", n, n);

    const auto dirs = texts(cli_search_path(home_, path_env));
    // Seven home folders sit between the PATH entries and the Node versions, and four system
    // folders follow them.
    ASSERT_EQ(dirs.size(), kMostPathEntries + 7 + kMostNodeVersions + 4);
    EXPECT_EQ(dirs[0], "/usr/bin");
    EXPECT_EQ(dirs[kMostPathEntries - 1], fmt::format("/p{}", kMostPathEntries - 2));
    const std::size_t first_node = kMostPathEntries + 7;
    EXPECT_EQ(dirs[first_node], at(".nvm/versions/node/v300.0.0/bin"));
    // The paths differ first after "v250", where "/" (0x2F) meets "." (0x2E) and sorts above it.
    EXPECT_EQ(dirs[first_node + 50], at(".nvm/versions/node/v250/bin"));
    EXPECT_EQ(dirs[first_node + 51], at(".nvm/versions/node/v250.0.0/bin"));
    // Offsets 0 to 49 hold v300.0.0 down to v251.0.0, then come v250 and v250.0.0 at 50 and 51.
    // Twelve more reach v238.0.0 at offset 63, so 64 versions are kept.
    EXPECT_EQ(dirs[first_node + kMostNodeVersions - 1], at(".nvm/versions/node/v238.0.0/bin"));
    EXPECT_EQ(dirs.back(), "/snap/bin");
}

// An unused user id, for files and folders root did not make its own.
constexpr uid_t kUser = 65533;

// A tool found for a root-owned home runs as root: each layout puts a claude
// in the home's folders; one someone else could have put there is passed over
// with one line saying why, however often it is looked for.
TEST(CliSearchPathRootOnly, AToolOfARootHomeIsTakenOnlyFromRootOnlyPaths) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another owner";
    struct Case {
        const char* name;
        std::function<void(const fs::path& home, const fs::path& user)> lay_out;
        bool taken;
    };
    // Folders made here belong to root, as the test itself runs as root; only the file goes to the
    // given owner. A failed ASSERT leaves this lambda alone, not the test, though the failure is
    // still recorded.
    const auto tool = [](const fs::path& path, uid_t owner) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    };
    const Case cases[] = {
        {"~/.local/bin belongs to a user and holds its claude",
         [&](const fs::path& home, const fs::path&) {
             tool(home / ".local/bin/claude", kUser);
             ASSERT_EQ(::chown((home / ".local/bin").c_str(), kUser, kUser), 0);
         },
         false},
        {"a root-owned folder another group may write",
         [&](const fs::path& home, const fs::path&) {
             tool(home / "bin/claude", 0);
             // The file is root's own, but members of the folder's group could replace it.
             ASSERT_EQ(::chown((home / "bin").c_str(), 0, kUser), 0);
             ASSERT_EQ(::chmod((home / "bin").c_str(), 0775), 0);
         },
         false},
        {"a folder root and root's group may write", [&](const fs::path& home, const fs::path&) {
             tool(home / "bin/claude", 0);
             // The same mode 0775 as in the row above; only the group differs, and that decides
             // the outcome.
             ASSERT_EQ(::chown((home / "bin").c_str(), 0, 0), 0);
             ASSERT_EQ(::chmod((home / "bin").c_str(), 0775), 0);
         },
         true},
        {"a root-owned link into a user's folder",
         [&](const fs::path& home, const fs::path& user) {
             // Link and linking folder belong to root, so judging the link's own path is not
             // enough: what it points to counts as well.
             tool(user / "claude", kUser);
             fs::create_directories(home / ".local/bin");
             fs::create_symlink(user / "claude", home / ".local/bin/claude");
         },
         false},
        {"root's own file in root's own folders", [&](const fs::path& home, const fs::path&) {
             tool(home / ".local/bin/claude", 0);
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir top("cli-root");
        // The running number gives each case a home path of its own, so a notice already given for
        // one path has no bearing on the next.
        const fs::path home = top / std::to_string(++n) / "home";
        const fs::path user = top / "user";
        fs::create_directories(home);
        fs::create_directories(user);
        ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);
        c.lay_out(home, user);
        const ToolSearchDirs found = cli_search_path(home, "");
        ASSERT_TRUE(found.root_only);
        // Narrowed to the two folders the layouts use, so that a claude installed on the machine
        // cannot answer, while root_only is taken from the real search.
        const ToolSearchDirs dirs{{home / ".local/bin", home / "bin"}, {}, found.root_only};
        const fs::path planted = fs::exists(home / "bin/claude") ? home / "bin/claude" : home / ".local/bin/claude";

        testing::LogCapture log;
        EXPECT_EQ(cli_tool_present(dirs, "claude"), c.taken);
        EXPECT_EQ(cli_tool_present(dirs, "claude"), c.taken);
        EXPECT_EQ(may_take_tool(dirs, planted), c.taken);
        if (c.taken) {
            EXPECT_EQ(log.text(), "");
            continue;
        }
        const std::string line = fmt::format("claude {} passed over: the agent runs as root and {}", planted.string(),
                                             *why_not_root_only(planted));
        EXPECT_EQ(log.count(line), 1u) << log.text();
        EXPECT_EQ(log.count("passed over"), 1u) << log.text();

        // The same home handed to the user: its tools run as the user, as before.
        ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        const ToolSearchDirs theirs = cli_search_path(home, "");
        EXPECT_FALSE(theirs.root_only);
        EXPECT_TRUE(cli_tool_present(ToolSearchDirs{dirs.dirs, {}, theirs.root_only}, "claude"));
    }
}

// A root agent serving another user's home looks in the home's folders as
// that user: a folder linked to one only root may read shows no tool and no
// Node versions, while the user's own folders show theirs.
TEST(CliSearchPathAsOwner, WhatOnlyRootMaySeeIsNotInstalledForAnotherUsersHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testing::TempDir top("cli-owner");
    // Other users may pass through this folder without listing it. Without that the user could not
    // reach the home at all, and every lookup would fail for the wrong reason.
    ASSERT_EQ(::chmod(top.path().c_str(), 0711), 0);
    const fs::path home = top / "home";
    const fs::path closed = top / "closed";
    const auto tool = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    };
    tool(closed / "gemini");
    fs::create_directories(closed / "node" / "v22.1.0" / "bin");
    // gemini itself is 0755 and the version folder is open too; what shuts the user out is this
    // mode on the root-owned folder above them.
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    tool(home / "bin" / "claude");
    fs::create_directories(home / ".local");
    fs::create_directory_symlink(closed, home / ".local" / "bin");
    fs::create_directories(home / ".nvm" / "versions");
    fs::create_directory_symlink(closed / "node", home / ".nvm" / "versions" / "node");
    // The iterator does not descend into linked folders and lchown changes the link rather than
    // its target, so what lies in "closed" stays root's.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);

    const ToolSearchDirs dirs = cli_search_path(home, "");
    // The Node version really exists and root could list it, so a search carried out as root would
    // add its bin folder here.
    for (const auto& dir : dirs.dirs) EXPECT_FALSE(dir.native().starts_with((home / ".nvm").native())) << dir;
    EXPECT_TRUE(cli_tool_present(dirs, "claude"));
    EXPECT_FALSE(cli_tool_present(dirs, "gemini"));
    EXPECT_FALSE(dirs.root_only);
    // A missing owner counts as 0, which differs from kUser and fails the check.
    EXPECT_EQ(dirs.owner ? dirs.owner->uid : 0, kUser);
}

}  // namespace
}  // namespace telvoro
