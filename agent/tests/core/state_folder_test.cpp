// A root agent keeps its state only where no other account can rename a
// folder on the way or put a link in its place.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/state_folder.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro::state_folder_test {

namespace fs = std::filesystem;
using testing::TempDir;

// Passed to chown as a bare number, so no account with this uid has to exist on the machine.
constexpr uid_t kUser = 65533;

// Gives each test two trees under one temporary folder: home, where every level belongs to kUser,
// and roots, which belongs to root and is closed to others. The tests add further folders and
// links beside them.
class StateFolder : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the bodies can rely on
    // being root and on both trees being in place.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "folders of other accounts need root";
        // The top folder lies on the way to every path used here. It gets a mode that others
        // cannot write, so that a refusal comes from the folder a case is about.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        // A user's home with the per-user layout's folders, all the user's.
        fs::create_directories(home / "telvoro" / ".telbon");
        // The folders were just made by root and chown does not descend, so each level is handed
        // over by itself.
        for (const fs::path& mine : {home, home / "telvoro", home / "telvoro" / ".telbon"}) {
            ASSERT_EQ(::chown(mine.c_str(), kUser, kUser), 0);
        }
        fs::create_directories(roots);
        ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    }

    // Sets the mode with chmod after creation, because the umask would cut bits such as 0777 from
    // a new folder. The owner number also serves as the group, and parents made on the way stay
    // root's.
    static void make(const fs::path& folder, mode_t mode, uid_t owner = 0) {
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    }

    TempDir dir{"telvoro-state-folder"};
    fs::path home = dir / "home";
    fs::path roots = dir / "roots";
};

TEST_F(StateFolder, OnlyAPlaceNoOtherAccountCanChangeIsRoots) {
    make(dir / "open", 0777);
    make(dir / "sticky", 01777);
    // In a sticky folder other accounts cannot rename or remove an entry of root's, so a root
    // folder that already exists there is accepted. A name not made yet, as in the later case
    // "sticky/state", could still be taken by anyone.
    make(dir / "sticky" / "made", 0700);
    make(dir / "group", 0770);
    // make() left the group at 0. With 0770, the folder becomes writable by another account's
    // group only through this change.
    ASSERT_EQ(::chown((dir / "group").c_str(), 0, 65530), 0);
    fs::create_directory_symlink(roots, dir / "roots-link");
    fs::create_directory_symlink(home / "telvoro", dir / "to-home");
    fs::create_directory_symlink(roots, home / "telvoro" / ".telbon" / "telvoroagent");
    // lchown changes the link itself. A plain chown would follow it and give roots to the user,
    // which would spoil the cases that expect roots to be root's.
    ASSERT_EQ(::lchown((home / "telvoro" / ".telbon" / "telvoroagent").c_str(), kUser, kUser), 0);
    struct Case {
        const char* name;
        fs::path state;
        std::optional<std::string> why;  // none: root's alone
    };
    const std::string user = std::to_string(kUser);
    // Each reason names the first folder on the way that fails. The user's own link to roots is
    // therefore reported as home, since home already belongs to uid 65533 before the link is
    // reached.
    for (const Case& c : {
             Case{"root's folder, state not made yet", roots / "state", std::nullopt},
             Case{"root's link to root's folder", dir / "roots-link" / "state", std::nullopt},
             Case{"root's folder in a sticky one", dir / "sticky" / "made" / "state", std::nullopt},
             Case{"a dot-dot after root's folders", roots / ".." / "roots" / "state", std::nullopt},
             Case{"the per-user layout's folder in a user's home", home / "telvoro" / ".telbon" / "telvoroagent" / "x",
                  (home).string() + " belongs to uid " + user},
             Case{"a link of the user's to root's folder", home / "telvoro" / ".telbon" / "telvoroagent",
                  home.string() + " belongs to uid " + user},
             Case{"root's link into a user's home", dir / "to-home" / "state",
                  home.string() + " belongs to uid " + user},
             Case{"a folder anyone may write", dir / "open" / "state",
                  (dir / "open").string() + " may be written by other accounts"},
             Case{"not made yet in a sticky folder", dir / "sticky" / "state",
                  (dir / "sticky").string() + " may be written by other accounts"},
             Case{"a folder another group may write", dir / "group" / "state",
                  (dir / "group").string() + " may be written by other accounts"},
             Case{"the state folder itself open to anyone", dir / "open",
                  (dir / "open").string() + " may be written by other accounts"},
         }) {
        SCOPED_TRACE(c.name);
        // Both sides are optionals: nullopt equals nothing but nullopt, and a refusal must match
        // the whole text, folder included.
        EXPECT_EQ(state_folder_not_roots_alone(c.state), c.why);
    }
    // The cases named state folders below roots that do not exist. The check must only look and
    // leave none of them behind.
    EXPECT_TRUE(fs::is_empty(roots));
}

