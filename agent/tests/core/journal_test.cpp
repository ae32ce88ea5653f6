#include "core/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "platform/uptime.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class JournalFiles : public ::testing::Test {
protected:
    TempDir temp_{"telvoro-journal"};
    fs::path dir_ = temp_.path();
};

constexpr std::uint64_t kNow = 1'700'000'000;

Journal previous_run(bool running, std::optional<std::string> exit, std::optional<std::uint64_t> withheld,
                     std::vector<StartEntry> starts) {
    Journal j;
    j.schema = 1;
    j.running = running;
    j.exit = std::move(exit);
    j.withheld_at = withheld;
    j.starts = std::move(starts);
    return j;
}

TEST(JournalStart, Classification) {
    const std::vector<StartEntry> recent = {{kNow - 600, StartReason::start}};
    struct Case {
        const char* name;
        Journal before;
        std::uint64_t uptime;
        StartReason expected;
        std::vector<std::uint64_t> gave_up;
    };
    const Case cases[] = {
        {"empty journal", Journal{}, 0, StartReason::start, {}},
        {"no starts, last exit update", previous_run(false, "update", std::nullopt, {}), 30, StartReason::update, {}},
        {"no starts, running", previous_run(true, std::nullopt, 5, {}), 30, StartReason::start, {}},
        {"clean stop", previous_run(false, "stop", std::nullopt, recent), 3600, StartReason::start, {}},
        {"exit null", previous_run(false, std::nullopt, std::nullopt, recent), 0, StartReason::start, {}},
        {"exit update", previous_run(false, "update", std::nullopt, recent), 3600, StartReason::update, {}},
        {"never recorded its exit", previous_run(true, std::nullopt, std::nullopt, recent), 3600,
         StartReason::crash, {}},
        {"died while withholding", previous_run(true, std::nullopt, kNow - 90, recent), 0, StartReason::watchdog,
         {kNow - 90}},
        {"booted since, running", previous_run(true, std::nullopt, kNow - 90, recent), 300, StartReason::boot, {}},
        {"booted since, clean stop", previous_run(false, "update", std::nullopt, recent), 599, StartReason::boot, {}},
        {"boot exactly at the newest start", previous_run(true, std::nullopt, std::nullopt, recent), 600,
         StartReason::crash, {}},
        {"uptime unknown", previous_run(true, std::nullopt, std::nullopt, {{1, StartReason::start}}), 0,
         StartReason::crash, {}},
        {"uptime longer than the clock", previous_run(true, std::nullopt, std::nullopt, recent), kNow + 5,
         StartReason::crash, {}},
    };
    for (const auto& c : cases) {
        Journal j = c.before;
        EXPECT_EQ(add_start(j, kNow, c.uptime), c.expected) << c.name;
        EXPECT_EQ(j.schema, 1u) << c.name;
        EXPECT_TRUE(j.running) << c.name;
        EXPECT_FALSE(j.exit.has_value()) << c.name;
        EXPECT_FALSE(j.withheld_at.has_value()) << c.name;
        ASSERT_FALSE(j.starts.empty()) << c.name;
        EXPECT_EQ(j.starts.back().at, kNow) << c.name;
        EXPECT_EQ(j.starts.back().reason, c.expected) << c.name;
        EXPECT_EQ(j.gave_up, c.gave_up) << c.name;
    }
}

TEST(JournalStart, PrunesByAgeAndCount) {
    // Full: 512 recent starts; the new one pushes out the oldest.
    Journal full;
    for (std::uint64_t i = 0; i < 512; ++i) full.starts.push_back({kNow - 1000 + i, StartReason::crash});
    add_start(full, kNow, 0);
    ASSERT_EQ(full.starts.size(), 512u);
    EXPECT_EQ(full.starts.front().at, kNow - 999);
    EXPECT_EQ(full.starts.back().at, kNow);

    // Older than 48 hours goes, the boundary itself stays; the same for gave_up.
    Journal aged;
    aged.starts = {{kNow - 172801, StartReason::boot}, {kNow - 172800, StartReason::start}};
    aged.gave_up = {kNow - 172801, kNow - 172800, kNow - 10};
    add_start(aged, kNow, 0);
    ASSERT_EQ(aged.starts.size(), 2u);
    EXPECT_EQ(aged.starts.front().at, kNow - 172800);
    EXPECT_EQ(aged.gave_up, (std::vector<std::uint64_t>{kNow - 172800, kNow - 10}));

    // A give-up older than 48 hours is recorded and dropped at once.
    Journal old_watchdog = previous_run(true, std::nullopt, kNow - 200000, {{kNow - 200000, StartReason::start}});
    EXPECT_EQ(add_start(old_watchdog, kNow, 0), StartReason::watchdog);
    EXPECT_TRUE(old_watchdog.gave_up.empty());
    ASSERT_EQ(old_watchdog.starts.size(), 1u);  // only the newest is left

    // A clock near the epoch does not wrap the cut.
    Journal early = previous_run(false, "stop", std::nullopt, {{0, StartReason::start}});
    add_start(early, 100, 0);
    EXPECT_EQ(early.starts.size(), 2u);
}

