// What an earlier root process left in the agent's folders of a home goes to
// the home's owner entry by entry, and nothing outside the home changes
// whatever the home's user planted: links on the way or inside, a second
// name of a root file, a folder deeper than the walk goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fakes/planted_entries.h"
#include "fakes/temp_dir.h"
#include "platform/home_handover.h"

namespace telvoro::home_handover_test {

namespace fs = std::filesystem;
using platform::hand_over_root_entries;
using testing::slurp;
using testing::TempDir;
using testing::expect_owners;
using testing::Planted;
using testing::plant;
using testing::put;

constexpr uid_t kOwner = 65533;
// A group that is neither root's nor the owner's own, used to see whether an entry's group is
// kept. The owner counts as a member only where a test adds it to the groups.
constexpr gid_t kOtherGroup = 65530;

// A snapshot for before-and-after comparison. The defaulted equality covers every field, and mode
// holds the file type as well as the permission bits, so an entry swapped for another kind also
// differs.
struct Seen {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string text;
    bool operator==(const Seen&) const = default;
};

Seen seen(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    std::string text;
    // Only regular files are read: reading a link would follow it, and reading a FIFO would wait
    // for a writer.
    if (S_ISREG(info.st_mode)) text = slurp(path);
    return {info.st_uid, info.st_gid, info.st_mode, text};
}

uid_t owner_of(const fs::path& path) {
    struct stat info {};
    // A missing path gives the largest id, which equals neither 0 nor kOwner, so either ownership
    // check fails on it.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// The root-owned tree beside the home stands for the rest of the system. A test arranges its
// entries, calls note_outside, hands folders over and then calls expect_outside_unchanged. The
// order matters, because whatever is changed outside after the note counts as damage.
class HomeHandover : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "handing files over needs root";
        fs::create_directories(home);
        fs::create_directories(outside / "folder");
        put(outside / "secret", "root's own");
        put(outside / "folder" / "inner", "inner");
        // Closed to the owner, so a link that led here would reach something the owner could not
        // have opened.
        ASSERT_EQ(::chmod((outside / "folder").c_str(), 0700), 0);
        ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }

    // Opens the home anew for each call and closes it on return; the folder names are relative to
    // that descriptor. The vector keeps the names alive until the walk has finished.
    platform::HandoverCounts hand_over(std::initializer_list<std::string> folders) {
        UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(fd);
        const std::vector<std::string> names(folders);
        return hand_over_root_entries(fd.get(), to, names);
    }

    void expect_outside_unchanged() {
        for (const fs::path& path : {outside, outside / "secret", outside / "folder", outside / "folder" / "inner"}) {
            // The lookup throws when a path was never noted, so forgetting note_outside fails the
            // test instead of passing it.
            EXPECT_EQ(seen(path), before.at(path.string())) << path;
        }
        EXPECT_FALSE(fs::exists(outside / "folder" / "made"));
    }

    void note_outside() {
        for (const fs::path& path : {outside, outside / "secret", outside / "folder", outside / "folder" / "inner"}) {
            // emplace keeps the first snapshot of a path, so a second call without clearing the
            // map would not refresh it.
            before.emplace(path.string(), seen(path));
        }
    }

    // The owner starts with only its own group and no known identity folder. A test that needs
    // more changes this member before calling hand_over.
    platform::HandoverTo to{.uid = kOwner, .gid = kOwner, .groups = {kOwner}, .identity = {}, .owner_only = {}};
    TempDir dir{"telvoro-handover"};
    fs::path home = dir / "home";
    fs::path outside = dir / "outside";
    std::map<std::string, Seen> before;
};

