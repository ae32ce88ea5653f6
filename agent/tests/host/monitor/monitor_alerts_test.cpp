/*
 * Drives the monitor's alert rules with made-up times and readings and checks when alerts fire and
 * clear. Samples pass through check_sample_alerts into a ring whose time windows decide on
 * processor and memory alerts; volume lists pass through check_volume_alerts. An alert that
 * changes state shows up in the hour's alerts, in the log and in the firing map saved as
 * monitor_alerts.json, from which new_monitor_alerts takes up again after a restart. Time is only
 * the number handed in, so half an hour of samples needs no waiting.
 */
#include "host/monitor/alerts.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace monitor_alerts_test {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

constexpr std::uint64_t kStart = 1'700'000'000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class Alerts : public ::testing::Test {
protected:
    void SetUp() override {
        set_log_settings(LogSettings{(dir_ / "agent.log").string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
        // Reads the firing map from dir_. The folder is still empty here, so each test starts with
        // nothing firing.
        alerts_ = new_monitor_alerts(dir_);
    }
    // Runs before the members are destroyed, so the log lets go of agent.log while the folder is
    // still there.
    void TearDown() override { reset_log_settings(); }

    // Samples every 10 s from `from` for `seconds`, the rules applied after each;
    // every event in order.
    std::vector<AlertEvent> run(std::uint64_t from, std::uint64_t seconds, float cpu, float mem) {
        std::vector<AlertEvent> all;
        // The end is left out: 400 seconds from kStart give 40 samples, the last at +390. A
        // following run from kStart + 400 joins on without a gap or a double.
        for (std::uint64_t t = from; t < from + seconds; t += 10) {
            // The hour's alerts only grow here, so whatever lies past the old size came from this
            // one sample.
            const auto before = hour_.alerts.size();
            check_sample_alerts(alerts_, &hour_, AlertSample{t, cpu, mem});
            all.insert(all.end(), hour_.alerts.begin() + static_cast<std::ptrdiff_t>(before), hour_.alerts.end());
        }
        return all;
    }

    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir_ / "agent.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Must stay above dir_, which is initialised from it; members are set up in the order they are
    // declared.
    TempDir temp_{"monitor-alerts"};
    fs::path dir_ = temp_.path();
    MonitorAlerts alerts_;
    // kStart lies 800 s into its hour, so these sums begin at 1699999200. Nothing here rolls the
    // hour, so longer runs keep adding to the same object.
    HourSums hour_ = new_hour_sums(kStart - kStart % 3600);
};

TEST(AlertWindow, ReachesBackFarEnoughOrIsNone) {
    std::deque<AlertSample> ring;
    EXPECT_FALSE(window_samples(ring, 1000, 300));
    for (std::uint64_t t = 700; t <= 1000; t += 10) ring.push_back({t, 1, 1});
    // The oldest sample (700) must be at least 285 s old for a 300 s window.
    EXPECT_TRUE(window_samples(ring, 985, 300));
    // 984 - 700 = 284, one second short of the 285 needed, so there is no window at all rather
    // than a shorter one.
    EXPECT_FALSE(window_samples(ring, 984, 300));
    auto window = window_samples(ring, 1000, 100);
    ASSERT_TRUE(window);
    // Both ends belong to the window: 1000 - 100 = 900, and the sample at exactly 900 is in.
    EXPECT_EQ(window->front().at, 900u);
    EXPECT_EQ(window->back().at, 1000u);
    // A window longer than the time since the epoch starts at 0.
    std::deque<AlertSample> early = {{5, 1, 1}};
    // Times are unsigned, so 10 - 20 would wrap to a huge start and leave the sample out. The
    // sample is 5 s old, which is just enough for a 20 s window with the same 15 s of slack.
    EXPECT_EQ(window_samples(early, 10, 20)->size(), 1u);
}

TEST_F(Alerts, ProcessorBusyFiresOnceTheRingReachesBackAndEverySampleCounts) {
    // One sample at 79 % keeps it from firing, however high the mean.
    auto events = run(kStart, 400, 95, 10);
    events = run(kStart + 400, 10, 79, 10);
    // Ends with the sample at +1290, whose 900 s window begins at +390 and so still holds the 79 %
    // sample of +400.
    events = run(kStart + 410, 890, 95, 10);
    EXPECT_TRUE(events.empty());

    // Started afresh: fires once the ring reaches back 885 s (the sample at +890).
    alerts_ = new_monitor_alerts(dir_);
    // The last sample here is at +880, and 880 is less than 885. The next run begins with the one
    // that is enough.
    EXPECT_TRUE(run(kStart, 890, 95, 10).empty());
    events = run(kStart + 890, 200, 95, 10);
    // The run goes on for 19 more busy samples, but an alert that is already firing isn't raised
    // again.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (AlertEvent{"cpu_busy", "firing", kStart + 890, 95, 90, std::nullopt}));
    EXPECT_EQ(alerts_.firing.at("cpu_busy"), (Firing{kStart + 890, 95}));
    EXPECT_TRUE(alerts_.alert_flag);

    // 74 % for five minutes clears it, the newest sample deciding.
    events = run(kStart + 1090, 310, 74, 10);
    ASSERT_EQ(events.size(), 1u);
    // At +1380 the 300 s window still begins with the 95 % sample of +1080. At +1390 it begins at
    // +1090 and holds only 74 %, so the event comes with the last sample of the run.
    EXPECT_EQ(events[0], (AlertEvent{"cpu_busy", "cleared", kStart + 1390, 74, 75, std::nullopt}));
    EXPECT_FALSE(alerts_.firing.contains("cpu_busy"));
}

TEST_F(Alerts, MemoryPressureFiresWithTheLargestAndClearsWithTheNewest) {
    // Ends at +490, too early for the ten minute window. The alert comes in the next run at +590,
    // the first sample at least 585 s after the oldest.
    run(kStart, 500, 10, 91);
    auto events = run(kStart + 500, 100, 10, 93.25f);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rule, "memory_pressure");
    EXPECT_FLOAT_EQ(events[0].value, 93.3f);  // rounded half away from zero
    // Only the event is rounded; the firing map keeps the value as measured.
    EXPECT_FLOAT_EQ(alerts_.firing.at("memory_pressure").value, 93.25f);
    // Between 85 and 90 nothing changes.
    EXPECT_TRUE(run(kStart + 600, 600, 10, 87).empty());
    events = run(kStart + 1200, 310, 10, 84.5f);
    // The run reaches +1500, where the 300 s window no longer holds the 87 % sample of +1190.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, "cleared");
    EXPECT_FLOAT_EQ(events[0].value, 84.5f);
    EXPECT_FLOAT_EQ(events[0].threshold, 85);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Compares the end only, which leaves out whatever the log puts before the message.
    EXPECT_TRUE(lines[0].ends_with("device monitor: memory_pressure firing (93.3 %, threshold 90 %)")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("device monitor: memory_pressure cleared (84.5 %, threshold 85 %)")) << lines[1];
}

