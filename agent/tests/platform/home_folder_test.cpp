// A home folder's handle: every act beneath it is the owner's and no link is
// followed, so what the owner could not do fails and nothing outside changes;
// without an owner the acts are the process's own.

#include "platform/home_folder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;

// The ownership checks tell the owner's acts from root's by this number, so it must differ from 0,
// the id the fixture runs under.
constexpr uid_t kOwner = 65533;

// One number serves as user, group and sole listed group, so nothing here gives the owner root's
// group.
HomeOwner owner_of_test_home(const fs::path& home) { return HomeOwner{kOwner, kOwner, {kOwner}, home.string(), {}}; }

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    // lstat looks at the entry itself, so a planted link is reported as a link and not as what it
    // points to.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Returns a listening socket that the caller closes. It is non-blocking so that an accept with
// nobody waiting fails at once instead of hanging the test.
int listen_at(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the zeroed field keeps the terminating zero even when a
    // long path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// Runs as root while the handle acts as kOwner, which is what makes a refusal meaningful: the
// process itself would have had the right. The handle is optional because it can only be opened
// once SetUp has prepared the folders.
class HomeFolderAsOwner : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        // The owner must be able to pass through the temporary folder to reach the home beneath
        // it.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(home_);
        ASSERT_EQ(::chown(home_.c_str(), kOwner, kOwner), 0);
        fs::create_directories(outside_);
        // Set explicitly so that the umask has no say, since a test later compares this mode with
        // 0755.
        ASSERT_EQ(::chmod(outside_.c_str(), 0755), 0);
        testing::put(outside_ / "file", "root's");
        auto opened = HomeFolder::open(home_, owner_of_test_home(home_));
        ASSERT_TRUE(opened) << opened.error().message;
        home_folder_.emplace(std::move(*opened));
    }
    // lchown gives the user the link alone; chown would follow it and hand over the target,
    // spoiling the test.
    void link_to_user(const fs::path& target, const fs::path& link) {
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), kOwner, kOwner), 0);
    }
    const HomeFolder& home() const { return *home_folder_; }

    testing::TempDir dir_{"telvoro-home-folder"};
    fs::path home_ = dir_ / "home";
    fs::path outside_ = dir_ / "outside";
    std::optional<HomeFolder> home_folder_;
};

TEST_F(HomeFolderAsOwner, FoldersAreMadeAsTheOwnerAndNoLevelMayBeALink) {
    const auto made = home().folder(".telvoro/sessions", true);
    ASSERT_TRUE(made) << made.error().message;
    for (const fs::path& level : {home_ / ".telvoro", home_ / ".telvoro" / "sessions"}) {
        EXPECT_EQ(stat_of(level).st_uid, kOwner) << level;
        EXPECT_EQ(stat_of(level).st_mode & 0777, 0700u) << level;
    }
    EXPECT_EQ(made->path(), home_ / ".telvoro" / "sessions");

    link_to_user(outside_, home_ / "linked");
    // The link is the last part, then a part on the way, and the third path climbs out of the
    // home. The accepted errors differ because each can be refused at a different step.
    for (const char* through : {"linked", "linked/sessions", "../outside"}) {
        const auto refused = home().folder(through, true);
        ASSERT_FALSE(refused) << through;
        EXPECT_TRUE(refused.error().sys_errno == ELOOP || refused.error().sys_errno == ENOTDIR ||
                    refused.error().sys_errno == EXDEV)
            << through << ": " << refused.error().message;
    }
    EXPECT_EQ(stat_of(outside_).st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(outside_ / "sessions"));
}

