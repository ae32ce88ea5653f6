/*
 * Checks the two small status files an agent cycle leaves in its state folder: the live file, a
 * JSON summary of counts and idle time, and heartbeat.txt, a time in milliseconds. Callers keep a
 * state object between cycles, and the tests drive it with made-up times, so no test waits.
 * Failures are provoked by deleting the state folder, and the log file next to it shows which of
 * them were reported.
 */
#include "core/live_file.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

class LiveFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log sits beside this folder, not in it, so a test can delete the folder and still
        // read the warnings that causes.
        state_dir_ = dir_ / "state";
        fs::create_directory(state_dir_);
        // The clock is fixed at zero so log lines do not vary between runs.
        set_log_settings(LogSettings{(dir_ / "agent.log").string(), false, kLogSizeLimit,
                                     [] { return std::int64_t{0}; }});
    }
    // Log settings outlive the fixture, so they are reset before a later test could write to this
    // test's folder.
    void TearDown() override { reset_log_settings(); }
    std::string log_text() const { return slurp(dir_ / "agent.log"); }

    // Must stay above dir_, whose initializer calls temp_.path(); members are initialized in the
    // order they are declared.
    TempDir temp_{"telvoro-live"};
    fs::path dir_ = temp_.path();
    fs::path state_dir_;
};

LiveCounts counts(std::uint64_t vipd_clients, std::uint64_t agentic, std::optional<std::string> pending = {},
                  std::optional<std::uint32_t> vipd_pid = {}) {
    LiveCounts c;
    c.vipd_clients = vipd_clients;
    c.agentic_sessions = agentic;
    c.pending = std::move(pending);
    c.vipd_pid = vipd_pid;
    return c;
}

TEST_F(LiveFileTest, RewritesOnlyOnChangeOrAfter30s) {
    // The steady and wall clocks advance in step here, so "updated" is 1000 plus the row's offset.
    const auto t0 = steady_clock::time_point{} + 1000s;
    struct Cycle {
        const char* name;
        std::chrono::seconds at;  // since t0
        LiveCounts counts;
        std::optional<std::string> written;  // the file's text when written
    };
    // A write is due when the sum of counts or the pending text changes, or 30 s after the last
    // write. At 32 s one client has become one session: the sum is still 1, so nothing is written,
    // although the pid is gone too. Idle time restarts when the sum falls to 0 at 40 s, which
    // gives 5 at 45 s and 35 at 75 s.
    const Cycle cycles[] = {
        {"first cycle", 0s, {}, R"({"updated":1000,"live":false,"vipd_clients":0,"agentic_sessions":0,"ssh_sessions":0,"idle_for_s":0})"},
        {"nothing changed", 10s, {}, std::nullopt},
        {"29 s later", 29s, {}, std::nullopt},
        {"30 s later", 30s, {}, R"({"updated":1030,"live":false,"vipd_clients":0,"agentic_sessions":0,"ssh_sessions":0,"idle_for_s":30})"},
        {"a client attaches", 31s, counts(1, 0, std::nullopt, 321),
         R"({"updated":1031,"live":true,"vipd_clients":1,"agentic_sessions":0,"ssh_sessions":0,"idle_for_s":0,"vipd_pid":321})"},
        {"same sum, other counts", 32s, counts(0, 1), std::nullopt},
        {"an update waits", 33s, counts(0, 1, "update to 1.2.55"),
         R"({"updated":1033,"live":true,"vipd_clients":0,"agentic_sessions":1,"ssh_sessions":0,"idle_for_s":0,"pending":"update to 1.2.55"})"},
        {"idle again", 40s, counts(0, 0, "update to 1.2.55"),
         R"({"updated":1040,"live":false,"vipd_clients":0,"agentic_sessions":0,"ssh_sessions":0,"idle_for_s":0,"pending":"update to 1.2.55"})"},
        {"pending cleared", 45s, {}, R"({"updated":1045,"live":false,"vipd_clients":0,"agentic_sessions":0,"ssh_sessions":0,"idle_for_s":5})"},
        {"idle time counts from the first idle cycle", 75s, {},
         R"({"updated":1075,"live":false,"vipd_clients":0,"agentic_sessions":0,"ssh_sessions":0,"idle_for_s":35})"},
    };
    // One state runs through all rows, so each row depends on those before it and their order
    // matters.
    LiveFileState state;
    for (const auto& c : cycles) {
        // Removing the file proves that the text read below was written in this cycle. The rows at
        // 10 s and 29 s still expect no write, so the decision rests on the state, not on the file
        // being there.
        fs::remove(live_file_path(state_dir_));
        bool wrote = write_live_file(state_dir_, state, c.counts, 1000 + c.at.count(), t0 + c.at);
        EXPECT_EQ(wrote, c.written.has_value()) << c.name;
        if (c.written) {
            EXPECT_EQ(slurp(live_file_path(state_dir_)), *c.written) << c.name;
        }
    }
}

