// The link processes' folder in a user's home, prepared by a root agent: made
// and made owner-only as the home's owner, so a link planted on the way
// leaves root's folders as they were; in root's home nothing changes.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "vip/lumolink_folder.h"

namespace telvoro::lumolink_folder_test {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kUser = 65533;

struct Seen {
    uid_t uid;
    mode_t mode;
    bool operator==(const Seen&) const = default;
};

// lstat describes a link itself, and the mode keeps its file type bits, so a link standing where a
// folder is expected never compares equal to S_IFDIR | 0700.
Seen seen(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {info.st_uid, info.st_mode};
}

class LumoLinkFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        // Others must be able to pass through the temp folder, or work done as kUser could not
        // reach the home inside it.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        fs::create_directories(roots / "inside");
        ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
    }

    // A home whose install folder is root's and whose virtual-IP folder is `virtualip_owner`'s.
    void make_home(uid_t home_owner, uid_t virtualip_owner) {
        // remove_all deletes a planted link without following it, so the last case's home goes
        // while roots stays. The telvoro folder made next is root's, as the test runs as root.
        fs::remove_all(home);
        fs::create_directories(home / "telvoro" / "virtualip");
        ASSERT_EQ(::chown(home.c_str(), home_owner, home_owner), 0);
        ASSERT_EQ(::chown((home / "telvoro" / "virtualip").c_str(), virtualip_owner, virtualip_owner), 0);
    }

    void plant(const fs::path& link, const fs::path& target) {
        fs::create_symlink(target, link);
        // lchown changes the link's own owner; chown would follow it and hand roots to kUser, or
        // fail on a target that does not exist.
        ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
    }

    TempDir dir{"telvoro-lumolink-folder"};
    fs::path home = dir / "home";
    fs::path roots = dir / "roots";
    fs::path virtualip = home / "telvoro" / "virtualip";
};

TEST_F(LumoLinkFolder, ALinkPlantedOnTheWayLeavesRootsFolderAsItWas) {
    // Taken once, ahead of all cases: roots is 0755 here, so a link followed while making the
    // folder owner-only would show as a changed mode or owner.
    const Seen before = seen(roots);
    const Seen inside_before = seen(roots / "inside");
    struct Case {
        const char* name;
        fs::path link;
        fs::path target;
    };
    for (const Case& c : {Case{"the folder itself", virtualip / "lumolink", roots},
                          Case{"the virtual-IP folder", virtualip, roots},
                          Case{"a link to a folder not there yet", virtualip / "lumolink", roots / "new"}}) {
        SCOPED_TRACE(c.name);
        make_home(kUser, kUser);
        // make_home left a real folder under this name, which has to go before a link can take it;
        // the parent becomes the user's too, as planting a link there needs write access to it.
        if (c.link == virtualip) {
            fs::remove(virtualip);
            ASSERT_EQ(::chown((home / "telvoro").c_str(), kUser, kUser), 0);
        }
        plant(c.link, c.target);
        EXPECT_FALSE(vip::prepare_lumolink_folder(virtualip));
        EXPECT_EQ(seen(roots), before);
        EXPECT_EQ(seen(roots / "inside"), inside_before);
        EXPECT_FALSE(fs::exists(roots / "new"));
        EXPECT_FALSE(fs::exists(roots / "lumolink"));
    }
}

TEST_F(LumoLinkFolder, TheFolderIsTheOwnersAloneInAUsersHomeAndRootsInRoots) {
    struct Case {
        const char* name;
        uid_t home_owner;
        uid_t virtualip_owner;
        bool folder_there;  // the owner's, open to all
    };
    // The first case expects kUser although the virtual-IP folder is root's: the owner follows the
    // home, not the parent folder.
    for (const Case& c : {Case{"a user's home, nothing made yet", kUser, 0, false},
                          Case{"a user's home, the user's open folder", kUser, kUser, true},
                          Case{"root's home", 0, 0, false},
                          Case{"a user's home, an older root agent's folder", kUser, kUser, false}}) {
        SCOPED_TRACE(c.name);
        make_home(c.home_owner, c.virtualip_owner);
        if (c.folder_there) {
            fs::create_directory(virtualip / "lumolink");
            ASSERT_EQ(::chmod((virtualip / "lumolink").c_str(), 0777), 0);
            ASSERT_EQ(::chown((virtualip / "lumolink").c_str(), kUser, kUser), 0);
        }
        // Picked by the end of the case's name, so renaming that case changes its setup. The
        // folder is root's with 0700 already, and the expected result keeps owner 0 instead of
        // turning to kUser.
        const bool older = std::string_view(c.name).ends_with("agent's folder");
        if (older) {
            ASSERT_TRUE(fs::create_directory(virtualip / "lumolink"));
            ASSERT_EQ(::chmod((virtualip / "lumolink").c_str(), 0700), 0);
        }
        ASSERT_TRUE(vip::prepare_lumolink_folder(virtualip));
        EXPECT_EQ(seen(virtualip / "lumolink"), (Seen{older ? 0 : c.home_owner, S_IFDIR | 0700}));
    }
}

}  // namespace telvoro::lumolink_folder_test
