/*
 * Follows an hour of monitoring from single samples to the stored file. Samples and volumes are
 * gathered in HourSums, finish_hour_entry turns these into one HourEntry, and store_hour_entry
 * puts it into a ring of 24 hours in monitor_hourly.json, which read_monitor_hours gives back.
 * Reading insists on the older fields, fills in later ones with defaults, and takes a file it
 * can't use as an empty ring. hour_entry_value gives the same entry in a second form, with sorted
 * keys and widened floats.
 */
#include "host/monitor/hourly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "host/monitor/alerts.h"
#include "host/monitor/push.h"
#include "host/monitor/smart_automation.h"

namespace telvoro {
namespace monitor_hourly_test {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class HourFile : public ::testing::Test {
protected:
    TempDir temp_{"monitor-hourly"};
    fs::path dir_ = temp_.path();
};

// Memory is the same in every sample, so only the processor figures differ between cases. The hour
// 7200 is what the finished entry must carry.
HourSums sums_with_cpu(const std::vector<float>& cpu) {
    HourSums sums = new_hour_sums(7200);
    for (float c : cpu) add_hour_sample(sums, HourSample{.cpu_pct = c, .mem_used = 100, .mem_total = 1000});
    return sums;
}

// Leaves the other fields at their defaults. The processor value serves as a mark that tells two
// entries of the same hour apart.
HourEntry entry_at(std::uint64_t hour, float cpu = 1) {
    HourEntry e;
    e.hour = hour;
    e.samples = 1;
    e.cpu_avg_pct = cpu;
    return e;
}

TEST(HourEntryFinish, AveragesMaximaAndPercentiles) {
    std::vector<float> one_to_twenty;
    for (int i = 1; i <= 20; ++i) one_to_twenty.push_back(static_cast<float>(i));
    std::vector<float> three_sixty;
    // Falling order makes the percentile depend on sorting: taken from the unsorted list, the
    // 342nd value would be 19.
    for (int i = 360; i >= 1; --i) three_sixty.push_back(static_cast<float>(i));
    struct Case {
        const char* name;
        std::vector<float> cpu;
        float avg, max, p95;
    };
    // The 95th percentile is a sample, not a value between two: of 20 sorted samples the 19th
    // (0.95 * 20), of 360 the 342nd, and of one sample that one.
    const Case cases[] = {
        {"one sample", {37.5f}, 37.5f, 37.5f, 37.5f},
        {"one to twenty", one_to_twenty, 10.5f, 20, 19},
        {"360 samples, given in falling order", three_sixty, 180.5f, 360, 342},
        {"no samples", {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HourEntry e = finish_hour_entry(sums_with_cpu(c.cpu), 3.5f);
        EXPECT_EQ(e.samples, c.cpu.size());
        // With no samples the average has to be 0, where a plain 0 / 0 would give not-a-number.
        EXPECT_FLOAT_EQ(e.cpu_avg_pct, c.avg);
        EXPECT_FLOAT_EQ(e.cpu_max_pct, c.max);
        EXPECT_FLOAT_EQ(e.cpu_p95_pct, c.p95);
        // The disk figure isn't taken from the samples; it is the second argument, passed through.
        EXPECT_FLOAT_EQ(e.disk_used_max_pct, 3.5f);
        EXPECT_EQ(e.hour, 7200u);
    }
}

TEST(HourEntryFinish, NotANumberSortsLastAndNeverBecomesAMaximum) {
    // Ascending, every not-a-number after every number, whatever the input order.
    std::vector<float> mixed;
    // Every third value is not-a-number, 100 in all, and the multiplication scatters the other 200
    // over 0 to 100.
    for (int i = 0; i < 300; ++i) mixed.push_back(i % 3 == 0 ? kNaN : static_cast<float>((i * 37) % 101));
    // A plain `<` gives no valid order once not-a-number is among the values, and std::sort with
    // it would be undefined. The order used must place them itself.
    sort_samples(mixed);
    const auto first_nan = std::find_if(mixed.begin(), mixed.end(), [](float v) { return std::isnan(v); });
    EXPECT_TRUE(std::is_sorted(mixed.begin(), first_nan));
    EXPECT_EQ(std::count_if(first_nan, mixed.end(), [](float v) { return std::isnan(v); }), 100);

    // 19 numbers and one not-a-number: the 19th smallest is the largest number.
    std::vector<float> cpu = {kNaN};
    // Added in falling order after the not-a-number, so the percentile is right only if that one
    // is sorted behind all 19 numbers.
    for (int i = 19; i >= 1; --i) cpu.push_back(static_cast<float>(i));
    HourSums sums = sums_with_cpu(cpu);
    const HourEntry e = finish_hour_entry(sums, 0);
    EXPECT_FLOAT_EQ(e.cpu_p95_pct, 19);
    EXPECT_FLOAT_EQ(e.cpu_max_pct, 19);
    // The average does take in the odd sample, and a sum with not-a-number in it stays
    // not-a-number.
    EXPECT_TRUE(std::isnan(e.cpu_avg_pct));
    // A single not-a-number sample is its own percentile; the maximum stays 0.
    const HourEntry lone = finish_hour_entry(sums_with_cpu({kNaN}), 0);
    EXPECT_TRUE(std::isnan(lone.cpu_p95_pct));
    // The maximum starts at 0 and moves only for a larger number, which not-a-number never is.
    EXPECT_EQ(lone.cpu_max_pct, 0);
}

TEST(HourEntryFinish, WideSumsAndSaturatingCounters) {
    HourSums sums = new_hour_sums(0);
    // Added twice below. Memory at the largest 64-bit value makes the sum 2^65 - 2, which needs a
    // wider type for the average to come back as kMax.
    const HourSample big{.cpu_pct = 1, .mem_used = kMax, .mem_total = kMax, .load1 = 2, .load5 = 3, .load15 = 4,
                         .swap_used = 5, .swap_total = 6, .uptime_s = 7, .net_rx = kMax - 1, .net_tx = 10};
    add_hour_sample(sums, big);
    add_hour_sample(sums, big);
    const HourEntry e = finish_hour_entry(sums, 0);
    EXPECT_EQ(e.mem_used_avg, kMax);  // the sum passed 64 bits
    EXPECT_EQ(e.mem_used_p95, kMax);
    // The traffic of the samples is added up and stops at the largest value; wrapping round would
    // give kMax - 3. The small counter beside it shows the plain sum, 10 + 10.
    EXPECT_EQ(e.net_rx_bytes, kMax);
    EXPECT_EQ(e.net_tx_bytes, 20u);
    EXPECT_DOUBLE_EQ(e.load1_avg, 2);
    EXPECT_DOUBLE_EQ(e.load15_max, 4);
    // Swap size and uptime are states, not amounts: they stay 6 and 7 and aren't added up to 12
    // and 14.
    EXPECT_EQ(e.swap_total, 6u);
    EXPECT_EQ(e.uptime_s, 7u);
}

platform::VolumeInfo volume(std::string mount, std::uint64_t total, std::uint64_t available,
                            std::string fs = "ext4") {
    return {.device = "/dev/x", .mount = std::move(mount), .fs = std::move(fs), .total = total,
            .available = available, .removable = false};
}

TEST(HourVolumes, ListedSortedFirstOfAMountPointWithoutEmptyOnes) {
    const std::vector<platform::VolumeInfo> volumes = {
        volume("/srv", 1000, 100),    volume("/", 1000, 500),        volume("/srv", 50, 1),
        volume("/empty", 0, 0),       volume("/run/x", 1000, 0),     volume("/scratch", 1000, 0, "tmpfs"),
        volume("/data", 1000, 900),
    };
    const auto listed = list_hour_volumes(volumes);
    // Sorted by mount point. Of the two /srv volumes the first counts; the second, with 1 of 50
    // free, would be 98 % used and would also spoil the 90 % expected below.
    const std::vector<HourVolume> want = {{"/", 1000, 500}, {"/data", 1000, 900}, {"/srv", 1000, 100}};
    EXPECT_EQ(listed, want);
    // /srv is 90 % used; the empty and unreported volumes do not count.
    EXPECT_FLOAT_EQ(max_volume_used_pct(std::span<const platform::VolumeInfo>(volumes)), 90);
    // No volumes at all give 0, not a division by zero or an error.
    EXPECT_EQ(max_volume_used_pct(std::span<const HourVolume>()), 0);
}

TEST(HourVolumes, MergeKeepsFewestFreeAndAtMostSixteenMountPoints) {
    HourSums sums = new_hour_sums(0);
    std::vector<HourVolume> sixteen;
    // Names run from /v10 to /v25. With two digits each, their text order is also their number
    // order, so the indexes below hold.
    for (int i = 0; i < 16; ++i) sixteen.push_back({"/v" + std::to_string(i + 10), 1000, 500});
    merge_hour_volumes(sums, sixteen);
    std::vector<HourVolume> later = sixteen;
    later[0] = {"/v10", 2000, 700};  // grew, more free: total replaced, fewest free kept
    later[1] = {"/v11", 1000, 200};
    // Sorts before all the others but comes as the seventeenth. The places go to the mount points
    // seen first, not to the first by name.
    later.push_back({"/a17", 1000, 1});
    merge_hour_volumes(sums, later);
    const HourEntry e = finish_hour_entry(sums, 0);
    ASSERT_EQ(e.vols.size(), 16u);
    // The total is the latest one, 2000, while the free space is the smaller of 500 and 700.
    EXPECT_EQ(e.vols[0], (VolEntry{"/v10", 2000, 500}));
    EXPECT_EQ(e.vols[1], (VolEntry{"/v11", 1000, 200}));
    for (const auto& v : e.vols) EXPECT_NE(v.m, "/a17");
}

TEST_F(HourFile, StoredRingKeepsTheLastTwentyFourAndReplacesAnHour) {
    // One hour more than the ring holds, so hour 1 falls out and hour 2 becomes the oldest.
    for (std::uint64_t h = 1; h <= 25; ++h) store_hour_entry(dir_, entry_at(h * 3600));
    // An entry for an hour already stored takes its place; the ring stays at 24 and no second hour
    // 10 appears.
    store_hour_entry(dir_, entry_at(10 * 3600, 55));
    const Ring ring = read_monitor_hours(dir_);
    ASSERT_EQ(ring.hours.size(), 24u);
    EXPECT_EQ(ring.hours.front().hour, 2u * 3600);
    EXPECT_EQ(ring.hours.back().hour, 25u * 3600);
    // The ring begins at hour 2, so hour 10 is at index 8.
    EXPECT_FLOAT_EQ(ring.hours[8].cpu_avg_pct, 55);
    // A roll to an earlier hour (the clock went back) keeps the ring in hour order.
    store_hour_entry(dir_, entry_at(3 * 3600 + 1));
    const Ring later = read_monitor_hours(dir_);
    ASSERT_EQ(later.hours.size(), 24u);
    // The new entry belongs between hours 3 and 4. It makes 25, so hour 2 is dropped from the
    // front and the new one stands at index 1.
    EXPECT_EQ(later.hours.front().hour, 3u * 3600);
    EXPECT_EQ(later.hours[1].hour, 3u * 3600 + 1);
    // No temporary file may stay behind after a store.
    EXPECT_FALSE(fs::exists(dir_ / "monitor_hourly.json.tmp"));
}

TEST_F(HourFile, FileIsCompactInFieldOrderWithShortFloats) {
    HourEntry e = entry_at(3600, 12.3f);
    e.load1_max = 0.1;
    // JSON has no not-a-number, so it has to be written as null.
    e.cpu_max_pct = kNaN;
    e.vols = {{"/", 10, 5}};
    e.alerts = {{"cpu_busy", "firing", 3700, 93.3f, 90, std::nullopt},
                {"disk_space", "cleared", 3800, 100, 18, std::string("/data")}};
    store_hour_entry(dir_, e);
    // Compares the whole text, so a change to field order, spacing or number form shows up here.
    // Whole floats keep their ".0", and only an alert with a volume has that member.
    EXPECT_EQ(slurp(dir_ / "monitor_hourly.json"),
              R"({"schema":1,"hours":[{"hour":3600,"samples":1,"cpu_avg_pct":12.3,"cpu_max_pct":null,)"
              R"("mem_used_avg":0,"mem_used_max":0,"mem_total":0,"load1_max":0.1,"disk_used_max_pct":0.0,)"
              R"("net_rx_bytes":0,"net_tx_bytes":0,"cpu_p95_pct":0.0,"mem_used_p95":0,"load1_avg":0.0,)"
              R"("load5_max":0.0,"load15_max":0.0,"swap_used_max":0,"swap_total":0,"uptime_s":0,)"
              R"("vols":[{"m":"/","total":10,"free_min":5}],"alerts":[{"rule":"cpu_busy","state":"firing",)"
              R"("at":3700,"value":93.3,"threshold":90.0},{"rule":"disk_space","state":"cleared","at":3800,)"
              R"("value":100.0,"threshold":18.0,"volume":"/data"}]}]})");
    // What was written reads back the same, the null as not-a-number.
    const Ring ring = read_monitor_hours(dir_);
    ASSERT_EQ(ring.hours.size(), 1u);
    EXPECT_TRUE(std::isnan(ring.hours[0].cpu_max_pct));
    // Compared field by field, since the entry holds a not-a-number, which is not equal even to
    // itself.
    EXPECT_EQ(ring.hours[0].alerts, e.alerts);
    EXPECT_EQ(ring.hours[0].vols, e.vols);
}

TEST(HourFileReading, OlderFormsDamageAndOtherShapes) {
    // The cases below cut this text by position: substr(12) drops the hour and substr(24) the
    // samples as well, so a case can put in its own value without a duplicate member. Changing the
    // first two members moves these offsets.
    const std::string needed =
        R"("hour":3600,"samples":2,"cpu_avg_pct":1,"cpu_max_pct":2.5,"mem_used_avg":3,"mem_used_max":4,)"
        R"("mem_total":5,"load1_max":0.5,"disk_used_max_pct":6,"net_rx_bytes":7,"net_tx_bytes":8)";
    struct Case {
        const char* name;
        std::string text;
        std::size_t hours;  // 0 also for an unreadable file
    };
    // The array form holds the same values by position, schema first and then the hours. In the
    // case beyond 32 bits, 4294967296 is 2^32, one more than the field can hold.
    const Case cases[] = {
        {"older entry without the later fields", R"({"schema":1,"hours":[{)" + needed + "}]}", 1},
        {"array form", R"([1,[{)" + needed + "}]]", 1},
        {"other members ignored", R"({"x":[],"schema":1,"hours":[{)" + needed + R"(,"y":1}]})", 1},
        {"an entry without net_rx_bytes",
         R"({"schema":1,"hours":[{"hour":3600,"samples":2,"cpu_avg_pct":1,"cpu_max_pct":2.5,"mem_used_avg":3,)"
         R"("mem_used_max":4,"mem_total":5,"load1_max":0.5,"disk_used_max_pct":6,"net_tx_bytes":8}]})",
         0},
        {"duplicate member", R"({"schema":1,"schema":1,"hours":[]})", 0},
        {"no schema", R"({"hours":[]})", 0},
        {"text after the value", R"({"schema":1,"hours":[]} x)", 0},
        {"negative hour", R"({"schema":1,"hours":[{"hour":-1,)" + needed.substr(12) + "}]}", 0},
        {"a vol without free_min", R"({"schema":1,"hours":[{)" + needed + R"(,"vols":[{"m":"/","total":1}]}]})", 0},
        {"an alert without threshold",
         R"({"schema":1,"hours":[{)" + needed + R"(,"alerts":[{"rule":"r","state":"s","at":1,"value":1}]}]})", 0},
        {"samples beyond 32 bits", R"({"schema":1,"hours":[{"hour":1,"samples":4294967296,)" + needed.substr(24) + "}]}",
         0},
        {"not JSON", "{", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = parse_monitor_hours(c.text);
        if (c.hours == 0) {
            // One bad entry rejects the whole text, and the result is no ring at all, which
            // differs from a valid ring without hours.
            EXPECT_FALSE(ring.has_value());
            continue;
        }
        ASSERT_TRUE(ring.has_value());
        ASSERT_EQ(ring->hours.size(), c.hours);
        const HourEntry& e = ring->hours[0];
        EXPECT_EQ(e.samples, 2u);
        EXPECT_FLOAT_EQ(e.cpu_max_pct, 2.5f);
        EXPECT_EQ(e.net_tx_bytes, 8u);
        // Members that an older entry lacks come out as 0 or empty, so old files stay readable.
        EXPECT_EQ(e.cpu_p95_pct, 0);
        EXPECT_EQ(e.uptime_s, 0u);
        EXPECT_TRUE(e.vols.empty());
        EXPECT_TRUE(e.alerts.empty());
    }
}

TEST_F(HourFile, UnreadableFileIsReplacedByTheNextRollsHour) {
    // Valid JSON, but the entry has only its hour, so the file as a whole can't be used.
    put(dir_ / "monitor_hourly.json", R"({"schema":1,"hours":[{"hour":3600}]})");
    EXPECT_TRUE(read_monitor_hours(dir_).hours.empty());
    // Storing begins a new ring when the old file can't be read, so a damaged file costs the past
    // hours but not the coming ones.
    store_hour_entry(dir_, entry_at(7200));
    const Ring ring = read_monitor_hours(dir_);
    ASSERT_EQ(ring.hours.size(), 1u);
    EXPECT_EQ(ring.hours[0].hour, 7200u);
    EXPECT_TRUE(read_monitor_hours(dir_ / "missing").hours.empty());
}

TEST_F(HourFile, AFolderInPlaceOfAMonitorFileReadsAsNoFile) {
    // On POSIX systems a folder can be opened for reading and only the read itself fails, so a
    // successful open doesn't yet mean that there is a file.
    for (const char* name :
         {"monitor_hourly.json", "monitor_alerts.json", "monitor_sent.json", "smartautomation.json"}) {
        fs::create_directory(dir_ / name);
    }
    EXPECT_TRUE(read_monitor_hours(dir_).hours.empty());
    EXPECT_TRUE(read_firing_alerts(dir_ / "monitor_alerts.json").empty());
    // Each reader has its own answer for no file: an empty ring, an empty map, 0 here and no value
    // below.
    EXPECT_EQ(read_monitor_sent_until(dir_), 0u);
    EXPECT_EQ(read_smart_automation_hour(dir_), std::nullopt);
}

TEST(HourEntryValue, KeysSortedFloatsWidenedVolumeOnlyWhenPresent) {
    HourEntry e = entry_at(3600, 12.3f);
    // Infinity has no form in JSON either and becomes null, as not-a-number does.
    e.load1_avg = std::numeric_limits<double>::infinity();
    e.vols = {{"/", 10, 5}};
    e.alerts = {{"cpu_busy", "firing", 3700, 93.3f, 90, std::nullopt},
                {"disk_space", "firing", 3800, 9.5f, 15, std::string("/data")}};
    const Json value = hour_entry_value(e);
    const std::string text = to_wire_json(value);
    EXPECT_TRUE(text.starts_with(R"({"alerts":[{"at":3700,"rule":"cpu_busy","state":"firing",)"
                                 R"("threshold":90.0,"value":93.30000305175781},)"))
        << text;
    // The float 12.3 shows all its digits once widened to a double; the stored file has the short
    // 12.3 for the same value.
    EXPECT_NE(text.find(R"("cpu_avg_pct":12.300000190734863,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("load1_avg":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("vols":[{"free_min":5,"m":"/","total":10}])"), std::string::npos) << text;
    // Only the disk alert names a volume. In the text checked above, the first alert closes right
    // after its value, where a volume would follow in sorted order.
    EXPECT_EQ(value["alerts"][1]["volume"], "/data");
    // 19 plain values, the volumes and the alerts. A field added to the entry changes this number.
    EXPECT_EQ(value.size(), 21u);
}

TEST(HoursAfter, LaterEntriesInStoredOrder) {
    const std::vector<HourEntry> hours = {entry_at(3600), entry_at(7200), entry_at(10800)};
    // The given hour itself is left out, so passing the last hour already held gives only what is
    // new.
    const auto after = hours_after(hours, 3600);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].hour, 7200u);
    EXPECT_EQ(after[1].hour, 10800u);
    // 0 lies before every entry here and gives them all; the newest hour gives none.
    EXPECT_EQ(hours_after(hours, 0).size(), 3u);
    EXPECT_TRUE(hours_after(hours, 10800).empty());
}

TEST_F(HourFile, TemporaryFileDoesNotFollowAPlantedLink) {
    const fs::path victim = dir_ / "victim";
    put(victim, "keep");
    // Stands under the name of the temporary file. Opening that name simply for writing would
    // follow the link and overwrite "keep".
    fs::create_symlink(victim, dir_ / "monitor_hourly.json.tmp");
    store_hour_entry(dir_, entry_at(3600));
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(read_monitor_hours(dir_).hours.size(), 1u);
    // The stored file must be a real one, not the link moved into its place.
    EXPECT_FALSE(fs::is_symlink(dir_ / "monitor_hourly.json"));
}

}  // namespace monitor_hourly_test
}  // namespace telvoro