TEST(JournalSummary, CountsAndNewest) {
    EXPECT_FALSE(summarize_restart_journal(Journal{}, kNow).has_value());

    Journal j;
    j.starts = {
        {kNow - 86400, StartReason::start},   // exactly a day old: not counted
        {kNow - 86399, StartReason::update},  // in the day only
        {kNow - 3600, StartReason::crash},    // exactly an hour old: in the day only
        {kNow - 3599, StartReason::watchdog},
        {kNow - 10, StartReason::boot},  // boots are never counted
        {kNow - 5, StartReason::start},
    };
    j.gave_up = {kNow - 5000, kNow - 3599, kNow - 7000};
    auto s = summarize_restart_journal(j, kNow);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->last1h, 2u);
    EXPECT_EQ(s->last24h, 4u);
    EXPECT_EQ(s->lastStartAt, kNow - 5);
    EXPECT_EQ(s->lastReason, StartReason::start);
    EXPECT_EQ(s->watchdogGiveUpAt, kNow - 3599);
    EXPECT_EQ(to_json(*s).dump(),
              R"({"last1h":2,"last24h":4,"lastReason":"start","lastStartAt":1699999995,"watchdogGiveUpAt":1699996401})");

    Journal boot_only;
    boot_only.starts = {{50, StartReason::boot}};
    auto b = summarize_restart_journal(boot_only, 100);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->last1h, 0u);
    EXPECT_EQ(b->lastReason, StartReason::boot);
    EXPECT_FALSE(b->watchdogGiveUpAt.has_value());
    EXPECT_EQ(to_json(*b).dump(), R"({"last1h":0,"last24h":0,"lastReason":"boot","lastStartAt":50})");
}

TEST_F(JournalFiles, RunsBracketedByStartAndExit) {
    EXPECT_EQ(record_agent_start(dir_, 1000, 0), StartReason::start);
    EXPECT_EQ(slurp(restart_journal_path(dir_)),
              R"({"schema":1,"running":true,"exit":null,"withheld_at":null,"starts":[{"at":1000,"reason":"start"}],"gave_up":[]})");

    record_agent_exit(dir_, "update");
    EXPECT_EQ(slurp(restart_journal_path(dir_)),
              R"({"schema":1,"running":false,"exit":"update","withheld_at":null,"starts":[{"at":1000,"reason":"start"}],"gave_up":[]})");
    EXPECT_EQ(record_agent_start(dir_, 1100, 0), StartReason::update);

    // Killed: no exit recorded.
    EXPECT_EQ(record_agent_start(dir_, 1200, 0), StartReason::crash);

    // Killed while withholding the watchdog ping.
    set_watchdog_withheld(dir_, true, 1250);
    EXPECT_EQ(read_journal(dir_).withheld_at, 1250u);
    EXPECT_EQ(record_agent_start(dir_, 1300, 0), StartReason::watchdog);
    Journal j = read_journal(dir_);
    EXPECT_EQ(j.gave_up, (std::vector<std::uint64_t>{1250}));
    EXPECT_FALSE(j.withheld_at.has_value());

    // A clean exit clears a withheld ping without counting it as a give-up.
    set_watchdog_withheld(dir_, true, 1350);
    record_agent_exit(dir_, "stop");
    j = read_journal(dir_);
    EXPECT_FALSE(j.running);
    EXPECT_EQ(j.exit, "stop");
    EXPECT_FALSE(j.withheld_at.has_value());
    EXPECT_EQ(j.gave_up, (std::vector<std::uint64_t>{1250}));
    EXPECT_EQ(record_agent_start(dir_, 1400, 0), StartReason::start);
    EXPECT_EQ(read_journal(dir_).starts.size(), 5u);
}

