/*
 * Checks the logger from formatting a line to writing, rotating and falling back. The format tests
 * call pure functions with given times, while the LogFile tests install settings through use() and
 * then compare whole files or captured standard error. The logger's settings are shared by the
 * process, so the fixture resets them after each test. The clock is fixed at zero, which gives
 * each line the same 1970 time stamp and a length that can be counted.
 */
#include "core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp only prepares the path; a test must call use() before it logs, or the lines do not
        // go to this file.
        path_ = (dir_ / "agent.log").string();
    }
    void TearDown() override { reset_log_settings(); }
    void use(std::optional<std::string> file, std::uint64_t limit = kLogSizeLimit, bool journal = false) {
        set_log_settings(LogSettings{std::move(file), journal, limit, [] { return std::int64_t{0}; }});
    }
    TempDir temp_{"telvoro-log"};
    fs::path dir_ = temp_.path();
    std::string path_;
};

TEST(LogFormat, UtcTime) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // The leap days include 2000, a century year that does have one. For -1 the day must round
    // down: plain division gives day 0 with -1 seconds left over, not the last second of 1969.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1772348709, "2026-03-01T07:05:09Z"},
        {1709164800, "2024-02-29T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {4102444799, "2099-12-31T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_utc_time(c.seconds), c.text) << c.seconds;
}

TEST(LogFormat, PlainAndJournalLines) {
    struct Case {
        LogLevel level;
        bool journal;
        const char* line;
    };
    // Level names are padded to five characters so messages line up. The journal form drops the
    // time stamp, as the journal keeps its own, and starts with the syslog priority: 3 error, 4
    // warning, 6 info.
    const Case cases[] = {
        {LogLevel::Error, false, "2026-03-01T07:05:09Z ERROR config: bad"},
        {LogLevel::Warn, false, "2026-03-01T07:05:09Z WARN  config: bad"},
        {LogLevel::Info, false, "2026-03-01T07:05:09Z INFO  config: bad"},
        {LogLevel::Error, true, "<3>config: bad"},
        {LogLevel::Warn, true, "<4>config: bad"},
        {LogLevel::Info, true, "<6>config: bad"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_log_line(c.level, "config: bad", c.journal, 1772348709), c.line);
}

TEST(LogFormat, ControlCharactersCannotStartANewLine) {
    // Each control character becomes one space, so "\r\n" leaves two and the trailing escape
    // leaves one. The forged time stamp stays inside the first line.
    EXPECT_EQ(format_log_line(LogLevel::Info, "a\nb\r\n2026-01-01T00:00:00Z ERROR x\tz\x1b", true, 0),
              "<6>a b  2026-01-01T00:00:00Z ERROR x z ");
    // Bytes above 0x7f are not control characters. Where char is signed they are negative, so a
    // bare "less than 0x20" test would break UTF-8 text.
    EXPECT_EQ(format_log_line(LogLevel::Info, "caf\xc3\xa9", true, 0), "<6>caf\xc3\xa9");
}

TEST(LogSettingsFromEnv, ReadsTheTwoVariables) {
    ::setenv("TELVORO_AGENT_LOG_FILE", "", 1);
    ::setenv("JOURNAL_STREAM", "", 1);
    LogSettings s = log_settings_from_env();
    EXPECT_EQ(s.file, std::nullopt);  // an empty path means standard error
    EXPECT_TRUE(s.journal);           // set at all, even empty
    // 5 * 1024 * 1024 bytes.
    EXPECT_EQ(s.size_limit, 5'242'880u);

    ::setenv("TELVORO_AGENT_LOG_FILE", "/var/log/a.log", 1);
    ::unsetenv("JOURNAL_STREAM");
    // The variables are read again on each call, so the changed values show up here.
    s = log_settings_from_env();
    EXPECT_EQ(s.file, "/var/log/a.log");
    EXPECT_FALSE(s.journal);
    ::unsetenv("TELVORO_AGENT_LOG_FILE");
}

TEST_F(LogFile, WritesLinesToTheFileWithMode0640) {
    // The umask belongs to the process and limits the mode of new files. 022 leaves 0640 intact,
    // whereas a stricter one such as 077 would turn it into 0600 and fail the test; the old value
    // is restored below.
    mode_t old = ::umask(022);
    use(path_);
    log_error("one");
    log_warn("two {}", 2);
    log_info(std::string("three\nERROR forged"));
    ::umask(old);
    EXPECT_EQ(slurp(path_),
              "1970-01-01T00:00:00Z ERROR one\n"
              "1970-01-01T00:00:00Z WARN  two 2\n"
              "1970-01-01T00:00:00Z INFO  three ERROR forged\n");
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LogFile, JournalFormGoesIntoTheFileToo) {
    use(path_, kLogSizeLimit, true);
    log_warn("w");
    EXPECT_EQ(slurp(path_), "<4>w\n");
}

TEST_F(LogFile, RotationKeepsThreeGenerations) {
    // Each line is 30 bytes with its line end; two never fit under 40.
    use(path_, 40);
    // Each line after the first rotates, since 30 + 30 > 40. After five, m5 is in the file, m4 to
    // m2 are in .1 to .3, and m1 has been dropped.
    for (int i = 1; i <= 5; ++i) log_info(fmt::format("m{}", i));
    auto line = [](int i) { return fmt::format("1970-01-01T00:00:00Z INFO  m{}\n", i); };
    EXPECT_EQ(slurp(path_), line(5));
    EXPECT_EQ(slurp(path_ + ".1"), line(4));
    EXPECT_EQ(slurp(path_ + ".2"), line(3));
    EXPECT_EQ(slurp(path_ + ".3"), line(2));
    EXPECT_FALSE(fs::exists(path_ + ".4"));
}

TEST_F(LogFile, SizeAtOpenCountsAndAnOversizedFirstLineIsKept) {
    // The temporary stream closes at the end of this statement, so all 31 bytes are on disk before
    // the logger opens the file.
    std::ofstream(path_) << std::string(31, 'x');
    use(path_, 40);
    log_info("m1");  // 31 + 30 > 40: rotates before writing
    EXPECT_EQ(slurp(path_ + ".1"), std::string(31, 'x'));
    EXPECT_EQ(slurp(path_), "1970-01-01T00:00:00Z INFO  m1\n");

    fs::remove(path_);
    fs::remove(path_ + ".1");
    // The limit is now smaller than any line. A line goes whole into an empty file, and the next
    // one rotates it out.
    use(path_, 10);
    log_info("longer than the limit");  // nothing written yet: no rotation
    EXPECT_FALSE(fs::exists(path_ + ".1"));
    log_info("next");
    EXPECT_EQ(slurp(path_ + ".1"), "1970-01-01T00:00:00Z INFO  longer than the limit\n");
    EXPECT_EQ(slurp(path_), "1970-01-01T00:00:00Z INFO  next\n");
}

TEST_F(LogFile, UnwritableFileSendsLinesToStandardErrorAndRetries) {
    // The parent folder does not exist, so the open fails for each line and not just for the
    // first.
    use((dir_ / "missing" / "agent.log").string());
    ::testing::internal::CaptureStderr();
    log_info("first");
    log_error("second");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "1970-01-01T00:00:00Z INFO  first\n1970-01-01T00:00:00Z ERROR second\n");

    // The next line tries the open again and now succeeds.
    fs::create_directories(dir_ / "missing");
    log_info("third");
    // Lines already sent to standard error are not written again once the file opens.
    EXPECT_EQ(slurp(dir_ / "missing" / "agent.log"), "1970-01-01T00:00:00Z INFO  third\n");
}