TEST_F(HomeHandover, EveryRootEntryOfAFolderBecomesTheOwnersAndWhatItsLinksNameStaysRoots) {
    const fs::path store = home / "telvoro" / "automation";
    fs::create_directories(store / "automations" / "a-000001" / "messages" / "process");
    fs::create_directories(store / "runs" / "a-000001" / "r1");
    put(store / "automations" / "a-000001" / "automation.json", "{}");
    put(store / "automations" / "a-000001" / "messages" / "process" / "m1.json", "{}");
    put(store / "runs" / "a-000001" / "r1" / "result.html", "<p>");
    ASSERT_EQ(::mkfifo((store / "runs" / "fifo").c_str(), 0644), 0);
    fs::create_symlink(outside / "secret", store / "to-secret");
    fs::create_symlink(outside / "folder", store / "runs" / "to-folder");
    // A second name of a root file: it could be any of the system's.
    ASSERT_EQ(::link((outside / "secret").c_str(), (store / "hard").c_str()), 0);
    // The owner's folder holding a root file, and a root entry of another group.
    fs::create_directories(store / "mine");
    put(store / "mine" / "root-made", "x");
    // Only the folder changes hands; "root-made" inside stays root's. The walk must therefore
    // enter a folder that it has no need to hand over itself.
    ASSERT_EQ(::chown((store / "mine").c_str(), kOwner, kOwner), 0);
    put(store / "grouped", "x");
    ASSERT_EQ(::chown((store / "grouped").c_str(), 0, kOtherGroup), 0);
    // The install's folder above the store stays root's.
    note_outside();
    const auto hard_before = seen(store / "hard");

    // "telvoro/node" does not exist, and naming it must add no problem.
    const auto counts = hand_over({"telvoro/automation", "telvoro/node"});

    EXPECT_TRUE(counts.problems.empty());
    EXPECT_EQ(owner_of(home / "telvoro"), 0u);
    std::size_t walked = 0;
    // The iterator does not follow folder links by default, so "to-folder" counts as one entry and
    // "inner" is not visited. That gives 16 entries here without "hard"; taking away "mine" and
    // adding the store itself gives 16 handed as well.
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
        if (entry.path() == store / "hard") continue;
        ++walked;
        EXPECT_EQ(owner_of(entry.path()), kOwner) << entry.path();
    }
    EXPECT_EQ(owner_of(store), kOwner);
    EXPECT_EQ(walked, counts.handed);  // the store itself in, the owner's "mine" out
    EXPECT_EQ(seen(store / "hard"), hard_before);
    // The one entry kept is "hard": giving it away would give away "secret" too, since both names
    // lead to the same file.
    EXPECT_EQ(counts.kept, 1u);
    struct stat grouped {};
    ASSERT_EQ(::lstat((store / "grouped").c_str(), &grouped), 0);
    // A group other than root's survives the handover, while the file of root's group checked next
    // takes the owner's group.
    EXPECT_EQ(grouped.st_gid, kOtherGroup);
    struct stat made {};
    ASSERT_EQ(::lstat((store / "runs" / "a-000001" / "r1" / "result.html").c_str(), &made), 0);
    EXPECT_EQ(made.st_gid, kOwner);
    expect_outside_unchanged();
}

TEST_F(HomeHandover, ALinkOnTheWayToAFolderIsAProblemAndItsTargetStaysAsItIs) {
    fs::create_directories(outside / "folder" / "automation" / "runs");
    before.clear();
    struct Case {
        const char* name;
        fs::path link;
        fs::path target;
        std::string folder;
    };
    // Both cases lead to the same outside folder. In the first the link is a parent, so
    // "automation" is found beyond it; in the second the link stands at the folder's own name.
    const std::array cases{
        Case{"the home's folder", home / "telvoro", outside / "folder", "telvoro/automation"},
        Case{"the folder itself", home / "other" / "automation", outside / "folder" / "automation", "other/automation"},
    };
    fs::create_directories(home / "other");
    // Noted only after "automation" was made outside, so that the test's own preparation is not
    // taken for a change.
    note_outside();
    const auto automation_before = seen(outside / "folder" / "automation");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_symlink(c.target, c.link);
        const auto counts = hand_over({c.folder});
        ASSERT_EQ(counts.problems.size(), 1u);
        EXPECT_EQ(counts.problems[0].folder, c.folder);
        EXPECT_EQ(counts.handed, 0u);
        // owner_of looks at the link itself, so this shows that even the link was not given to the
        // owner.
        EXPECT_EQ(owner_of(c.link), 0u);
        EXPECT_EQ(seen(outside / "folder" / "automation"), automation_before);
        EXPECT_EQ(owner_of(outside / "folder" / "automation" / "runs"), 0u);
        expect_outside_unchanged();
    }
}