TEST_F(HomeFolderAsOwner, FilesAreReadWrittenAndChangedOnlyAsTheOwnerAndNeverThroughALink) {
    link_to_user(outside_ / "file", home_ / "link");
    EXPECT_EQ(home().read_file("link", 100).error().sys_errno, ELOOP);
    EXPECT_EQ(home().chmod("link", 0600).error().sys_errno, EOPNOTSUPP);
    // Were the link followed, O_TRUNC would empty the outside file, which the later comparison
    // with "root's" would also show.
    EXPECT_FALSE(home().open_file("link", O_WRONLY | O_TRUNC));
    // A root file planted in the owner's folder is beyond the owner's rights.
    testing::put(home_ / "roots", "root's");
    // The process is root and could change this mode itself, so EPERM shows that the call ran with
    // the owner's rights.
    EXPECT_EQ(home().chmod("roots", 0777).error().sys_errno, EPERM);
    EXPECT_FALSE(home().open_file("roots", O_WRONLY | O_APPEND));
    // The owner's own file is made as the owner; a link at the temporary name goes, its target stays.
    link_to_user(outside_ / "file", home_ / "record.tmp");
    ASSERT_TRUE(home().replace_file("record", "record.tmp", "mine", 0600));
    EXPECT_EQ(stat_of(home_ / "record").st_uid, kOwner);
    EXPECT_EQ(testing::slurp(home_ / "record"), "mine");
    EXPECT_EQ(testing::slurp(outside_ / "file"), "root's");
    ASSERT_TRUE(home().rename("record", "renamed"));
    ASSERT_TRUE(home().unlink("renamed"));
    EXPECT_EQ(home().unlink("link").has_value(), true);
    EXPECT_TRUE(fs::exists(outside_ / "file"));
    ASSERT_EQ(::mkfifo((home_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::chown((home_ / "fifo").c_str(), kOwner, kOwner), 0);
    // A FIFO without a writer would block an ordinary read-only open, so the expected answer is an
    // immediate EINVAL.
    EXPECT_EQ(home().read_file("fifo", 100).error().sys_errno, EINVAL);
    // By now "link" and "renamed" are unlinked and "record.tmp" is gone, so the listing also shows
    // that no temporary name stays behind.
    const auto names = home().list();
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 2u);  // "roots" and "fifo"
    // A name must be a single real entry: empty, dot, dot-dot and anything with a slash are
    // refused.
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(home().open_file(bad, O_RDONLY)) << bad;
}

TEST_F(HomeFolderAsOwner, SocketsAreBoundAndReachedOnlyBeneathAsTheOwner) {
    auto listener = home().bind_socket("holder.sock");
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_EQ(stat_of(home_ / "holder.sock").st_uid, kOwner);
    EXPECT_EQ(stat_of(home_ / "holder.sock").st_mode & 0777, 0600u);
    // Nobody accepts here; the listener's backlog is enough for the connection to succeed.
    EXPECT_TRUE(home().connect_socket("holder.sock", std::chrono::seconds(1)));

    // A link at a socket's name to a root socket outside is nobody listening, and stays.
    const int outside = listen_at(outside_ / "root.sock");
    link_to_user(outside_ / "root.sock", home_ / "planted.sock");
    EXPECT_EQ(home().connect_socket("planted.sock", std::chrono::seconds(1)).error().sys_errno, ECONNREFUSED);
    EXPECT_EQ(home().unlink_socket("planted.sock").error().sys_errno, ENOTSOCK);
    // The empty queue of the outside socket proves that no connection got through the link,
    // whatever error the caller saw.
    EXPECT_LT(::accept(outside, nullptr, nullptr), 0);
    EXPECT_TRUE(fs::is_symlink(home_ / "planted.sock"));
    ::close(outside);
    ASSERT_TRUE(home().unlink_socket("holder.sock"));
    EXPECT_FALSE(fs::exists(home_ / "holder.sock"));
}

// Without an owner, the process's own rights: root may change what it owns.
TEST(HomeFolderOwnRights, ActsAsTheProcess) {
    // This needs no root: the folder belongs to whoever runs the test, and the new file is
    // compared with that same effective id.
    testing::TempDir dir("telvoro-home-folder");
    testing::put(dir / "file", "x");
    auto folder = HomeFolder::open(dir.path(), std::nullopt);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->owner());
    ASSERT_TRUE(folder->chmod("file", 0640));
    EXPECT_EQ(stat_of(dir / "file").st_mode & 0777, 0640u);
    ASSERT_TRUE(folder->replace_file("new", "new.tmp", "y", 0600));
    EXPECT_EQ(stat_of(dir / "new").st_uid, ::geteuid());
}

}  // namespace
}  // namespace telvoro
