// At start, the agent's own folders of a user's home that an older root agent
// made go to the home's owner, and nothing else of the home does; in root's
// own home nothing changes.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/earlier_root_files.h"
#include "fakes/temp_dir.h"

namespace telvoro::earlier_root_files_test {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kUser = 65533;

uid_t owner_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

TEST(EarlierRootFiles, OnlyTheAgentsFoldersOfAUsersHomeAreHandedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing files over needs root";
    for (const uid_t home_owner : {kUser, uid_t{0}}) {
        SCOPED_TRACE(home_owner);
        TempDir dir("telvoro-earlier-root");
        const fs::path home = dir / "home";
        for (const char* folder : kAgentHomeFolders) testing::put(home / folder / "older" / "made", "x");
        testing::put(home / "telvoro" / "shared" / "install", "x");
        testing::put(home / ".telvoro" / "other" / "kept", "x");
        ASSERT_EQ(::chown(home.c_str(), home_owner, home_owner), 0);

        hand_over_earlier_root_files(home);

        for (const char* folder : kAgentHomeFolders) {
            for (const fs::path& made : {home / folder, home / folder / "older" / "made"}) {
                EXPECT_EQ(owner_of(made), home_owner) << made;
            }
        }
        EXPECT_EQ(owner_of(home / "telvoro"), 0u);
        // ".telvoro" holds the sessions folder: the folder itself is handed
        // over, and nothing in it that is not the agent's.
        EXPECT_EQ(owner_of(home / ".telvoro"), home_owner);
        EXPECT_EQ(owner_of(home / ".telvoro" / "other"), 0u);
        EXPECT_EQ(owner_of(home / "telvoro" / "shared" / "install"), 0u);
    }
}

}  // namespace telvoro::earlier_root_files_test