TEST_F(LogFile, ALinkInPlaceOfTheFileIsNotFollowed) {
    fs::path target = dir_ / "elsewhere";
    std::ofstream(target) << "keep\n";
    // The target is an ordinary writable file, so following the link would have worked and changed
    // it.
    fs::create_symlink(target, path_);
    use(path_);
    ::testing::internal::CaptureStderr();
    log_info("x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "1970-01-01T00:00:00Z INFO  x\n");
    EXPECT_EQ(slurp(target), "keep\n");
}

TEST_F(LogFile, NoFileMeansStandardError) {
    use(std::nullopt);
    ::testing::internal::CaptureStderr();
    log_warn("to stderr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "1970-01-01T00:00:00Z WARN  to stderr\n");
}

TEST_F(LogFile, LinesFromManyThreadsStayWhole) {
    // The 1600 lines are 84 to 86 bytes long, so at most 48 fit in one file. That forces over 30
    // rotations while the threads write and fills all four files.
    use(path_, 4096);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log_info(fmt::format("thread {} line {} {}", t, i, std::string(40, 'p')));
        });
    // Destroying a jthread joins it, so all writes are finished before the files are read.
    threads.clear();
    const std::regex whole(R"(1970-01-01T00:00:00Z INFO  thread \d line \d+ p{40})");
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        std::istringstream in(slurp(path_ + suffix));
        std::string text = in.str();
        ASSERT_FALSE(text.empty()) << suffix;
        EXPECT_LE(text.size(), 4096u) << suffix;
        EXPECT_EQ(text.back(), '\n');
        // The whole line has to match, so text from two threads mixed together or cut by a
        // rotation fails.
        for (std::string line; std::getline(in, line);) EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
}

}  // namespace
}  // namespace telvoro
