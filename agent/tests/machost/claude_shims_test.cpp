// The old claude shim links go from the home's ".telvoro/bin", and nothing
// else: a link the home's user plants on the way leaves what it leads to as it is.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "machost/startup.h"

namespace telvoro::claude_shims_test {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kUser = 65533;  // no entry in the user database

void own(const fs::path& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; }

void shim_link(const fs::path& at) { fs::create_symlink("/opt/telbon/bin/telvoro-agent", at); }

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

class ClaudeShims : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(home_);
        fs::create_directories(outside_ / "bin");
        ASSERT_EQ(::chmod(outside_.c_str(), 0755), 0);
        shim_link(outside_ / "bin" / "claude");
        std::ofstream(outside_ / "shim.off") << "";
        fs::create_directories(outside_ / "empty" / "bin");
    }

    TempDir dir_{"telvoro-claude-shims"};
    fs::path home_ = dir_ / "home";
    fs::path outside_ = dir_ / "root-folder";  // root's, 0755
};

TEST_F(ClaudeShims, OnlyTheOwnersOwnLinksGoWhateverIsPlantedOnTheWay) {
    // In a user's home and in root's own: the links go, the marker goes and so
    // does the folder once it is empty.
    for (const uid_t owner : {kUser, uid_t{0}}) {
        SCOPED_TRACE(owner);
        fs::remove_all(home_);
        fs::create_directories(home_ / ".telvoro" / "bin");
        shim_link(home_ / ".telvoro" / "bin" / "claude");
        shim_link(home_ / ".telvoro" / "bin" / "telvoro");
        std::ofstream(home_ / ".telvoro" / "shim.off") << "";
        for (const fs::path& p : {home_, home_ / ".telvoro", home_ / ".telvoro" / "bin",
                                  home_ / ".telvoro" / "bin" / "claude", home_ / ".telvoro" / "bin" / "telvoro",
                                  home_ / ".telvoro" / "shim.off"}) {
            own(p, owner);
        }
        machost::remove_old_claude_shims(home_);
        EXPECT_FALSE(exists_here(home_ / ".telvoro" / "bin"));
        EXPECT_FALSE(exists_here(home_ / ".telvoro" / "shim.off"));
        EXPECT_TRUE(fs::is_directory(home_ / ".telvoro"));
    }

    // A link to another program is the user's own and stays, with its folder.
    fs::remove_all(home_);
    fs::create_directories(home_ / ".telvoro" / "bin");
    fs::create_symlink("/usr/bin/true", home_ / ".telvoro" / "bin" / "claude");
    for (const fs::path& p : {home_, home_ / ".telvoro", home_ / ".telvoro" / "bin"}) own(p, kUser);
    machost::remove_old_claude_shims(home_);
    EXPECT_TRUE(exists_here(home_ / ".telvoro" / "bin" / "claude"));
}

TEST_F(ClaudeShims, ALinkPlantedOnTheWayLeavesWhatItLeadsToAsItIs) {
    struct Case {
        const char* name;
        fs::path link;    // planted in the user's home
        fs::path target;  // a folder of root's outside the home
    };
    const Case cases[] = {
        {"the .telvoro folder", home_ / ".telvoro", outside_},
        {"the bin folder", home_ / ".telvoro" / "bin", outside_ / "bin"},
        {"the bin folder, to an empty folder", home_ / ".telvoro" / "bin", outside_ / "empty" / "bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(c.target, c.link);
        for (fs::path p = c.link; p != dir_.path(); p = p.parent_path()) own(p, kUser);
        machost::remove_old_claude_shims(home_);
        EXPECT_TRUE(exists_here(outside_ / "bin" / "claude"));
        EXPECT_TRUE(exists_here(outside_ / "shim.off"));
        EXPECT_TRUE(fs::is_directory(outside_ / "empty" / "bin"));
    }
}

}  // namespace telvoro::claude_shims_test