TEST_F(JournalFiles, WithheldIsWrittenOnlyOnChange) {
    record_agent_start(dir_, 1000, 0);
    const fs::path path = restart_journal_path(dir_);

    set_watchdog_withheld(dir_, false, 1010);  // already clear
    const ino_t first = inode_of(path);
    set_watchdog_withheld(dir_, false, 1020);
    EXPECT_EQ(inode_of(path), first);

    set_watchdog_withheld(dir_, true, 1030);
    const ino_t withheld = inode_of(path);
    EXPECT_NE(withheld, first);
    set_watchdog_withheld(dir_, true, 1030);
    EXPECT_EQ(inode_of(path), withheld);

    set_watchdog_withheld(dir_, false, 1040);
    EXPECT_FALSE(read_journal(dir_).withheld_at.has_value());
}

TEST_F(JournalFiles, UnusableFileReadsAsEmpty) {
    const char* texts[] = {
        "",
        "not json",
        "[]",
        R"({"schema":1,"running":true,"exit":null,"withheld_at":null,"starts":[{"at":5,"reason":"reboot"}],"gave_up":[]})",
        R"({"schema":1,"running":true,"exit":null,"withheld_at":null,"starts":[{"at":-5,"reason":"start"}],"gave_up":[]})",
        R"({"schema":1,"running":"yes","exit":null,"withheld_at":null,"starts":[],"gave_up":[]})",
        R"({"schema":1,"running":true,"exit":null,"withheld_at":null,"starts":[]})",
    };
    for (const char* text : texts) {
        put(restart_journal_path(dir_), text);
        Journal j = read_journal(dir_);
        EXPECT_EQ(j.schema, 0u) << text;
        EXPECT_FALSE(j.running) << text;
        EXPECT_TRUE(j.starts.empty()) << text;
        // The damaged file costs only its history.
        EXPECT_EQ(record_agent_start(dir_, 1000, 0), StartReason::start) << text;
        EXPECT_EQ(read_journal(dir_).starts.size(), 1u) << text;
    }

    put(restart_journal_path(dir_),
        R"({"schema":1,"running":true,"exit":null,"withheld_at":77,"starts":[{"at":5,"reason":"boot"}],"gave_up":[3],"extra":1})");
    Journal j = read_journal(dir_);
    EXPECT_TRUE(j.running);
    EXPECT_EQ(j.withheld_at, 77u);
    EXPECT_EQ(j.gave_up, (std::vector<std::uint64_t>{3}));
}

TEST_F(JournalFiles, AFolderInPlaceOfTheFileReadsAsEmpty) {
    fs::create_directory(restart_journal_path(dir_));
    const Journal j = read_journal(dir_);
    EXPECT_EQ(j.schema, 0u);
    EXPECT_TRUE(j.starts.empty());
}

TEST_F(JournalFiles, AFifoOrEndlessDeviceInPlaceOfTheFileReadsAsEmptyAndIsReplaced) {
    const fs::path journal = restart_journal_path(dir_);
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        fs::remove(journal);
        if (fifo) {
            ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", journal);
        }
        EXPECT_TRUE(read_journal(dir_).starts.empty());
        EXPECT_EQ(record_agent_start(dir_, 1000, 0), StartReason::start);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(journal)));
        EXPECT_EQ(read_journal(dir_).starts.size(), 1u);
    }
}

TEST_F(JournalFiles, FailedWriteIsSilentAndLeavesTheFile) {
    record_agent_start(dir_, 1000, 0);
    const std::string before = slurp(restart_journal_path(dir_));
    fs::create_directory(dir_ / "restarts.json.tmp");
    record_agent_exit(dir_, "stop");
    EXPECT_EQ(slurp(restart_journal_path(dir_)), before);
}

TEST_F(JournalFiles, UptimeFromProc) {
    put(dir_ / "proc" / "stat", "cpu  1 2 3\nintr 5\nbtime 1699990000\nprocesses 9\n");
    put(dir_ / "proc" / "uptime", "123.45 67.8\n");
    EXPECT_EQ(platform::boot_time(dir_), 1699990000u);
    EXPECT_EQ(platform::uptime_seconds(kNow, dir_), 10000u);
    EXPECT_EQ(platform::uptime_seconds(1699980000, dir_), 0u);  // clock before the boot

    fs::remove(dir_ / "proc" / "stat");
    EXPECT_FALSE(platform::boot_time(dir_).has_value());
    EXPECT_EQ(platform::uptime_seconds(kNow, dir_), 123u);

    fs::remove(dir_ / "proc" / "uptime");
    EXPECT_EQ(platform::uptime_seconds(kNow, dir_), 0u);
}

}  // namespace
}  // namespace telvoro