TEST_F(Alerts, TwoAlertsInOneTickAreSavedTogetherInRuleOrder) {
    // Memory turns full late enough for both windows to be met at one sample.
    EXPECT_TRUE(run(kStart, 290, 99, 50).empty());
    // Both rules are first met at +890. At +880 the ring reaches back less than 885 s, and the 600
    // s memory window still holds the 50 % sample of +280.
    auto events = run(kStart + 290, 610, 99, 99);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rule, "cpu_busy");
    EXPECT_EQ(events[1].rule, "memory_pressure");
    EXPECT_EQ(events[0].at, events[1].at);
    EXPECT_EQ(log_lines().size(), 2u);
    EXPECT_EQ(slurp(dir_ / "monitor_alerts.json"),
              R"({"firing":{"cpu_busy":{"since":1700000890,"value":99.0},)"
              R"("memory_pressure":{"since":1700000890,"value":99.0}}})");
    // A restart finds both still firing and raises neither again.
    MonitorAlerts restarted = new_monitor_alerts(dir_);
    EXPECT_EQ(restarted.firing, alerts_.firing);
    alerts_ = std::move(restarted);
    EXPECT_TRUE(run(kStart + 2000, 1000, 99, 99).empty());
}

TEST_F(Alerts, NotANumberBlocksItsRuleWhileInTheWindow) {
    run(kStart, 400, 95, 10);
    // Every ordered comparison with not-a-number is false, so a rule has to count such a sample as
    // not meeting its limit.
    run(kStart + 400, 10, kNaN, 10);
    // At +1300 the window still starts on the odd sample of +400. At +1310 it starts at +410, so
    // the run of two samples below fires on its second.
    EXPECT_TRUE(run(kStart + 410, 890, 95, 10).empty());
    // Once the odd sample has left the 900 s window, the rule fires.
    EXPECT_EQ(run(kStart + 1300, 20, 95, 10).size(), 1u);
}