TEST_F(LiveFileTest, FailedWriteIsRetriedNextCycle) {
    const auto t0 = steady_clock::time_point{} + 50s;
    LiveFileState state;
    fs::remove_all(state_dir_);
    EXPECT_FALSE(write_live_file(state_dir_, state, {}, 100, t0));
    EXPECT_EQ(log_text(), "");  // silent

    fs::create_directory(state_dir_);
    // Just 1 s has passed and the counts are the same, so this write happens only because the
    // failed one was not recorded as done.
    EXPECT_TRUE(write_live_file(state_dir_, state, {}, 101, t0 + 1s));
    EXPECT_TRUE(fs::exists(live_file_path(state_dir_)));

    remove_live_file(state_dir_);
    EXPECT_FALSE(fs::exists(live_file_path(state_dir_)));
    remove_live_file(state_dir_);  // already gone: no complaint
}

TEST(Heartbeat, TextAndSchedule) {
    EXPECT_EQ(heartbeat_text(system_clock::time_point{} + 1500ms), "1500");
    // Digits below a millisecond are cut off, not rounded.
    EXPECT_EQ(heartbeat_text(system_clock::time_point{} + 1700000000123456789ns), "1700000000123");
    // A time before the epoch is held at 0 instead of giving a negative number.
    EXPECT_EQ(heartbeat_text(system_clock::time_point{} - 5s), "0");

    struct Case {
        const char* name;
        std::optional<std::uint64_t> last;
        bool device_known;
        std::uint64_t now;
        bool due;
    };
    // Due from 60 s on: 1060 - 1000 is due, 1059 - 1000 is not. With the clock at 900, a bare
    // unsigned 900 - 1000 would wrap to a huge number and look due, so that case needs its own
    // check.
    const Case cases[] = {
        {"first cycle", std::nullopt, true, 1000, true},
        {"no device id yet", std::nullopt, false, 1000, false},
        {"59 s later", 1000, true, 1059, false},
        {"60 s later", 1000, true, 1060, true},
        {"clock went back", 1000, true, 900, false},
    };
    for (const auto& c : cases) {
        HeartbeatState state{c.last, false};
        EXPECT_EQ(heartbeat_due(state, c.device_known, c.now), c.due) << c.name;
    }
}

TEST_F(LiveFileTest, HeartbeatWarnsOncePerRunOfFailures) {
    HeartbeatState state;
    const auto at = system_clock::time_point{} + 1700000000s + 42ms;
    write_heartbeat(state_dir_, state, at);
    EXPECT_EQ(slurp(state_dir_ / "heartbeat.txt"), "1700000000042");
    // The file holds milliseconds, while the state keeps whole seconds, the unit heartbeat_due
    // compares.
    EXPECT_EQ(state.last_attempt, 1700000000u);

    fs::remove_all(state_dir_);
    write_heartbeat(state_dir_, state, at + 60s);
    write_heartbeat(state_dir_, state, at + 120s);
    EXPECT_EQ(state.last_attempt, 1700000120u);  // failed attempts count too
    std::string log = log_text();
    EXPECT_NE(log.find("WARN  heartbeat.txt not written: No such file or directory (os error 2)"),
              std::string::npos)
        << log;
    // First and last match at the same place means one warning for two failures. The check above
    // rules out that both are npos.
    EXPECT_EQ(log.find("heartbeat.txt"), log.rfind("heartbeat.txt")) << log;

    fs::create_directory(state_dir_);
    write_heartbeat(state_dir_, state, at + 180s);  // a success re-arms the warning
    fs::remove_all(state_dir_);
    write_heartbeat(state_dir_, state, at + 240s);
    log = log_text();
    // Different places mean a second warning was logged after the success in between.
    EXPECT_NE(log.find("heartbeat.txt"), log.rfind("heartbeat.txt")) << log;
}

}  // namespace
}  // namespace telvoro
