// The judge of files read from folders anyone may write: each secret refused
// through a symbolic and a hard link, ordinary files shown, nothing of a
// folder never served through a link.

#include "host/files/shown_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/secret_install.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::LinkCase;
using testing::LinkKind;
using testing::LinkTarget;
using testing::SecretInstall;

// One judge serves every case, and it is built before any link exists. Each link is then made at
// the same path, so the verdict has to come from what that path leads to when it is read.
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
            // EACCES sets a refusal apart from a file that is not there, which gives ENOENT.
            EXPECT_EQ(read.error().sys_errno, EACCES);
            // The ranged read is a second way to the same bytes, so it has to refuse as well, even
            // for four of them.
            EXPECT_FALSE(shown.read_range(at, 0, 4));
        }
    }
}

TEST(ShownFiles, AFolderLinkedToAFolderNeverServedShowsNothingOfIt) {
    SecretInstall install;
    install.fill("the bytes");
    // Here the link is the folder and the last name in the path is a plain file, so looking at the
    // final name alone would not notice it.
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
    // An ordinary file with two names: its link count does not tell where the other name lies.
    // With a key folder closed to the search, that name could be in there, so the file is refused.
    ASSERT_TRUE(install.link(LinkTarget::Ordinary, LinkKind::Hard, install.home() / "two-names"));
    testing::put(install.home() / "one-name", "mine");
    // A key folder that loops into itself cannot be opened, even by root.
    const fs::path certs = install.layout().identity_dir / "cloudcerts";
    // The real folder has to go first, because a symbolic link cannot be created over an existing
    // name.
    fs::remove_all(certs);
    fs::create_directory_symlink("cloudcerts", certs);
    const ShownFiles shown = install.shown();
    EXPECT_FALSE(shown.read(install.home() / "two-names", 4096));
    // A file with a single name cannot be a second name of a secret, so it needs no search and is
    // still shown.
    EXPECT_EQ(shown.read(install.home() / "one-name", 4096).value_or(""), "mine");
}

TEST(ShownFiles, OnlyRegularFilesWithinTheCapAreRead) {
    SecretInstall install;
    const fs::path folder = install.home() / ".tool";
    testing::put(folder / "five", "12345");
    // Nobody writes to this fifo, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    const ShownFiles shown = install.shown();
    // The cap is inclusive: five bytes pass a cap of 5, while a cap of 4 gives EFBIG and not the
    // first four bytes. A range is cut at the end of the file, so 10 bytes from offset 3 give the
    // two that are left.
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
    // A judge built without an install has nothing to compare with, so even a second name of the
    // device key reads like any other file.
    EXPECT_EQ(ShownFiles().read(install.home() / "key", 4096).value_or(""), "the bytes");
}

}  // namespace
}  // namespace telvoro
