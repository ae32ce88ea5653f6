/*
 * Checks how command-line tools and a Node toolchain are found on disk, and which PATH and
 * environment are built for them. Most tests lay out folders under a temporary root and pass them
 * on as ToolSearchDirs. Candidate listing, picking, the toolchain lookup and the search path all
 * take that one value, so its folder order and its root_only flag affect them together. Version
 * parsing and the environment work on plain strings and touch no files.
 */
#include "sessions/tools/cli_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "platform/platform.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The mode is set after the write and replaces whatever the file was created with, so a case can
// leave out execute bits and get exactly what it asked for.
void make_tool(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(path.parent_path());
    testing::put(path, "#!/bin/sh\n");
    fs::permissions(path, perms);
}

// Takes the link first and the target second, the reverse of create_symlink.
void link_to(const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Fills only the two folder lists; a test that needs root_only has to set it itself.
ToolSearchDirs dirs_of(std::vector<fs::path> first, std::vector<fs::path> second = {}) {
    return ToolSearchDirs{std::move(first), std::move(second)};
}

// Each layout: folders to search and what they hold; the claude candidates expected.
TEST(CliCandidates, PathLayouts) {
    // Paths are relative to the case's own temporary root and are joined to it in the loop below.
    // The expected list is compared as a vector, so order counts as well as content.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> lay_out;
        std::vector<const char*> first;
        std::vector<const char*> second;
        std::vector<const char*> expected;
    };
    const std::vector<Case> cases = {
        {"the agent's pass-through folder is skipped",
         [](const fs::path& r) { make_tool(r / "home/.telvoro/bin/claude"); make_tool(r / "local/claude"); },
         {"home/.telvoro/bin", "local"}, {}, {"local/claude"}},
        {"two links to one real file count once",
         [](const fs::path& r) {
             // The result names the link found first, local/claude, and not the real file behind
             // it; brew/claude resolves to the same file and is dropped.
             make_tool(r / "real/claude-2.1");
             link_to(r / "local/claude", r / "real/claude-2.1");
             link_to(r / "brew/claude", r / "real/claude-2.1");
         },
         {"local", "brew"}, {}, {"local/claude"}},
        {"not executable, a folder and a missing folder are skipped; the second list follows",
         [](const fs::path& r) {
             make_tool(r / "a/claude", fs::perms::owner_read | fs::perms::owner_write);
             fs::create_directories(r / "b/claude");
             // One execute bit for others is enough to be listed, even where the owner has none.
             make_tool(r / "sys/claude", fs::perms::owner_read | fs::perms::others_exec);
         },
         {"a", "b", "missing"}, {"sys"}, {"sys/claude"}},
        {"a link to a file named like the agent is skipped",
         [](const fs::path& r) {
             // The link itself has an ordinary name; only the name of the file it resolves to
             // gives it away.
             make_tool(r / "opt/telvoro-agent-1.2");
             link_to(r / "local/claude", r / "opt/telvoro-agent-1.2");
         },
         {"local"}, {}, {}},
        {"a link to the running program is skipped",
         [](const fs::path& r) { link_to(r / "local/claude", platform::executable_path().value()); },
         {"local"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("cli-layout");
        c.lay_out(root.path());
        std::vector<fs::path> first, second;
        for (const char* dir : c.first) first.push_back(root / dir);
        for (const char* dir : c.second) second.push_back(root / dir);
        std::vector<std::string> expected;
        for (const char* path : c.expected) expected.push_back((root / path).native());
        EXPECT_EQ(list_cli_candidates(dirs_of(first, second), AiCli::Claude), expected);
    }
}

TEST(SearchPath, ExistingFoldersOnlyAndNoColons) {
    TempDir root("cli-path");
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    const auto dirs = dirs_of({root / "a", root / "gone"}, {root / "b"});
    EXPECT_EQ(build_search_path(dirs), (root / "a").native() + ":" + (root / "b").native());
    EXPECT_EQ(search_path_with("/node/bin", dirs), "/node/bin:" + build_search_path(dirs));
    EXPECT_EQ(build_search_path(dirs_of({root / "gone"})), "");

    fs::create_directories(root / "opt/a:b");
    // A colon separates entries in PATH, so this folder would be read as two. It is not just left
    // out: the whole result becomes the fixed system path, and the usable folder a goes with it.
    EXPECT_EQ(build_search_path(dirs_of({root / "a", root / "opt/a:b"})), "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(search_path_with("/node/bin", dirs_of({root / "opt/a:b"})), "/usr/local/bin:/usr/bin:/bin");
}

TEST(ChildEnvironment, KeepsOnlyTheListedVariablesInOrder) {
    const std::vector<std::string> agent = {"SECRET_TOKEN=x", "LC_ALL=de_DE.UTF-8", "PATH=/agent", "USER=svc",
                                            "HOME=/root", "LC_TIME=C", "no_proxy=localhost", std::string("\xFF=1")};
    // Kept variables come first, in the agent's own order, and the fixed ones follow. HOME=/root
    // and PATH=/agent are not carried over; the two arguments take their place.
    const EnvList env = build_child_environment_from(agent, "/home/svc", "/usr/bin");
    const EnvList expected = {{"LC_ALL", "de_DE.UTF-8"}, {"USER", "svc"},           {"LC_TIME", "C"},
                              {"no_proxy", "localhost"}, {"HOME", "/home/svc"},     {"PATH", "/usr/bin"},
                              {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
    EXPECT_EQ(env, expected);  // LC_ALL came, so no LANG is added

    const EnvList bare = build_child_environment_from({}, "/h", "");
    EXPECT_EQ(bare.back(), (std::pair<std::string, std::string>{"LANG", "C.UTF-8"}));
}

TEST(NodeToolchain, BesideAToolThenSearchFoldersThenHighestInstalledVersion) {
    TempDir root("cli-node");
    const fs::path home = root / "home";
    auto node_tools = [](const fs::path& dir) {
        for (const char* name : {"node", "npm", "npx"}) make_tool(dir / name);
    };
    // Versions compare by number: v20.11.1 beats v20.9.9 because 11 is more than 9, though as text
    // it would sort lower. v21.0 is higher still but has only two parts, and is not chosen.
    for (const char* version : {"v9.0.0", "v20.11.1", "v20.9.9", "v21.0"}) node_tools(home / "telvoro/node" / version / "bin");
    EXPECT_EQ(find_node_toolchain(home, dirs_of({})), home / "telvoro/node/v20.11.1/bin");

    node_tools(root / "sys");
    EXPECT_EQ(find_node_toolchain(home, dirs_of({}, {root / "sys"})), root / "sys");

    // claude linked from a folder without node, really living beside node.
    node_tools(root / "pkg/bin");
    make_tool(root / "pkg/bin/claude-real");
    link_to(root / "local/claude", root / "pkg/bin/claude-real");
    // pkg/bin is in neither list; it is reached only by following the claude link, and it still
    // goes ahead of sys.
    EXPECT_EQ(find_node_toolchain(home, dirs_of({root / "local"}, {root / "sys"})), root / "pkg/bin");
}

TEST(CliVersion, FirstWordWithADigitAndADot) {
    // A leading v and a trailing comma are stripped, while a suffix such as -beta.1 stays. A bare
    // 12 has no dot and does not count.
    EXPECT_EQ(parse_cli_version("claude 2.1.83 (Claude Code)"), "2.1.83");
    EXPECT_EQ(parse_cli_version("tool v1.2.3,"), "1.2.3");
    EXPECT_EQ(parse_cli_version("codex-cli 0.45.0-beta.1"), "0.45.0-beta.1");
    EXPECT_EQ(parse_cli_version("version 12 only"), std::nullopt);
}

// A root agent in root's own home runs what it picks as root: a tool or Node
// in a folder another account owns is not installed as far as every picker
// goes, and the next root-only one is taken; the same folders of a home
// another user owns are that user's and are taken as before.
TEST(CliCandidates, ARootHomePicksOnlyWhatRootAloneCouldHavePutThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another owner";
    constexpr uid_t kUser = 65533;
    TempDir root("cli-root-pick");
    const fs::path home = root / "home";
    const fs::path theirs = home / ".local/bin";
    make_tool(theirs / "claude", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    make_tool(theirs / "codex", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* name : {"node", "npm", "npx"}) make_tool(theirs / name);
    make_tool(root / "sys/claude", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The home folder itself stays root's, which is what keeps root_only set in the first half of
    // the test.
    for (const fs::path& path : {theirs, theirs / "claude", theirs / "codex", theirs / "node"}) {
        ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    }
    testing::LogCapture log;
    ToolSearchDirs dirs = cli_search_path(home, "");
    ASSERT_TRUE(dirs.root_only);
    // Replaces the folders but keeps root_only as cli_search_path worked it out from the home.
    dirs.dirs = {theirs, root / "sys"};

    EXPECT_EQ(list_cli_candidates(dirs, AiCli::Claude), std::vector<std::string>{(root / "sys/claude").string()});
    EXPECT_EQ(pick_cli_executable(dirs, AiCli::Claude, std::nullopt), (root / "sys/claude").string());
    // An explicit choice that is passed over is reported as gone, with no silent switch to
    // sys/claude. Codex has no other copy, so it counts as not installed.
    EXPECT_EQ(pick_cli_executable(dirs, AiCli::Claude, (theirs / "claude").string()),
              std::unexpected(CliPickError::NoLongerHere));
    EXPECT_EQ(pick_cli_executable(dirs, AiCli::Codex, std::nullopt), std::unexpected(CliPickError::NotInstalled));
    EXPECT_EQ(find_node_toolchain(home, dirs), std::nullopt);
    // Five lookups met the folder but the line appears three times, so it is not written once per
    // lookup.
    EXPECT_EQ(log.count("passed over: the agent runs as root and " + theirs.string() + " does not belong to root"), 3u)
        << log.text();
    // Nor is a tool run as root given that folder to look for its programs in.
    EXPECT_EQ(build_search_path(dirs), (root / "sys").string());
    // Asked a second time on purpose: the path is the same, and the log line counted below must
    // still be there only once.
    EXPECT_EQ(build_search_path(dirs), (root / "sys").string());
    EXPECT_EQ(log.count(theirs.string() + " left out of the tools' PATH: the agent runs as root and " + theirs.string() +
                        " does not belong to root"),
              1u)
        << log.text();

    // Only the owner of the home changes. The flag worked out again is false, so the same folders
    // are accepted, with theirs ahead of sys as listed.
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    dirs.root_only = cli_search_path(home, "").root_only;
    EXPECT_FALSE(dirs.root_only);
    EXPECT_EQ(list_cli_candidates(dirs, AiCli::Claude),
              (std::vector<std::string>{(theirs / "claude").string(), (root / "sys/claude").string()}));
    EXPECT_EQ(find_node_toolchain(home, dirs), theirs);
    EXPECT_EQ(build_search_path(dirs), theirs.string() + ":" + (root / "sys").string());
}

}  // namespace
}  // namespace telvoro
