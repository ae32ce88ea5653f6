/*
 * Checks where tel-vipd is looked for and which copies are accepted, along with service detection,
 * the path of tel-link and the decoding of release keys. The Companions fixture gives each test
 * its own install layout and clears the environment variables that steer the search. RootOnly adds
 * a log file and skips unless run as root, since its tests hand files to another owner. spoils()
 * lists ways to arrange a daemon's path, some harmless and some not; one test puts them to
 * why_not_root_only directly, another to locate_vipd_binary for each candidate, with the root
 * rules on and off.
 */
#include "core/companions.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/layout.h"
#include "core/log.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// An unused user id, for files and folders root did not make its own.
constexpr uid_t kUser = 65533;

TEST(RunningAsService, SignsOfAServiceManager) {
    struct Case {
        const char* invocation_id;
        const char* xpc_service_name;
        std::optional<std::string_view> first;
        bool expected;
    };
    // Either variable is enough by itself, but an invocation id of "0" or two empty values say
    // nothing. The first argument has to be exactly "service"; with a capital S it does not count.
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt, false},
        {"0", nullptr, std::nullopt, false},
        {"", "", "run", false},
        {"3f2a9c", nullptr, std::nullopt, true},
        {nullptr, "com.telvoro.agent", std::nullopt, true},
        {"0", "0", "service", true},
        {nullptr, nullptr, "Service", false},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined, so null is printed as a dash.
        EXPECT_EQ(running_as_service_given(c.invocation_id, c.xpc_service_name, c.first), c.expected)
            << (c.invocation_id ? c.invocation_id : "-") << " " << (c.xpc_service_name ? c.xpc_service_name : "-")
            << " " << c.first.value_or("-");
    }
}

TEST(CompanionPaths, LinkBinaryBesideTheDaemon) {
    // The folder is not always what std::filesystem's parent_path gives: for "a/vipd/" that is
    // "a/vipd", while here the trailing slash is ignored and the answer is a/tel-link. The root
    // folder and the empty path have no file name to replace and give ./tel-link.
    const std::pair<const char*, const char*> cases[] = {
        {"a/vipd/tel-vipd", "a/vipd/tel-link"},
        {"/tel-vipd", "/tel-link"},
        {"tel-vipd", "tel-link"},
        {"/", "./tel-link"},
        {"", "./tel-link"},
        {"a/vipd/", "a/tel-link"},
        {"a//vipd", "a/tel-link"},
        {"/opt/x/vipd/tel-vipd", "/opt/x/vipd/tel-link"},
    };
    // Compares strings because two paths count as equal when only the number of slashes between
    // their parts differs.
    for (const auto& [given, expected] : cases) EXPECT_EQ(link_binary_path(given).string(), expected) << given;
    EXPECT_EQ(staged_vipd_path("/s/telvoroagent"), fs::path("/s/telvoroagent/vipd/tel-vipd"));
}

TEST(ReleaseKeys, HexKeysDecodeOnlyWhenWhole) {
    // 64 digits for 32 bytes, with lower case letters in the first half and upper case in the
    // second, so both are covered. Byte 10 comes from digits 20 and 21, "aa".
    const std::string good = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    const auto key = decode_release_key_hex(good);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0x00);
    EXPECT_EQ((*key)[10], 0xaa);
    EXPECT_EQ((*key)[31], 0xff);
    // 63 digits, then 65, then 64 with one that is not hex: each is refused as a whole, with no
    // partial key.
    EXPECT_FALSE(decode_release_key_hex(good.substr(1)));
    EXPECT_FALSE(decode_release_key_hex(good + "0"));
    EXPECT_FALSE(decode_release_key_hex("g" + good.substr(1)));
    EXPECT_FALSE(decode_release_key_hex(""));
    EXPECT_LE(release_public_keys().size(), 1u);
}