// A root agent's state folder is root's alone, whether it makes it now or an
// older version left it open; another account's folder, and any folder of an
// agent that is not root, keep their modes.
TEST_F(StateFolder, ARootAgentsStateFolderIsClosedToOthers) {
    make(roots / "open", 0755);
    // A file of the agent's own does not make the folder shared, so this one is still closed to
    // 0700. The foreign database file below is what keeps "shared" at 0755.
    std::ofstream(roots / "open" / "telvoro-agent.lock") << "";
    make(roots / "shared", 0755);  // an operator's --state-dir /var/lib
    std::ofstream(roots / "shared" / "other-service.db") << "x";
    make(roots / "closed", 0700);
    make(dir / "users", 0755, kUser);
    // The link may be made before its target, since a symbolic link is only a stored path.
    fs::create_directory_symlink(roots / "open-target", roots / "linked");
    make(roots / "open-target", 0750);
    // status() follows links, so "linked" reports the mode of open-target, which is the folder
    // that has to change from 0750 to 0700.
    const auto mode = [](const fs::path& folder) { return fs::status(folder).permissions() & fs::perms::all; };
    struct Case {
        const char* name;
        fs::path state;
        bool as_root;
        fs::perms expected;
        bool logged;
    };
    const auto mask = fs::perms::owner_all;
    // This is 0777 without 0020 and 0002, so 0755: what the umask 022 set below leaves of a new
    // folder, and also the mode the "shared" and "users" folders were given.
    const fs::perms umasked = fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write;
    for (const Case& c : {
             Case{"made now", roots / "new" / "state", true, mask, false},
             Case{"made now, a slash at the end", roots / "slash" / "state/", true, mask, false},
             Case{"left open by an older version", roots / "open", true, mask, true},
             Case{"through root's link", roots / "linked", true, mask, true},
             Case{"shared with what is not the agent's", roots / "shared", true, umasked, false},
             Case{"already closed", roots / "closed", true, mask, false},
             Case{"another account's", dir / "users", true, umasked, false},
             Case{"not root", roots / "plain" / "state", false, umasked, false},
         }) {
        SCOPED_TRACE(c.name);
        const mode_t before = ::umask(022);
        // A new capture for each case, so the count below holds nothing from earlier ones.
        const testing::LogCapture log;
        ASSERT_TRUE(make_state_folder(c.state, c.as_root));
        ::umask(before);
        EXPECT_EQ(mode(c.state), c.expected);
        EXPECT_EQ(log.count("was readable by others - now 0700"), c.logged ? 1u : 0u) << log.text();
    }
    {
        // The loop already ran over this folder once. A second call must report it again, once,
        // and still succeed.
        const testing::LogCapture log;
        ASSERT_TRUE(make_state_folder(roots / "shared", true));
        EXPECT_EQ(log.count("holds more than the agent's state: its mode is left as it is"), 1u) << log.text();
    }
    EXPECT_EQ(mode(roots / "new"), umasked);  // the folders above keep the usual mode
    // A plain file stands where a parent folder is needed, so the state folder cannot be made and
    // the call returns false.
    std::ofstream(roots / "file") << "x";
    EXPECT_FALSE(make_state_folder(roots / "file" / "state", true));
}

}  // namespace telvoro::state_folder_test
