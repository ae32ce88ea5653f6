// The judge of files read from folders anyone may write: each secret refused
// through a symbolic and a hard link, ordinary files shown, nothing of a
// folder never served through a link; and a reader bound to a folder of a
// home acts as the home's owner, in reading and in writing.

#include "host/files/shown_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/secret_install.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::LinkCase;
using testing::LinkKind;
using testing::LinkTarget;
using testing::SecretInstall;

TEST(ShownFiles, EachSecretIsRefusedThroughEitherLinkAndOrdinaryFilesAreShown) {
    SecretInstall install;
    install.fill("the bytes");
    const ShownFiles shown = install.shown();
    const fs::path at = install.home() / ".tool" / "file";
    for (const LinkCase& c : testing::every_link_case()) {
        SCOPED_TRACE(testing::link_case_name(c));
        ASSERT_TRUE(install.link(c.target, c.kind, at));
        const auto read = shown.read(at, 4096);
        if (c.shown) {
            EXPECT_EQ(read.value_or("(refused)"), "the bytes");
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().sys_errno, EACCES);
            EXPECT_FALSE(shown.read_range(at, 0, 4));
        }
    }
}

TEST(ShownFiles, AFolderLinkedToAFolderNeverServedShowsNothingOfIt) {
    SecretInstall install;
    install.fill("the bytes");
    fs::create_directory_symlink(install.layout().identity_dir, install.home() / ".tool");
    fs::create_directory_symlink(install.layout().state_dir, install.home() / ".other");
    const ShownFiles shown = install.shown();
    EXPECT_FALSE(shown.read(install.home() / ".tool" / "deviceuuid.txt", 4096));
    EXPECT_FALSE(shown.read(install.home() / ".other" / "status.json", 4096));
}

TEST(ShownFiles, AFileAskedForInsideAFolderNeverServedIsShownAsAsked) {
    // A reader whose own folder lies in the install (a v1 root) reads its files.
    SecretInstall install;
    install.fill("the bytes");
    EXPECT_EQ(install.shown().read(install.path_of(LinkTarget::StateFile), 4096).value_or(""), "the bytes");
}

TEST(ShownFiles, ASecretFolderThatCannotBeSearchedRefusesEveryFileWithMoreNames) {
    SecretInstall install;
    install.fill("the bytes");
    ASSERT_TRUE(install.link(LinkTarget::Ordinary, LinkKind::Hard, install.home() / "two-names"));
    testing::put(install.home() / "one-name", "mine");
    // A key folder that loops into itself cannot be opened, even by root.
    const fs::path certs = install.layout().identity_dir / "cloudcerts";
    fs::remove_all(certs);
    fs::create_directory_symlink("cloudcerts", certs);
    const ShownFiles shown = install.shown();
    EXPECT_FALSE(shown.read(install.home() / "two-names", 4096));
    EXPECT_EQ(shown.read(install.home() / "one-name", 4096).value_or(""), "mine");
}

TEST(ShownFiles, OnlyRegularFilesWithinTheCapAreRead) {
    SecretInstall install;
    const fs::path folder = install.home() / ".tool";
    testing::put(folder / "five", "12345");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    const ShownFiles shown = install.shown();
    EXPECT_EQ(shown.read(folder / "five", 5).value_or(""), "12345");
    EXPECT_EQ(shown.read(folder / "five", 4).error().sys_errno, EFBIG);
    EXPECT_EQ(shown.read_range(folder / "five", 3, 10).value_or(""), "45");
    EXPECT_FALSE(shown.read(folder / "fifo", 5));
    EXPECT_FALSE(shown.read(folder, 5));
    EXPECT_EQ(shown.read(folder / "missing", 5).error().sys_errno, ENOENT);
}

TEST(ShownFiles, AHostWithoutSecretsJudgesNothing) {
    SecretInstall install;
    install.fill("the bytes");
    ASSERT_TRUE(install.link(LinkTarget::DeviceKey, LinkKind::Hard, install.home() / "key"));
    EXPECT_EQ(ShownFiles().read(install.home() / "key", 4096).value_or(""), "the bytes");
}