class Companions : public ::testing::Test {
protected:
    void SetUp() override {
        // A test run may itself be started by a service manager that sets INVOCATION_ID, which
        // would change the answers. The values are copied before unsetenv, as the pointer from
        // getenv need not outlive it.
        for (const char* name : {"TEL_VIPD_BIN", "INVOCATION_ID", "XPC_SERVICE_NAME"}) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
        layout_.base_dir = root_ / "base";
        layout_.state_dir = root_ / "state";
        layout_.virtualip_dir = root_ / "vip";
    }
    void TearDown() override {
        // The tests may have pointed the log into the temporary folder, which goes away with the
        // fixture right after this.
        reset_log_settings();
        // Unsets all three before restoring, so a variable that a test set but that was absent at
        // the start does not leak into the next one.
        for (const char* name : {"TEL_VIPD_BIN", "INVOCATION_ID", "XPC_SERVICE_NAME"}) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Creates a file with `mode`, its folders 0755.
    fs::path file(const fs::path& path, mode_t mode = 0755) {
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0755);
        // The mode is set by chmod after creation, because a mode given at creation is cut by the
        // umask.
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Leaves out the second argument, with which the RootOnly tests switch the root rules on or
    // off.
    std::optional<fs::path> locate() { return locate_vipd_binary(layout_); }

    std::map<std::string, std::string> saved_;
    TempDir temp_{"telvoro-companions"};
    // Has to stay below temp_: members are initialised in the order they are declared.
    fs::path root_ = temp_.path();
    InstallLayout layout_;
};

TEST_F(Companions, ExecutableFileFollowsLinks) {
    const auto exe = file(root_ / "exe", 0755);
    const auto plain = file(root_ / "plain", 0644);
    const auto owner_only = file(root_ / "owner-only", 0700);
    fs::create_symlink(exe, root_ / "link");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    struct Case {
        fs::path path;
        bool expected;
    };
    // A link is judged by what it leads to, so the dangling one fails like a missing file. The
    // folder shows that an execute bit is not enough: the target must be a regular file.
    const Case cases[] = {
        {exe, true},           {owner_only, true},          {plain, false},  {root_, false},
        {root_ / "link", true}, {root_ / "dangling", false}, {root_ / "missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_executable_file(c.path), c.expected) << c.path;
}

TEST_F(Companions, SearchOrderOutsideAService) {
    EXPECT_EQ(locate(), std::nullopt);

    // The copies are added from the lowest rank to the highest, and each new one must win over
    // those already there: install folder, client data, staged copy, environment variable.
    const auto vip_copy = file(layout_.virtualip_dir / "bin" / "tel-vipd");
    EXPECT_EQ(locate(), vip_copy);

    const auto client_copy =
        file(find_client_data_dir(layout_) / "scripts" / "system" / "virtualip" / "bin" / "tel-vipd");
    EXPECT_EQ(locate(), client_copy);

    // A staged copy that cannot be executed does not count.
    const auto staged = file(staged_vipd_path(layout_.state_dir), 0644);
    EXPECT_EQ(locate(), client_copy);
    ::chmod(staged.c_str(), 0755);
    EXPECT_EQ(locate(), staged);

    const auto mine = file(root_ / "home" / "tel-vipd");
    ::setenv("TEL_VIPD_BIN", mine.c_str(), 1);
    EXPECT_EQ(locate(), mine);

    // A folder or a file without an execute bit falls through silently.
    ::setenv("TEL_VIPD_BIN", (root_ / "home").c_str(), 1);
    EXPECT_EQ(locate(), staged);
    ::chmod(mine.c_str(), 0644);
    ::setenv("TEL_VIPD_BIN", mine.c_str(), 1);
    EXPECT_EQ(locate(), staged);
}

TEST_F(Companions, AsAServiceOnlyARootOwnedPrivateDaemonIsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create files of other owners";
    const auto log_path = root_ / "agent.log";
    set_log_settings(LogSettings{log_path.string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
    ::setenv("INVOCATION_ID", "3f2a9c", 1);
    // INVOCATION_ID makes the agent count as a service. The staged copy is root's own and is what
    // the search must fall back to whenever the path in TEL_VIPD_BIN is refused.
    const auto staged = file(staged_vipd_path(layout_.state_dir));

    struct Case {
        const char* name;
        fs::path path;
        mode_t file_mode;
        mode_t folder_mode;
        uid_t owner;
        bool taken;
        uid_t grandparent_owner = 0;
        gid_t group = 0;
    };
    // The first row has to be a refused one, because the log check at the end looks for its path
    // in the single warning.
    const Case cases[] = {
        {"someone else's file", root_ / "home" / "tel-vipd", 0755, 0755, 1000, false},
        {"root-owned, 0755 in 0755", root_ / "opt" / "tel-vipd", 0755, 0755, 0, true},
        {"root's group may write the file", root_ / "opt2" / "tel-vipd", 0775, 0755, 0, true},
        {"another group may write the file", root_ / "opt3" / "tel-vipd", 0775, 0755, 0, false, 0, kUser},
        {"folder writable by others", root_ / "shared" / "tel-vipd", 0755, 0777, 0, false},
        {"a folder further up belongs to a user", root_ / "user" / "opt" / "tel-vipd", 0755, 0755, 0, false, 65533},
    };
    for (const auto& c : cases) {
        file(c.path, c.file_mode);
        // Rows owned by root take the group from the table; a row with another owner uses the same
        // number for its group.
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner == 0 ? c.group : c.owner), 0);
        ::chmod(c.path.c_str(), c.file_mode);  // chown may clear mode bits
        ::chmod(c.path.parent_path().c_str(), c.folder_mode);
        // For most rows this is the test's top folder, so it is set again each time. Only the last
        // row gives a folder of its own to a user.
        ASSERT_EQ(::chown(c.path.parent_path().parent_path().c_str(), c.grandparent_owner, 0), 0);
        ::setenv("TEL_VIPD_BIN", c.path.c_str(), 1);
        EXPECT_EQ(locate(), c.taken ? c.path : staged) << c.name;
    }

    // One warning per process (so this holds for the first run of this test in
    // a process), naming the first value ignored.
    const std::string log = slurp(log_path);
    const std::string warning = "TEL_VIPD_BIN=" + (root_ / "home" / "tel-vipd").string() +
                                " ignored: as a service the agent takes only a root-owned tel-vipd no one else "
                                "can write (R-9)";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // The first and the last match being at the same place proves that the warning was written
    // exactly once.
    EXPECT_EQ(log.find("TEL_VIPD_BIN="), log.rfind("TEL_VIPD_BIN=")) << log;
}

class RootOnly : public Companions {
protected:
    void SetUp() override {
        // Comes before the skip because gtest runs TearDown even after a skipped SetUp. TearDown
        // unsets the variables, so their old values must have been saved by then.
        Companions::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another owner";
        log_path_ = root_ / "agent.log";
        set_log_settings(LogSettings{log_path_.string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
    }

    // lchown changes a link itself, not its target. A failed ASSERT leaves only this helper, and
    // the calling test goes on.
    static void own(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0); }
    static void mode(const fs::path& path, mode_t bits) { ASSERT_EQ(::chmod(path.c_str(), bits), 0); }

    fs::path log_path_;
};

// Gives `uid` write access to `path` through an access list (the kernel's
// form of it, as setfacl writes it: version 2, then tag, rights and id).
bool let_user_write(const fs::path& path, uid_t uid) {
    // Two, two and four bytes leave no padding, so an entry can be copied into the value as it
    // lies in memory.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t rights;
        std::uint32_t id;
    };
    // Only the second entry names an id, the user who is let in; the others carry ~0u there.
    const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, uid}, {0x04, 7, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
    std::string value(4, '\0');
    // The version fills four bytes, lowest first. With five entries of 8 bytes behind it, the
    // value is 44 bytes long.
    value[0] = 2;
    for (const Entry& entry : entries) value.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    // Returns false where the file system takes no access lists, which fails the case that uses
    // it.
    return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Each case spoils one thing about a root-owned daemon at `path` (its folders
// 0755, all root's); `offender` is the component the answer must name, and
// `writable` tells whether it is named for its mode rather than its owner.
struct Spoil {
    const char* name;
    // user_file is a file owned by kUser outside the tree, for the case that links to it.
    std::function<void(const fs::path& path, const fs::path& user_file)> arrange;
    // A function, since the path differs in each round. An empty one tests as false, which is how
    // the loops recognise a harmless case.
    std::function<fs::path(const fs::path& path, const fs::path& user_file)> offender;  // none: nothing wrong
    bool writable = false;
};

std::vector<Spoil> spoils() {
    using P = const fs::path&;
    // The lambdas that use it capture it by copy, because they are returned and outlive this
    // function.
    const auto own = [](P path, uid_t uid) { return ::lchown(path.c_str(), uid, uid) == 0; };
    return {
        {"root's own, 0755 in 0755 folders", [](P, P) {}, nullptr},
        {"the file belongs to a user", [=](P p, P) { ASSERT_TRUE(own(p, kUser)); },
         [](P p, P) { return p; }},
        {"a folder two levels up belongs to a user",
         [=](P p, P) { ASSERT_TRUE(own(p.parent_path().parent_path(), kUser)); },
         [](P p, P) { return p.parent_path().parent_path(); }},
        {"root's group may write the file and its folders",
         [](P p, P) {
             // Group 0 counts as root, so 0775 is accepted all the way up. The next two cases use
             // the same bits with a foreign group and are refused.
             for (const fs::path& at : {p, p.parent_path(), p.parent_path().parent_path()}) {
                 ASSERT_EQ(::lchown(at.c_str(), 0, 0), 0);
                 ::chmod(at.c_str(), 0775);
             }
         },
         nullptr},
        {"another group may write the file",
         [](P p, P) {
             ASSERT_EQ(::lchown(p.c_str(), 0, kUser), 0);
             ::chmod(p.c_str(), 0775);
         },
         [](P p, P) { return p; }, true},
        {"another group may write its folder",
         [](P p, P) {
             ASSERT_EQ(::lchown(p.parent_path().c_str(), 0, kUser), 0);
             ::chmod(p.parent_path().c_str(), 0775);
         },
         [](P p, P) { return p.parent_path(); }, true},
        {"an access list lets a user write a folder of root's group",
         [](P p, P) {
             ::chmod(p.parent_path().c_str(), 0775);
             // The owner, group and mode of this folder would pass, as the case with root's group
             // shows, so only the list can be the cause of the refusal. It is set after the chmod,
             // which would otherwise change the list's mask.
             ASSERT_TRUE(let_user_write(p.parent_path(), kUser));
         },
         [](P p, P) { return p.parent_path(); }, true},
        {"its folder is writable by others", [](P p, P) { ::chmod(p.parent_path().c_str(), 0757); },
         [](P p, P) { return p.parent_path(); }, true},
        {"a link to a user's file",
         [](P p, P user_file) {
             fs::remove(p);
             fs::create_symlink(user_file, p);
         },
         [](P, P user_file) { return user_file; }},
        {"a root-owned link in a user's folder, to root's file",
         [=](P p, P) {
             // Builds the chain b/tel-vipd, then ../links/tel-vipd, then b/real-tel-vipd. The file
             // and both links are root's; only the folder links, passed on the way, is a user's.
             // Checking the fully resolved path alone would never see that folder, so the links
             // must be followed one by one.
             const fs::path real = p.parent_path() / "real-tel-vipd";
             fs::rename(p, real);
             const fs::path folder = p.parent_path().parent_path() / "links";
             fs::create_directories(folder);
             ASSERT_TRUE(own(folder, kUser));
             fs::create_symlink(real, folder / "tel-vipd");
             fs::create_symlink(fs::path("..") / "links" / "tel-vipd", p);
         },
         [](P p, P) { return p.parent_path().parent_path() / "links"; }},
        {"a sticky folder, root's entry", [](P p, P) { ::chmod(p.parent_path().c_str(), 01777); }, nullptr},
        {"a sticky folder, a user's entry",
         [=](P p, P) {
             ::chmod(p.parent_path().c_str(), 01777);
             // In a sticky folder others cannot rename or remove root's entries, which is why
             // 01777 passes in the case before. An entry that is the user's own has no such
             // protection.
             ASSERT_TRUE(own(p, kUser));
         },
         [](P p, P) { return p; }},
        {"a sticky folder, a user's link to root's file",
         [=](P p, P) {
             ::chmod(p.parent_path().c_str(), 01777);
             fs::rename(p, p.parent_path() / "real-tel-vipd");
             fs::create_symlink("real-tel-vipd", p);
             // Changes the owner of the link only. The file behind it stays root's, so it is the
             // link that must be named.
             ASSERT_TRUE(own(p, kUser));
         },
         [](P p, P) { return p; }},
        {"a sticky folder that belongs to a user",
         [=](P p, P) {
             ::chmod(p.parent_path().c_str(), 01777);
             // The sticky bit does not hold back the owner of the folder. The answer gives the
             // owner as the reason, although the mode is open to others as well.
             ASSERT_TRUE(own(p.parent_path(), kUser));
         },
         [](P p, P) { return p.parent_path(); }},
    };
}

TEST_F(RootOnly, EveryComponentAsTheKernelResolvesIt) {
    const fs::path user_file = file(root_ / "home" / "tel-vipd");
    own(user_file, kUser);
    mode(user_file, 0755);
    int n = 0;
    for (const auto& spoil : spoils()) {
        SCOPED_TRACE(spoil.name);
        // Each case gets its own numbered tree, so a changed owner or mode cannot reach the next
        // one. The folders a and b give the cases two levels to spoil below the number.
        const fs::path path = file(root_ / std::to_string(++n) / "a" / "b" / "tel-vipd");
        spoil.arrange(path, user_file);
        const auto why = why_not_root_only(path);
        if (!spoil.offender) {
            EXPECT_EQ(why, std::nullopt);
            continue;
        }
        // Stops the test before the empty optional would be read below.
        ASSERT_TRUE(why);
        const fs::path offender = spoil.offender(path, user_file);
        EXPECT_EQ(*why, offender.string() + (spoil.writable ? " may be changed by others than root"
                                                            : " does not belong to root"));
    }

    // What cannot be run at all says so.
    EXPECT_EQ(why_not_root_only(root_ / "home"), (root_ / "home").string() + " is not a regular file");
    const fs::path plain = file(root_ / "plain");
    // The component named is the one that fails, plain, and not the full path that was asked for.
    EXPECT_EQ(why_not_root_only(plain / "x"), plain.string() + " is not a folder");
    EXPECT_EQ(why_not_root_only(root_ / "missing"), (root_ / "missing").string() + ": entity not found");
    // A link to itself never resolves; the walk has to give up after a number of links instead of
    // running forever.
    fs::create_symlink("loop", root_ / "loop");
    EXPECT_EQ(why_not_root_only(root_ / "loop"), (root_ / "loop").string() + ": too many links");

    // A folder programs are looked for in is judged the same way and must be
    // one; others may add to a sticky one.
    EXPECT_EQ(why_not_root_only_folder(root_ / "home"), std::nullopt);
    EXPECT_EQ(why_not_root_only_folder(plain), plain.string() + " is not a folder");
    mode(root_ / "home", 01777);
    EXPECT_EQ(why_not_root_only_folder(root_ / "home"), (root_ / "home").string() + " may be changed by others than root");
    // Tree 1 belongs to the first case, which spoils nothing, so its folders are still root's and
    // this change of owner is the only fault in the path.
    own(root_ / "1", kUser);
    EXPECT_EQ(why_not_root_only_folder(root_ / "1" / "a"), (root_ / "1").string() + " does not belong to root");
}

// Every candidate, spoiled each way: as root it is passed over with one line
// naming it and the offender, and the search goes on as when none is found;
// an agent that is not root keeps the old rules and takes it.
TEST_F(RootOnly, EveryDaemonCandidateIsPassedOverWhenSomeoneElseCouldHaveWrittenIt) {
    const fs::path user_file = file(root_ / "home" / "tel-vipd");
    own(user_file, kUser);
    mode(user_file, 0755);
    struct Candidate {
        const char* name;
        std::function<fs::path(const InstallLayout&)> place;
        bool from_environment;
    };
    // The places in the order of the search. Each is worked out from the layout passed in, because
    // every round below moves the layout.
    const Candidate candidates[] = {
        {"TEL_VIPD_BIN", [&](const InstallLayout& l) { return l.base_dir / "mine" / "bin" / "tel-vipd"; }, true},
        {"staged", [](const InstallLayout& l) { return staged_vipd_path(l.state_dir); }, false},
        {"client data",
         [](const InstallLayout& l) {
             return l.base_dir / "zurazizavuziv" / "scripts" / "system" / "virtualip" / "bin" / "tel-vipd";
         },
         false},
        {"install", [](const InstallLayout& l) { return l.virtualip_dir / "bin" / "tel-vipd"; }, false},
    };
    int n = 0;
    for (const auto& candidate : candidates) {
        for (const auto& spoil : spoils()) {
            SCOPED_TRACE(fmt::format("{}: {}", candidate.name, spoil.name));
            // A fresh tree for each pair, so no other candidate exists and a refusal leaves the
            // search with nothing.
            const fs::path top = root_ / std::to_string(++n);
            layout_.base_dir = top / "base";
            layout_.state_dir = top / "state";
            layout_.virtualip_dir = top / "vip";
            const fs::path path = file(candidate.place(layout_));
            spoil.arrange(path, user_file);
            // A value left from the TEL_VIPD_BIN rounds would still be found first and hide the
            // candidate under test, so the other rounds clear it.
            if (candidate.from_environment) {
                ::setenv("TEL_VIPD_BIN", path.c_str(), 1);
            } else {
                ::unsetenv("TEL_VIPD_BIN");
            }
            EXPECT_EQ(locate_vipd_binary(layout_, false), path) << "not root: the old rules";
            // Read after the call without root rules, so whatever that one logs is not counted
            // below.
            const std::string before = slurp(log_path_);
            if (!spoil.offender) {
                EXPECT_EQ(locate_vipd_binary(layout_, true), path);
                EXPECT_EQ(slurp(log_path_), before);
                continue;
            }
            EXPECT_EQ(locate_vipd_binary(layout_, true), std::nullopt);
            // Asked a second time on purpose: the count below allows one line for both calls, so
            // the same refusal must not be logged again.
            EXPECT_EQ(locate_vipd_binary(layout_, true), std::nullopt);
            const std::string said = slurp(log_path_).substr(before.size());
            const std::string line = fmt::format("tel-vipd {} passed over: the agent runs as root and {}",
                                                 path.string(), *why_not_root_only(path));
            EXPECT_NE(said.find(line), std::string::npos) << said;
            EXPECT_NE(said.find(spoil.offender(path, user_file).string()), std::string::npos) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
    }
}

TEST_F(RootOnly, APassedOverCandidateLeavesTheNextOneAndARelativeOneIsJudgedWhereItLies) {
    const fs::path staged = file(staged_vipd_path(layout_.state_dir));
    const fs::path installed = file(layout_.virtualip_dir / "bin" / "tel-vipd");
    own(staged, kUser);
    // The staged copy ranks higher but belongs to a user, so the search goes on to the installed
    // one.
    EXPECT_EQ(locate_vipd_binary(layout_, true), installed);

    // A relative name is resolved from the working folder, whose own path is
    // judged too; a bare name is answered so that no PATH search can run
    // another file than the one judged.
    const fs::path users = file(root_ / "users" / "tel-vipd").parent_path();
    own(users, kUser);
    // The working folder is shared by the whole process, so it is put back before the results are
    // checked.
    const fs::path was = fs::current_path();
    fs::current_path(installed.parent_path());
    ::setenv("TEL_VIPD_BIN", "tel-vipd", 1);
    const auto bare = locate_vipd_binary(layout_, true);
    fs::current_path(users);
    const auto in_users = locate_vipd_binary(layout_, true);
    fs::current_path(was);
    EXPECT_EQ(bare, fs::path("./tel-vipd"));
    // In the user's folder the relative name is refused, the staged copy is still the user's, and
    // the installed one is left.
    EXPECT_EQ(in_users, installed);
    // The line shows the value as it was given, "tel-vipd", after the program's name, while the
    // reason names the full path of the folder at fault.
    EXPECT_NE(slurp(log_path_).find("tel-vipd tel-vipd passed over: the agent runs as root and " + users.string() +
                                    " does not belong to root"),
              std::string::npos)
        << slurp(log_path_);
}

}  // namespace
}  // namespace telvoro