TEST_F(HomeHandover, AMissingFolderIsNoProblemAndTheOwnersEntriesStayAsTheyAre) {
    fs::create_directories(home / ".telvoro" / "sessions");
    put(home / ".telvoro" / "sessions" / "own.json", "{}");
    ASSERT_EQ(::chown((home / ".telvoro").c_str(), kOwner, kOwner), 0);
    // The foreign group is the telltale: had the walk handed over entries that already belong to
    // the owner, it could have replaced this group with the owner's.
    ASSERT_EQ(::chown((home / ".telvoro" / "sessions").c_str(), kOwner, kOtherGroup), 0);
    ASSERT_EQ(::chown((home / ".telvoro" / "sessions" / "own.json").c_str(), kOwner, kOtherGroup), 0);

    const auto counts = hand_over({"telvoro/agent-hooks", ".telvoro/sessions"});

    EXPECT_TRUE(counts.problems.empty());
    EXPECT_EQ(counts.handed, 0u);
    EXPECT_EQ(seen(home / ".telvoro" / "sessions" / "own.json").gid, kOtherGroup);
}

TEST_F(HomeHandover, AFolderOfThousandsOfEntriesIsWalkedWholeAndTheDeepestLevelsStay) {
    const fs::path runs = home / "runs";
    fs::create_directories(runs);
    constexpr int kEntries = 3000;  // several buffers of names
    for (int i = 0; i < kEntries; ++i) {
        UniqueFd made(::open((runs / ("r" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(made);
    }
    fs::path deep = home / "deep";
    // With M as the depth limit the loop runs M + 2 times and builds that many nested "d" folders
    // below "deep". Levels 1 to M are handed over, level M + 1 is kept, and level M + 2 is not
    // reached. Together with "runs", "deep" and the 3000 files this makes 3000 + 2 + M handed.
    for (std::size_t level = 0; level <= platform::kHandoverMaxDepth + 1; ++level) deep /= "d";
    fs::create_directories(deep);

    const auto counts = hand_over({"runs", "deep"});

    EXPECT_TRUE(counts.problems.empty());
    // Steps of 499 sample seven files from r0 to r2994, so names from all along the range are
    // checked without looking at each one.
    for (int i = 0; i < kEntries; i += 499) EXPECT_EQ(owner_of(runs / ("r" + std::to_string(i))), kOwner);
    // The first folder too deep is neither handed nor walked, and counted once.
    EXPECT_EQ(counts.handed, kEntries + 2 + platform::kHandoverMaxDepth);
    EXPECT_EQ(counts.kept, 1u);
    EXPECT_EQ(owner_of(deep.parent_path()), 0u);
    // The parent of the deepest folder is level M + 1 and still root's; its own parent is level M,
    // the last one handed over.
    EXPECT_EQ(owner_of(deep.parent_path().parent_path()), kOwner);
}

TEST_F(HomeHandover, OnlyWhatTheOwnerCouldAlreadyReadIsHandedAndNoIdentityEver) {
    const fs::path store = home / "telvoro" / "automation";
    fs::create_directories(store);
    constexpr gid_t kRoot = 0;
    // Each row gives a path, a mode, a group and whether the owner should end up with it. Mode
    // 0711 lets the owner pass through but not list, which is not enough. In "notgrouped" the mode
    // 0705 would let others in, but a member of the group is judged by the middle digit, 0, and is
    // shut out.
    const std::array entries{
        // The store an older root agent made.
        Planted{"honest/", 0755, kRoot, true},
        Planted{"honest/run.json", 0644, kRoot, true},
        Planted{"honest/secret", 0600, kRoot, false},
        // Root folders the home's user renamed in, near and deep.
        Planted{"closed/", 0700, kRoot, false},
        Planted{"closed/inner.json", 0644, kRoot, false},
        Planted{"closed/open/", 0755, kRoot, false},
        Planted{"closed/open/f", 0644, kRoot, false},
        Planted{"honest/a/", 0755, kRoot, true},
        Planted{"honest/a/b/", 0755, kRoot, true},
        Planted{"honest/a/b/closed/", 0700, kRoot, false},
        Planted{"honest/a/b/closed/f", 0644, kRoot, false},
        Planted{"searchable/", 0711, kRoot, false},
        Planted{"searchable/f", 0644, kRoot, false},
        // The owner's groups: root's group is not one, the other group is,
        // and then its bits count, not the others'.
        Planted{"rootgroup/", 0750, kRoot, false},
        Planted{"grouped/", 0750, kOtherGroup, true},
        Planted{"grouped/f", 0640, kOtherGroup, true},
        Planted{"notgrouped/", 0705, kOtherGroup, false},
        // Named as the identity's files are, whatever their mode.
        Planted{"honest/device.key", 0644, kRoot, false},
        Planted{"honest/UserCert.pem", 0644, kRoot, false},
        Planted{"honest/cloudcerts/", 0755, kRoot, false},
        Planted{"honest/cloudcerts/f", 0644, kRoot, false},
        // The identity's folder, known by what it is under a name of the store's.
        Planted{"runs/", 0755, kRoot, false},
        Planted{"runs/ids", 0644, kRoot, false},
    };
    plant(store, entries);
    struct stat identity {};
    // The identity's folder is told by device and inode, so these can only be read once the tree
    // has been planted.
    ASSERT_EQ(::stat((store / "runs").c_str(), &identity), 0);
    // Must be set before the handover: "grouped" is handed only because the owner is now a member
    // of its group.
    to.groups = {kOwner, kOtherGroup};
    to.identity = {{identity.st_dev, identity.st_ino}};

    const auto counts = hand_over({"telvoro/automation"});

    EXPECT_TRUE(counts.problems.empty());
    expect_owners(store, entries, kOwner);
    EXPECT_EQ(owner_of(store), kOwner);
    // Six rows are marked as handed, and the store itself, which has no row, makes seven.
    EXPECT_EQ(counts.handed, 1 + std::ranges::count(entries, true, &Planted::handed));
    // What the walk met and left: the seven folders below, each once, and the
    // three files beside them; nothing inside a folder left.
    EXPECT_EQ(counts.kept, 10u);
    EXPECT_EQ(seen(store / "grouped" / "f").gid, kOtherGroup);
    // Each root folder left is named once, and nothing it holds.
    std::set<std::string> left;
    for (const auto& folder : counts.left) left.insert(folder.folder);
    const std::set<std::string> expected{"telvoro/automation/closed",          "telvoro/automation/honest/a/b/closed",
                                         "telvoro/automation/honest/cloudcerts", "telvoro/automation/searchable",
                                         "telvoro/automation/rootgroup",       "telvoro/automation/notgrouped",
                                         "telvoro/automation/runs"};
    EXPECT_EQ(left, expected);
    // The set above would hide a folder reported twice; comparing the sizes catches it.
    EXPECT_EQ(counts.left.size(), expected.size());
}

TEST_F(HomeHandover, AFolderTheOwnerCouldNotReachOrListStaysAsItIsWithAllItHolds) {
    struct Case {
        const char* name;
        std::string folder;
        // Chooses the call: true walks the folder with all it holds, false hands over the folder's
        // own entry only.
        bool whole;
        std::vector<Planted> entries;  // under the home
    };
    // The cases share one home, so each uses names of its own. In the last one "dotted" is handed
    // while "dotted/other" stays root's though it is just as open, which shows that the
    // single-folder call does not descend.
    const std::array cases{
        Case{"the way to it is closed", "way/automation", true,
             {{"way/", 0700, 0, false}, {"way/automation/", 0755, 0, false}, {"way/automation/f", 0644, 0, false}}},
        Case{"the folder is closed", "shut", true, {{"shut/", 0700, 0, false}, {"shut/f", 0644, 0, false}}},
        Case{"the folder alone, closed", "dot", false,
             {{"dot/", 0700, 0, false}, {"dot/deviceuuid.txt", 0644, 0, false}}},
        Case{"the folder alone, open", "dotted", false,
             {{"dotted/", 0755, 0, true}, {"dotted/other/", 0755, 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant(home, c.entries);
        platform::HandoverCounts counts;
        if (c.whole) {
            counts = hand_over({c.folder});
        } else {
            UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // This call adds to counts passed in by the caller instead of returning its own, hence
            // the fresh object for each case.
            platform::hand_over_root_folder(fd.get(), to, c.folder, counts);
        }
        EXPECT_TRUE(counts.problems.empty());
        expect_owners(home, c.entries, kOwner);
        // The first row is the outermost folder. If that one stays, exactly one folder is
        // reported, under the full name asked for: with "way" closed the report still says
        // "way/automation".
        const bool left = !c.entries.front().handed;
        EXPECT_EQ(counts.kept, left ? 1u : 0u);
        ASSERT_EQ(counts.left.size(), left ? 1u : 0u);
        if (left) {
            EXPECT_EQ(counts.left[0].folder, c.folder);
        }
    }
}

}  // namespace telvoro::home_handover_test