// The agent as root, and a home of an ordinary user (an id with no entry in
// the user database will do).
class ShownAsOwner : public ::testing::Test {
protected:
    static constexpr uid_t kUser = 65533;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const char* mine : {"home", "home/.tool", "home/.tool/sub"}) own(dir_ / mine);
        fs::create_directories(dir_ / "rootonly");
        fs::permissions(dir_ / "rootonly", fs::perms::owner_all);
        testing::put(dir_ / "rootonly/secret", "root's");
        shown_.act_as_owner_of(dir_ / "home");
    }

    void own(const fs::path& path, bool folder = true) const {
        if (folder) fs::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    }

    Result<std::string> read(const fs::path& relative) const {
        return shown_.within(dir_ / "home/.tool").read(dir_ / "home/.tool" / relative, 4096);
    }

    testing::TempDir dir_{"shown-owner"};
    ShownFiles shown_;
};

TEST_F(ShownAsOwner, AReaderReadsOnlyWhatTheHomesOwnerCould) {
    const fs::path tool = dir_ / "home/.tool";
    testing::put(tool / "mine", "the owner's");
    own(tool / "mine", false);
    fs::permissions(tool / "mine", fs::perms::owner_read | fs::perms::owner_write);
    testing::put(tool / "roots", "root's");
    fs::permissions(tool / "roots", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(tool / "closed");
    fs::permissions(tool / "closed", fs::perms::owner_all);
    testing::put(tool / "closed/file", "root's");
    fs::create_directory_symlink(dir_ / "rootonly", tool / "sub/linked");

    EXPECT_EQ(read("mine").value_or("(refused)"), "the owner's");
    for (const char* refused : {"roots", "closed/file"}) {
        const auto bytes = read(refused);
        ASSERT_FALSE(bytes) << refused;
        EXPECT_EQ(bytes.error().sys_errno, EACCES) << refused;
    }
    EXPECT_FALSE(read("sub/linked/secret"));
    // A tool's folder that is a link is read only where the owner may read.
    fs::create_directory_symlink(dir_ / "rootonly", dir_ / "home/.linked");
    EXPECT_FALSE(shown_.within(dir_ / "home/.linked").read(dir_ / "home/.linked/secret", 4096));
    EXPECT_EQ(ShownFiles().within(dir_ / "home/.linked").read(dir_ / "home/.linked/secret", 4096).value_or(""), "root's");
}

TEST_F(ShownAsOwner, WhatIsWrittenBelongsToTheOwnerAndStaysInTheFolder) {
    const fs::path tool = dir_ / "home/.tool";
    const ShownFiles bound = shown_.within(tool);
    ASSERT_TRUE(bound.replace(tool / "sub/marker", "id\n"));
    struct stat info {};
    ASSERT_EQ(::lstat((tool / "sub/marker").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUser);
    EXPECT_EQ(read("sub/marker").value_or(""), "id\n");
    ASSERT_TRUE(bound.replace(tool / "sub/marker", "again\n"));
    EXPECT_EQ(read("sub/marker").value_or(""), "again\n");

    // Never into a folder the owner may not write, nor out of the folder.
    fs::create_directory_symlink(dir_ / "rootonly", tool / "closed");
    fs::create_directories(dir_ / "open");
    fs::permissions(dir_ / "open", fs::perms::all);
    fs::create_directory_symlink(dir_ / "open", tool / "out");
    EXPECT_FALSE(bound.replace(tool / "closed/marker", "x"));
    EXPECT_FALSE(bound.replace(tool / "out/marker", "x"));
    EXPECT_FALSE(fs::exists(dir_ / "rootonly/marker"));
    EXPECT_FALSE(fs::exists(dir_ / "open/marker"));
}

TEST_F(ShownAsOwner, ADocumentIsReadWhateverItsNamesATextOnlyWithOne) {
    const fs::path tool = dir_ / "home/.tool";
    testing::put(tool / "backup/file", R"({"key": "value"})");
    fs::create_hard_link(tool / "backup/file", tool / "file");
    const ShownFiles bound = shown_.within(tool);
    EXPECT_EQ(bound.read_range(tool / "file", 0, 100).value_or(""), R"({"key": "value"})");
    EXPECT_TRUE(bound.read_json_members(tool / "file", 100, {{"key"}}));
    EXPECT_EQ(bound.read(tool / "file", 100).error().sys_errno, EACCES);
}

}  // namespace
}  // namespace telvoro
