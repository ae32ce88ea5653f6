/*
 * Runs the file helpers on real files, checking both the bytes and the errno that a failure
 * carries. A replacement goes through a temporary file, which is synced and then renamed over the
 * target, so a failure at either step must leave the old target as it was. Reads refuse anything
 * but a regular file and anything past their cap, while reads from a descriptor simply stop at the
 * limit. Generated names are shortened to fit.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

// Uses lstat, so a link left at the path would show its own mode and not that of the file it leads
// to.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Fails after the bytes are written and before the rename, which is how a case reaches the state
// between the two.
Status failing_sync(int) { return std::unexpected(Error::from_errno(EIO)); }

// The umask belongs to the whole process and can take bits off a new file's mode, so it is pinned
// to 022 for each test and put back afterwards.
class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }

    TempDir dir_{"files-test"};
    fs::path target_ = dir_ / "state.json";
    fs::path temp_ = dir_ / "state.json.tmp";
    mode_t old_umask_ = 0;
};

TEST_F(ReplaceFile, ReplacesWholeWithTheGivenMode) {
    put(target_, "old and longer");
    ASSERT_TRUE(replace_file_via_temp(target_, temp_, std::string("new\0", 4), {}));
    EXPECT_EQ(slurp(target_), std::string("new\0", 4));
    EXPECT_EQ(mode_of(target_), 0644u);
    EXPECT_FALSE(fs::exists(temp_));

    // The target already exists as 0644 here: the mode comes from the options, not from the file
    // being replaced.
    ASSERT_TRUE(replace_file_via_temp(target_, temp_, "private", {.mode = 0600}));
    EXPECT_EQ(mode_of(target_), 0600u);
}

TEST_F(ReplaceFile, StaleTemporaryFileOrPlantedLinkIsReplacedNotFollowed) {
    put(temp_, "left by a crash, longer than the new bytes");
    ASSERT_TRUE(replace_file_via_temp(target_, temp_, "one", {}));
    EXPECT_EQ(slurp(target_), "one");

    const fs::path victim = dir_ / "victim";
    put(victim, "untouched");
    // Opening this link for writing would overwrite the victim, and renaming it would turn the
    // target into a link; the checks below cover both.
    fs::create_symlink(victim, temp_);
    ASSERT_TRUE(replace_file_via_temp(target_, temp_, "two", {}));
    EXPECT_EQ(slurp(victim), "untouched");
    EXPECT_EQ(slurp(target_), "two");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target_)));
}

TEST_F(ReplaceFile, FailureLeavesTheTargetAndTheTemporaryFileAsAsked) {
    struct Case {
        const char* name;
        Status (*sync)(int);
        bool remove_temp;
        bool target_is_busy_folder;  // a non-empty folder cannot be renamed over
        int error;
        bool temp_left;
    };
    const Case cases[] = {
        {"rename fails, temporary file kept", nullptr, false, true, EISDIR, true},
        {"rename fails, temporary file removed", nullptr, true, true, EISDIR, false},
        {"sync fails, temporary file kept", failing_sync, false, false, EIO, true},
        {"sync fails, temporary file removed", failing_sync, true, false, EIO, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share both paths, and the one before may have left a folder at the target or a
        // temporary file behind.
        fs::remove_all(target_);
        fs::remove(temp_);
        if (c.target_is_busy_folder) {
            fs::create_directories(target_ / "inside");
        } else {
            put(target_, "before");
        }
        auto written = replace_file_via_temp(target_, temp_, "after",
                                             {.sync = c.sync, .remove_temp_on_failure = c.remove_temp});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().sys_errno, c.error);
        if (c.target_is_busy_folder) {
            EXPECT_TRUE(fs::is_directory(target_ / "inside"));
        } else {
            EXPECT_EQ(slurp(target_), "before");
        }
        EXPECT_EQ(fs::exists(temp_), c.temp_left);
        if (c.temp_left) {
            EXPECT_EQ(slurp(temp_), "after");
        }
    }
}

TEST(ReadFile, BytesOrTheSystemsError) {
    TempDir dir("files-read-test");
    // The byte FF occurs nowhere in UTF-8, so the plain read returns it while the text read fails
    // with EILSEQ, though no system call went wrong.
    put(dir / "bytes", std::string("a\0\xFF", 3));
    EXPECT_EQ(read_file(dir / "bytes").value(), std::string("a\0\xFF", 3));

    auto not_text = read_text_file(dir / "bytes");
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().sys_errno, EILSEQ);
    EXPECT_EQ(not_text.error().message, "stream did not contain valid UTF-8");
    put(dir / "text", "caf\xC3\xA9\n");
    EXPECT_EQ(read_text_file(dir / "text").value(), "caf\xC3\xA9\n");

    EXPECT_EQ(read_file(dir / "missing").error().sys_errno, ENOENT);
    EXPECT_EQ(read_file(dir.path()).error().sys_errno, EISDIR);
    EXPECT_EQ(read_text_file(dir.path()).error().sys_errno, EISDIR);
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir("files-fifo-test");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero_link = dir / "zero";
    fs::create_symlink("/dev/zero", zero_link);
    // A FIFO without a writer would block a plain open for ever; /dev/zero
    // would never end.
    for (const fs::path& path : {fifo, zero_link}) {
        auto read = read_file(path);
        ASSERT_FALSE(read) << path;
        // EINVAL for the link too: what counts is the device it leads to, not the link itself.
        EXPECT_EQ(read.error().sys_errno, EINVAL) << path;
        EXPECT_EQ(read.error().message, "not a regular file");
        EXPECT_FALSE(read_text_file(path)) << path;
    }
}

TEST(ReadFile, CapsTheBytesItTakes) {
    TempDir dir("files-cap-test");
    put(dir / "eight", "01234567");
    EXPECT_EQ(read_file(dir / "eight", {.max_bytes = 8}).value(), "01234567");
    // The cap is inclusive, and a file one byte past it is an error, not a shortened result.
    auto over = read_file(dir / "eight", {.max_bytes = 7});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().sys_errno, EFBIG);
    EXPECT_EQ(over.error().message, "file too large");
}

TEST(GeneratedFileName, FitsTheLimitAndStaysDistinct) {
    EXPECT_EQ(generated_file_name("1-0-", "short.txt", ""), "1-0-short.txt");
    EXPECT_EQ(generated_file_name("", "a.bin", ".telpart"), "a.bin.telpart");

    const std::string long_name(250, 'a');
    // 250 characters and the 8 of the suffix make 258, so the name gives way and the suffix stays
    // whole.
    const std::string fitted = generated_file_name("", long_name, ".telpart");
    EXPECT_EQ(fitted.size(), 255u);
    EXPECT_TRUE(fitted.ends_with(".telpart"));
    EXPECT_EQ(fitted, generated_file_name("", long_name, ".telpart"));
    // The two names differ only in their 251st character, which a plain cut to 247 would lose,
    // making both the same.
    EXPECT_NE(fitted, generated_file_name("", long_name + "b", ".telpart"));

    // Cut between characters, never inside one.
    std::string accented;
    while (accented.size() < 300) accented += "\xC3\xA9";
    // The prefix takes 13 bytes, so a plain cut at 100 would leave 87 for two-byte characters and
    // split the 44th.
    const std::string cut = generated_file_name("1700000000-0-", accented, "", 100);
    EXPECT_LE(cut.size(), 100u);
    EXPECT_TRUE(is_valid_utf8(cut));
}

TEST(ReadAll, StopsAtTheLimit) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(write_all(fds[1], "0123456789"));
    ::close(fds[1]);
    // Nothing past the limit may be taken from the pipe, or the next read would miss it. That next
    // read ends because the write end is already closed.
    EXPECT_EQ(read_all(fds[0], 4).value(), "0123");
    EXPECT_EQ(read_all(fds[0]).value(), "456789");
    ::close(fds[0]);
}

}  // namespace
}  // namespace telvoro