TEST_F(Alerts, RingIsBoundedAndEmptiedWhenTheClockGoesBack) {
    run(kStart, 2000, 10, 10);
    // The oldest sample kept is exactly kAlertRingSeconds old; the end of the ring is included.
    EXPECT_EQ(alerts_.ring.front().at + kAlertRingSeconds, alerts_.ring.back().at);
    add_alert_sample(alerts_, AlertSample{kStart - 3600, 1, 1});
    // Windows rely on times that rise along the ring, so a sample from an hour earlier can't join
    // the old ones and starts a new ring alone.
    ASSERT_EQ(alerts_.ring.size(), 1u);
    EXPECT_EQ(alerts_.ring.front().at, kStart - 3600);
}

TEST_F(Alerts, VolumeMustBeLowAtTwoChecksInARowAndClearsAbove18) {
    // Returns only the events of this one check, so the tests can follow the checks one by one.
    auto check = [&](std::uint64_t at, std::vector<HourVolume> listed) {
        const auto before = hour_.alerts.size();
        check_volume_alerts(alerts_, &hour_, listed, at);
        return std::vector<AlertEvent>(hour_.alerts.begin() + static_cast<std::ptrdiff_t>(before), hour_.alerts.end());
    };
    const HourVolume ok{"/", 1000, 500};
    EXPECT_TRUE(check(kStart, {ok, {"/data", 1000, 100}}).empty());
    // Recovered in between: starts over.
    EXPECT_TRUE(check(kStart + 60, {ok, {"/data", 1000, 160}}).empty());
    // 160 of 1000 is 16 %, above the 15 % limit, and ended the first count. This low check is thus
    // a first one again, and the one at +180 is the second in a row.
    EXPECT_TRUE(check(kStart + 120, {ok, {"/data", 1000, 100}}).empty());
    auto events = check(kStart + 180, {ok, {"/data", 1000, 100}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (AlertEvent{"disk_space", "firing", kStart + 180, 10, 15, std::string("/data")}));
    // The key joins rule and mount point, so each volume fires and clears on its own.
    EXPECT_TRUE(alerts_.firing.contains("disk_space:/data"));
    // 16 % is above the limit for firing but not above 18 %. In between the alert stays as it is,
    // so a volume near the limit doesn't flip at each check.
    EXPECT_TRUE(check(kStart + 240, {ok, {"/data", 1000, 160}}).empty());
    events = check(kStart + 300, {ok, {"/data", 1000, 185}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (AlertEvent{"disk_space", "cleared", kStart + 300, 18.5f, 18, std::string("/data")}));
    EXPECT_TRUE(log_lines().back().ends_with("device monitor: disk_space cleared on /data (18.5 %, threshold 18 %)"));
}

TEST_F(Alerts, UnmountedVolumeIsClearedWithValue100) {
    alerts_.firing["disk_space:/Volumes/Data"] = {kStart, 5};
    alerts_.firing["cpu_busy"] = {kStart, 95};
    // Only keys of the disk rule whose mount point isn't listed are named; cpu_busy belongs to no
    // volume.
    EXPECT_EQ(gone_volume_alerts(alerts_.firing, std::vector<HourVolume>{{"/", 1, 1}}),
              std::vector<std::string>{"disk_space:/Volumes/Data"});
    // With a null hour the event is recorded in no hour, while the map, the log and the file are
    // still brought up to date. One check without the volume is enough.
    check_volume_alerts(alerts_, nullptr, std::vector<HourVolume>{{"/", 1000, 900}}, kStart + 60);
    EXPECT_FALSE(alerts_.firing.contains("disk_space:/Volumes/Data"));
    EXPECT_TRUE(alerts_.firing.contains("cpu_busy"));
    EXPECT_TRUE(log_lines().back().ends_with(
        "device monitor: disk_space cleared on /Volumes/Data (100 %, threshold 18 %)"));
    EXPECT_EQ(slurp(dir_ / "monitor_alerts.json"), R"({"firing":{"cpu_busy":{"since":1700000000,"value":95.0}}})");
}

TEST_F(Alerts, FiringMapFileThatCannotBeUsedIsEmpty) {
    struct Case {
        const char* text;
        std::size_t entries;
    };
    // Unknown members are passed over, but an entry needs both fields and a time that isn't
    // negative. Text that can't be used gives an empty map, not an exception.
    const Case cases[] = {
        {R"({"firing":{"cpu_busy":{"since":5,"value":93.25}},"other":1})", 1},
        {R"({"firing":{}})", 0},
        {R"({"firing":{"cpu_busy":{"since":5}}})", 0},
        {R"({"firing":{"cpu_busy":{"value":1}}})", 0},
        {R"({"firing":{"cpu_busy":{"since":-5,"value":1}}})", 0},
        {R"({"other":{}})", 0},
        {"not json", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        put(dir_ / "monitor_alerts.json", c.text);
        const FiringMap map = read_firing_alerts(dir_ / "monitor_alerts.json");
        ASSERT_EQ(map.size(), c.entries);
        if (c.entries == 1) {
            EXPECT_EQ(map.at("cpu_busy"), (Firing{5, 93.25f}));
        }
    }
    EXPECT_TRUE(read_firing_alerts(dir_ / "missing.json").empty());
}

TEST(AlertEvents, RoundingAndLogLine) {
    // 93.25 and -2.25 are exact in binary, so these are true ties. Rounding to even would give
    // 93.2 and -2.2.
    const AlertEvent rounded = new_alert_event("cpu_busy", "firing", std::nullopt, 1, 93.25f, 90);
    EXPECT_FLOAT_EQ(rounded.value, 93.3f);
    EXPECT_FLOAT_EQ(new_alert_event("cpu_busy", "firing", std::nullopt, 1, -2.25f, 90).value, -2.3f);
    EXPECT_EQ(alert_log_line(new_alert_event("cpu_busy", "firing", std::nullopt, 1, 93.44f, 90)),
              "device monitor: cpu_busy firing (93.4 %, threshold 90 %)");
    EXPECT_EQ(alert_log_line(new_alert_event("disk_space", "cleared", std::string("/Volumes/Data"), 1, 21.5f, 18)),
              "device monitor: disk_space cleared on /Volumes/Data (21.5 %, threshold 18 %)");
}

TEST(AlertState, NoAlertsFileMeansNothingWritten) {
    MonitorAlerts alerts;
    fire_alert(alerts, "cpu_busy", std::nullopt, 1, 95, 90);
    save_firing_alerts(alerts);  // no file to write: must not throw or create anything
    // Without a file the alert is still kept in memory.
    EXPECT_EQ(alerts.firing.size(), 1u);
}

}  // namespace monitor_alerts_test
}  // namespace telvoro
