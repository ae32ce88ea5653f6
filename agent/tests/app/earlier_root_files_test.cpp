// At start, the agent's own folders of a user's home that an older root agent
// made go to the home's owner, and nothing else of the home does; in root's
// own home nothing changes. A root folder the user renamed to one of the
// agent's names, the install's identity above all, stays root's.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/earlier_root_files.h"
#include "fakes/log_capture.h"
#include "fakes/planted_entries.h"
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

        hand_over_earlier_root_files(home, home / "telvoro" / ".telbon");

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

// The identity an earlier root install kept in the home, 0700 with its key
// 0600, renamed by the home's user to each of the agent's names (the user
// owns the folders above, so the rename needs no right on root's folder).
TEST(EarlierRootFiles, AnIdentityRenamedToAnAgentsFolderStaysRootsWhateverItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing files over needs root";
    std::vector<std::string> names(std::begin(kAgentHomeFolders), std::end(kAgentHomeFolders));
    names.emplace_back(".telvoro");
    const std::vector<std::pair<std::string, mode_t>> identity{
        {"", 0700}, {"deviceuuid.txt", 0644}, {"cloudcerts", 0700}, {"cloudcerts/UserCert.key", 0600}};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TempDir dir("telvoro-earlier-root");
        const fs::path home = dir / "home";
        const fs::path planted = home / name;
        testing::put(planted / "cloudcerts" / "UserCert.key", "key");
        testing::put(planted / "deviceuuid.txt", "id");
        for (const auto& [file, mode] : identity) ASSERT_EQ(::chmod((planted / file).c_str(), mode), 0);
        for (fs::path above = planted.parent_path(); above != dir.path(); above = above.parent_path()) {
            ASSERT_EQ(::chown(above.c_str(), kUser, kUser), 0);
        }

        hand_over_earlier_root_files(home, home / "telvoro" / ".telbon");

        for (const auto& [file, mode] : identity) {
            struct stat info {};
            ASSERT_EQ(::lstat((planted / file).c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u) << file;
            EXPECT_EQ(info.st_mode & 07777, mode) << file;
        }
    }
}

// The identity where the layout found it at start is known by what it is:
// moved into the store while the agent starts, it stays root's even though
// its modes would let the owner read it.
TEST(EarlierRootFiles, TheIdentityTheLayoutNamesIsNeverHanded) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing files over needs root";
    TempDir dir("telvoro-earlier-root");
    const fs::path home = dir / "home";
    const fs::path store = home / "telvoro" / "automation";
    testing::put(store / "ids", "id");
    testing::put(store / "runs" / "r1", "x");
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);

    hand_over_earlier_root_files(home, store);

    for (const fs::path& path : {store, store / "ids", store / "runs", store / "runs" / "r1"}) {
        EXPECT_EQ(owner_of(path), 0u) << path;
    }
}

// An older root agent made ".telvoro" and its sessions folder owner-only for
// root: they are handed, as all they hold is what the agent makes there, and
// what in them the owner could not read stays root's. Anything else in them
// and they are left, with all they hold.
TEST(EarlierRootFiles, TheAgentsOwnerOnlyFoldersAreHandedOnlyWhenTheyHoldWhatTheAgentMakesThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing files over needs root";
    using testing::Planted;
    struct Case {
        const char* name;
        std::vector<Planted> entries;  // under the home
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases{
        {"an older agent's",
         {{".telvoro/", 0700, 0, true},
          {".telvoro/sessions/", 0700, 0, true},
          {".telvoro/sessions/0b7d2c1e-5a4f-4c3b-9d2e-1f0a9b8c7d6e.json", 0600, 0, false},
          {".telvoro/sessions/0b7d2c1e-5a4f-4c3b-9d2e-1f0a9b8c7d6e.log", 0644, 0, true},
          {".telvoro/bin/", 0755, 0, true}},
         {"handed to the home's owner: 4, kept as they were: 1"}},
        {"a sessions folder holding something else",
         {{".telvoro/", 0700, 0, true},
          {".telvoro/sessions/", 0700, 0, false},
          {".telvoro/sessions/0b7d2c1e-5a4f-4c3b-9d2e-1f0a9b8c7d6e.json", 0644, 0, false},
          {".telvoro/sessions/notes.txt", 0644, 0, false}},
         {"in .telvoro/sessions left as they were: the owner could not enter and list it",
          "handed to the home's owner: 1, kept as they were: 1"}},
        {"a dot folder holding something else",
         {{".telvoro/", 0700, 0, false},
          {".telvoro/sessions/", 0755, 0, false},
          {".telvoro/sessions/0b7d2c1e-5a4f-4c3b-9d2e-1f0a9b8c7d6e.json", 0644, 0, false},
          {".telvoro/other/", 0755, 0, false}},
         {"in .telvoro/sessions left as they were: the owner could not reach it",
          "in .telvoro left as they were: the owner could not enter and list it",
          "handed to the home's owner: 0, kept as they were: 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("telvoro-earlier-root");
        const fs::path home = dir / "home";
        testing::plant(home, c.entries);
        ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        const testing::LogCapture log;

        hand_over_earlier_root_files(home, home / "telvoro" / ".telbon");

        testing::expect_owners(home, c.entries, kUser);
        for (const std::string& line : c.logged) EXPECT_EQ(log.count(line), 1u) << line << "\n" << log.text();
        // What a folder left holds is never named.
        for (const char* inside : {"0b7d2c1e", "notes", "other"}) EXPECT_FALSE(log.has(inside)) << inside;
    }
}

}  // namespace telvoro::earlier_root_files_test
