// Opening beneath a folder, by openat2 and by the walk older kernels take:
// links inside followed, every way out refused, whatever the names say.

#include "platform/beneath_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;

// Each test runs twice, once per value of the parameter: true makes the opens take the component
// walk, false leaves them on openat2. Both must give the same answers.
class BeneathOpen : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { platform::use_component_walk_for_tests(GetParam()); }
    // Puts the switch back, so a test that runs later does not inherit the walk.
    void TearDown() override { platform::use_component_walk_for_tests(false); }

    // Folds every outcome into one string, so a case compares a single value: the file's text when
    // it opened, "errno N" when the open beneath failed, and a bracketed note when the folder
    // itself could not be opened or the file not read.
    std::string read_beneath(const std::string& relative) {
        auto folder = platform::open_folder_without_magic_links(folder_path());
        if (!folder) return "(folder " + folder.error().message + ")";
        auto fd = platform::open_beneath(folder->get(), relative,
                                         {.flags = O_RDONLY, .folder_names = {folder_path()}});
        if (!fd) return "errno " + std::to_string(fd.error().sys_errno);
        return read_all(fd->get()).value_or("(unread)");
    }
    std::string folder_path() const { return (dir_ / "folder").string(); }

    testing::TempDir dir_{"beneath-open"};
};

TEST_P(BeneathOpen, LinksInsideAreFollowedAndEveryWayOutIsRefused) {
    const fs::path folder = dir_ / "folder";
    testing::put(folder / "a/b", "inside");
    testing::put(dir_ / "outside", "outside");
    fs::create_symlink("a/b", folder / "relative");
    fs::create_symlink(folder / "a/b", folder / "absolute");
    // Read from a/, this leads back up to folder/relative and from there to a/b. So a/chain passes
    // three links, chain to up to relative, and one of them steps upward without leaving the
    // folder.
    fs::create_symlink("../relative", folder / "a/up");
    fs::create_symlink("up", folder / "a/chain");
    fs::create_symlink("../outside", folder / "out");
    fs::create_symlink(dir_ / "outside", folder / "absolute-out");
    // The file it names lies inside the folder, but the way there goes through a magic link of
    // /proc, so it must be refused like a link that leads out.
    fs::create_symlink("/proc/self/root" + (folder / "a/b").string(), folder / "through-proc");
    fs::create_symlink("/proc/self/environ", folder / "environ");
    fs::create_symlink("loop", folder / "loop");
    const std::string exdev = "errno " + std::to_string(EXDEV);
    struct Case {
        const char* path;
        std::string read;
    };
    // Steps up are judged by where they end: a/../a/b stays inside and reads, while
    // a/../../outside climbs one level above the folder and gives EXDEV. A loop and a missing name
    // keep their own errors.
    const Case cases[] = {
        {"a/b", "inside"},
        {"./a/../a/b", "inside"},
        {"relative", "inside"},
        {"absolute", "inside"},
        {"a/chain", "inside"},
        {"../outside", exdev},
        {"a/../../outside", exdev},
        {"out", exdev},
        {"absolute-out", exdev},
        {"through-proc", exdev},
        {"environ", exdev},
        {"loop", "errno " + std::to_string(ELOOP)},
        {"missing", "errno " + std::to_string(ENOENT)},
    };
    for (const Case& c : cases) EXPECT_EQ(read_beneath(c.path), c.read) << c.path;
}

TEST_P(BeneathOpen, AFolderIsOpenedWhereItsLinkLeadsButNeverInProc) {
    testing::put(dir_ / "elsewhere/file", "there");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "folder");
    EXPECT_EQ(read_beneath("file"), "there");
    for (const char* proc : {"/proc/self", "/proc/self/fd", "/proc"}) {
        // Removes the link alone, not what it points to, so the name is free for the next one.
        fs::remove(dir_ / "folder");
        fs::create_directory_symlink(proc, dir_ / "folder");
        const auto opened = platform::open_folder_without_magic_links(folder_path());
        ASSERT_FALSE(opened) << proc;
        EXPECT_EQ(opened.error().sys_errno, EACCES) << proc;
    }
}

TEST_P(BeneathOpen, WithoutLinksEveryLinkOnTheWayFails) {
    testing::put(dir_ / "folder/a/b", "inside");
    fs::create_directory_symlink("a", dir_ / "folder/l");
    EXPECT_TRUE(platform::open_folder_without_links(folder_path() + "/a"));
    const auto linked = platform::open_folder_without_links(folder_path() + "/l");
    ASSERT_FALSE(linked);
    // Either code is right, since a link met where a folder is required may be reported as a link
    // or as something that is no folder.
    EXPECT_TRUE(linked.error().sys_errno == ELOOP || linked.error().sys_errno == ENOTDIR);
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, BeneathOpen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
}  // namespace telvoro
