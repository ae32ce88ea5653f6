/*
 * Checks how a machine snapshot is filtered, ordered, collected and written as JSON. The first
 * tests feed hand-made volumes, processes and interface counters to the filters and compare what
 * survives and in which order. The next ones turn one sample snapshot into its two JSON forms, a
 * wire form with sorted keys and a record in field order. The last ones run the whole collection
 * against a directory laid out like a Linux root, where the injected sleep rewrites the counters
 * so that rates come from two known readings.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "fakes/temp_dir.h"
#include "host/monitor/snapshot.h"
#include "platform/platform.h"

namespace telvoro {
namespace monitor_snapshot_test {

namespace fs = std::filesystem;
using testing::TempDir;
using platform::InterfaceCounters;
using platform::ProcessInfo;
using platform::VolumeInfo;

// The mount point comes first and the file system second, both strings, so swapped arguments would
// still compile. Sizes default to zero for tests that look only at the filter.
VolumeInfo volume(std::string mount, std::string fs, std::uint64_t total = 0,
                  std::uint64_t available = 0, bool removable = false) {
    VolumeInfo v;
    v.mount = std::move(mount);
    v.fs = std::move(fs);
    v.total = total;
    v.available = available;
    v.removable = removable;
    return v;
}

ProcessInfo process(std::uint32_t pid, float cpu_pct, std::uint64_t mem_bytes = 0,
                    std::string name = "") {
    ProcessInfo p;
    p.pid = pid;
    p.name = std::move(name);
    p.cpu_pct = cpu_pct;
    p.mem_bytes = mem_bytes;
    return p;
}

// Edge values for the tests below: the largest counter, to provoke overflow in rates, and the two
// floats that JSON has no number for.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Loopback, Names) {
    struct Case {
        const char* name;
        bool loopback;
    };
    // Starting with "lo" is not enough, as lol and lo1 show, while lo0 and its alias lo0:1 do
    // count. The word "loopback" counts anywhere in the name and in either case.
    const Case cases[] = {
        {"lo", true},          {"lo0", true},      {"lo0:1", true}, {"Loopback Adapter", true},
        {"myloopback1", true}, {"LOOPBACK", true}, {"lol", false},  {"lo1", false},
        {"en0", false},        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_loopback_interface(c.name), c.loopback) << c.name;
}

TEST(ReportableVolume, FileSystemsAndMountPoints) {
    struct Case {
        const char* fs;
        const char* mount;
        bool reported;
    };
    // Excluded mount points cover whole path components: /dev also rules out /dev/disk1s1 but not
    // /devices, and /snap does not touch /snapshots. Case matters, so /Proc is kept. Under
    // /var/lib/docker the merged overlay directory is left out, though a volume mounted at
    // /var/lib/docker itself is reported.
    const Case cases[] = {
        {"ext4", "/", true},
        {"tmpfs", "/data", false},
        {"fuse.lxcfs", "/var/lib/lxcfs", false},
        {"overlay", "/", false},
        {"Tmpfs", "/data", true},  // names compare exactly
        {"ext4", "/dev", false},
        {"ext4", "/dev/disk1s1", false},
        {"ext4", "/devices", true},
        {"ext4", "/var/snap/x", false},
        {"ext4", "/var/snapshots", true},
        {"ext4", "/snapshots", true},
        {"ext4", "/snap", false},
        {"ext4", "/run/user/1000", false},
        {"ext4", "/Proc", true},
        {"ext4", "/tmp/snap-private-tmp/a", false},
        {"xfs", "/var/lib/docker/overlay2/abc/merged", false},
        {"xfs", "/var/lib/docker", true},
    };
    for (const Case& c : cases) {
        // The table lists the file system first, but volume() takes the mount point first.
        EXPECT_EQ(is_reportable_volume(volume(c.mount, c.fs)), c.reported)
            << c.fs << " at " << c.mount;
    }
}

TEST(DiskRecords, FilteredSortedFirstOfEachMountPoint) {
    std::vector<VolumeInfo> volumes = {
        volume("/data", "ext4", 10, 5),
        volume("/", "ext4", 100, 50),
        volume("/run", "tmpfs"),
        volume("/data", "xfs", 20, 1),
        volume("/media/stick", "vfat", 8, 8, true),
        volume("/bad\xff", "ext4"),
    };
    auto disks = disk_records(volumes);
    // Six volumes go in; the tmpfs at /run and the second /data drop out, leaving four.
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[0].mount, "/");
    // The lone 0xff byte is not valid UTF-8 and becomes U+FFFD, three bytes long, so the name can
    // go into JSON.
    EXPECT_EQ(disks[1].mount, "/bad\xEF\xBF\xBD") << "invalid bytes replaced";
    EXPECT_EQ(disks[2].mount, "/data");
    EXPECT_EQ(disks[2].fs, "ext4") << "the volume listed first under a mount point stays";
    EXPECT_EQ(disks[2].total, 10u);
    EXPECT_EQ(disks[3].mount, "/media/stick");
    EXPECT_TRUE(disks[3].removable);
}

std::vector<ProcessInfo> many_processes(std::uint32_t count) {
    std::vector<ProcessInfo> processes;
    for (std::uint32_t pid = 1; pid <= count; ++pid) {
        // Usage repeats every 97 pids, while memory grows with the pid, so processes with equal
        // usage have a clear order by memory.
        processes.push_back(process(pid, float(pid % 97), pid, fmt::format("p{}", pid)));
    }
    return processes;
}

TEST(TopProcesses, CountAndOrder) {
    // Fewer than ten processes are returned in full; 300 are cut to ten.
    EXPECT_EQ(top_processes(many_processes(5)).size(), 5u);

    auto top = top_processes(many_processes(300));
    ASSERT_EQ(top.size(), 10u);
    // pid % 97 peaks at 96 for pids 96, 193 and 290: the larger memory (pid) first.
    EXPECT_EQ(top[0].pid, 290u);
    EXPECT_EQ(top[1].pid, 193u);
    EXPECT_EQ(top[2].pid, 96u);
    // After the three at 96 come those at 95 (pids 289, 192 and 95), so the fourth place must show
    // 95.
    EXPECT_EQ(top[3].cpu_pct, 95.0f);
    for (std::size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1].cpu_pct, top[i].cpu_pct);

    // Not-a-number sorts above every number; equal usage and memory keep their order.
    auto odd = top_processes({process(1, 5, 1), process(2, kInf), process(3, kNaN),
                              process(4, 5, 9), process(5, 5, 1), process(6, 0, 0, "\xc3(")});
    std::vector<std::uint32_t> pids;
    for (const MonitorProcess& p : odd) pids.push_back(p.pid);
    // NaN (3) and infinity (2) lead. Of the three at usage 5, pid 4 has the most memory, and pids
    // 1 and 5 tie on both values, so they stay in input order. This needs a stable sort and a
    // comparison that gives NaN a fixed place.
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{3, 2, 4, 1, 5, 6}));
    // 0xc3 opens a two-byte sequence that "(" cannot finish, so only the first byte is replaced
    // and the bracket stays.
    EXPECT_EQ(odd.back().name, "\xEF\xBF\xBD(");
}

TEST(InterfaceRecords, LoopbacksLeftOutRatesSaturated) {
    std::vector<InterfaceCounters> counters = {
        {.name = "lol", .rx_total = 7, .tx_total = 8, .rx_delta = 1000, .tx_delta = 1},
        {.name = "lo", .rx_delta = 5},
        {.name = "eth0",
         .rx_total = kMax,
         .tx_total = 3,
         .rx_delta = kMax,
         .tx_delta = kMax / 2 + 1},
        {.name = "Wi-Fi"},
        {.name = "Loopback Pseudo-Interface 1"},
        {.name = "en0", .tx_delta = 3},
    };
    // Deltas are divided by the pause of 0.5 seconds, so 1000 bytes become 2000 per second. For
    // eth0, kMax / 2 + 1 doubles to 2^64, one more than the type holds, and must stop at kMax
    // instead of wrapping to 0.
    auto net = interface_records(counters, 0.5);
    std::vector<std::string> names;
    for (const MonitorInterface& n : net) names.push_back(n.iface);
    // Uppercase letters come before lowercase in byte order, which puts Wi-Fi ahead of en0. The
    // indexes below rely on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"Wi-Fi", "en0", "eth0", "lol"})) << "byte order";
    EXPECT_EQ(net[1].tx_bps, 6u);
    EXPECT_EQ(net[2].rx_bps, kMax) << "beyond the range gives the largest value";
    EXPECT_EQ(net[2].tx_bps, kMax);
    EXPECT_EQ(net[2].rx_total, kMax);
    EXPECT_EQ(net[3].rx_bps, 2000u);
    EXPECT_EQ(net[3].tx_bps, 2u);
    EXPECT_EQ(net[3].rx_total, 7u);
    EXPECT_EQ(net[3].tx_total, 8u);
}

// Every object's keys, at every level, in the order the text holds them.
void expect_keys_sorted(const OrderedJson& value, const std::string& where) {
    // The path grows on the way down, as in "snapshot.disks[].fs", so a failure tells where it
    // happened. Scalars end the recursion.
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                // The comparison is strict, so a repeated key fails as well as a misplaced one.
                EXPECT_LT(previous, key) << "in " << where;
            }
            previous = key;
            first = false;
            expect_keys_sorted(member, where + "." + key);
        }
    } else if (value.is_array()) {
        for (const auto& element : value) expect_keys_sorted(element, where + "[]");
    }
}

std::vector<std::string> keys_of(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, member] : object.items()) keys.push_back(key);
    return keys;
}

// The hour is the start of a full hour (a multiple of 3600), and the sample snapshot's own time
// falls 800 seconds into it.
HourEntry sample_hour() {
    HourEntry entry;
    entry.hour = 1'700'002'800;
    entry.samples = 2;
    entry.cpu_avg_pct = 12.3f;
    entry.vols = {{.m = "/", .total = 100, .free_min = 40}};
    return entry;
}

// Holds a missing hostname, an infinite load and a NaN usage, the values that both JSON forms must
// write as null. The schema is not set here, so the tests see its default.
MonitorSnapshot sample_snapshot() {
    MonitorSnapshot s;
    s.at = 1'700'003'600;
    s.agent_version = "1.2.54";
    s.host = {.hostname = std::nullopt,
              .os = "Linux",
              .os_version = "12",
              .kernel = "6.1",
              .arch = "x86_64",
              .uptime_s = 3600};
    s.cpu = {.cores = 4,
             .usage_pct = 12.3f,
             .load = {0.5, std::numeric_limits<double>::infinity(), 1.25}};
    s.memory = {.total = 1000, .used = 600, .available = 400, .swap_total = 10, .swap_used = 3};
    s.disks = {{.mount = "/", .fs = "ext4", .total = 100, .available = 40, .removable = false}};
    s.net = {{.iface = "eth0", .rx_bps = 2000, .tx_bps = 2, .rx_total = 7, .tx_total = 8}};
    s.processes = {{.pid = 9, .name = "worker", .cpu_pct = kNaN, .mem_bytes = 4096},
                   {.pid = 1, .name = "init", .cpu_pct = 12.3f, .mem_bytes = 1}};
    s.hourly = {sample_hour()};
    return s;
}

TEST(SnapshotValue, KeysSortedFloatsWidenedNulls) {
    const std::string text = to_wire_json(monitor_snapshot_value(sample_snapshot()));
    // The text is parsed into the order-keeping type; a parser that sorts keys itself would hide a
    // wrong order.
    auto parsed = parse_ordered_json(text);
    ASSERT_TRUE(parsed) << text;
    expect_keys_sorted(*parsed, "snapshot");
    EXPECT_EQ(keys_of(*parsed),
              (std::vector<std::string>{"agent_version", "at", "cpu", "disks", "host", "hourly",
                                        "memory", "net", "processes", "schema"}));
    EXPECT_EQ(keys_of((*parsed)["cpu"]), (std::vector<std::string>{"cores", "load", "usage_pct"}));
    EXPECT_EQ(
        keys_of((*parsed)["host"]),
        (std::vector<std::string>{"arch", "hostname", "kernel", "os", "os_version", "uptime_s"}));
    // In the wire form a float is widened to double before printing, so 12.3f shows its full
    // digits, while the infinite load becomes null and keeps its place in the array.
    EXPECT_NE(
        text.find(R"("cpu":{"cores":4,"load":[0.5,null,1.25],"usage_pct":12.300000190734863})"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("cpu_pct":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("hostname":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("cpu_avg_pct":12.300000190734863)"), std::string::npos)
        << "hourly records widened too";
    EXPECT_TRUE(text.starts_with(R"({"agent_version":"1.2.54")"));
    EXPECT_TRUE(text.ends_with(R"("schema":1})"));
}

TEST(SnapshotRecord, FieldOrderShortestFloatsHourlyAsStored) {
    const MonitorSnapshot snapshot = sample_snapshot();
    const OrderedJson record = monitor_snapshot_record(snapshot);
    // The record keeps the order of the fields, not of the alphabet, so schema comes first here
    // and last in the wire form.
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"schema", "at", "agent_version", "host", "cpu", "memory",
                                        "disks", "net", "processes", "hourly"}));
    EXPECT_EQ(keys_of(record["host"]), (std::vector<std::string>{"hostname", "os", "os_version",
                                                                 "kernel", "arch", "uptime_s"}));
    EXPECT_EQ(keys_of(record["cpu"]), (std::vector<std::string>{"cores", "usage_pct", "load"}));
    EXPECT_EQ(keys_of(record["memory"]),
              (std::vector<std::string>{"total", "used", "available", "swap_total", "swap_used"}));
    EXPECT_EQ(keys_of(record["disks"][0]),
              (std::vector<std::string>{"mount", "fs", "total", "available", "removable"}));
    EXPECT_EQ(keys_of(record["net"][0]),
              (std::vector<std::string>{"iface", "rx_bps", "tx_bps", "rx_total", "tx_total"}));
    EXPECT_EQ(keys_of(record["processes"][0]),
              (std::vector<std::string>{"pid", "name", "cpu_pct", "mem_bytes"}));

    const std::string compact = to_compact_json(record);
    // The same 12.3f is printed here in its shortest form, 12.3, where the wire form has
    // 12.300000190734863.
    EXPECT_NE(compact.find(R"("cpu":{"cores":4,"usage_pct":12.3,"load":[0.5,null,1.25]})"),
              std::string::npos)
        << compact;
    EXPECT_NE(compact.find(R"({"pid":9,"name":"worker","cpu_pct":null,"mem_bytes":4096})"),
              std::string::npos);
    EXPECT_NE(compact.find(R"("host":{"hostname":null,)"), std::string::npos);
    // The hourly records in the hourly file's own compact form.
    Ring ring;
    ring.hours = snapshot.hourly;
    const std::string file = monitor_hours_text(ring);
    const auto hours_at = file.find("\"hours\":");
    ASSERT_NE(hours_at, std::string::npos) << file;
    // Skips the eight characters of "hours": and then drops the outer brace, leaving the bare
    // array. This works only while hours is the last member of that file's text.
    std::string hours = file.substr(hours_at + 8);
    hours.pop_back();  // the ring's closing brace
    EXPECT_TRUE(compact.ends_with(",\"hourly\":" + hours + "}")) << compact << "\n" << file;

    // With no stored hours the member is still present, as an empty array.
    MonitorSnapshot empty;
    EXPECT_TRUE(to_compact_json(monitor_snapshot_record(empty)).ends_with(R"("hourly":[]})"));
}

// A fixture tree standing in for "/" whose counters move while the collection pauses.
class Collect : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = root_ / "state";
        fs::create_directories(state_);
    }

    void put(const std::string& absolute, const std::string& text) {
        // The leading slash is cut off because joining a path with an absolute one would discard
        // the root and write to the real machine's path.
        fs::path p = root_ / "sys-root" / absolute.substr(1);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // Writes one reading of the moving counters. Busy ticks go in the first cpu column and idle
    // ticks in the fourth, and the cpu0 and cpu1 lines make two processors. Process 8 stays at 3
    // ticks in each reading, so its usage comes out as zero.
    void counters(std::uint64_t busy, std::uint64_t idle, std::uint64_t eth0_rx,
                  std::uint64_t worker_ticks) {
        put("/proc/stat",
            fmt::format("cpu {} 0 0 {} 0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\nbtime 1700000000\n",
                        busy, idle));
        put("/proc/net/dev", fmt::format("lo: 5 0 0 0 0 0 0 0 5 0 0 0 0 0 0 0\n"
                                         "eth0: {} 0 0 0 0 0 0 0 100 0 0 0 0 0 0 0\n",
                                         eth0_rx));
        put("/proc/7/stat",
            fmt::format("7 (worker) S 1 1 1 0 -1 0 0 0 0 0 {} 0 0 0", worker_ticks));
        put("/proc/7/statm", "10 5 0 0 0 0 0\n");
        // The name contains a space, so splitting the line on blanks alone would shift the later
        // columns.
        put("/proc/8/stat", "8 (idle one) S 1 1 1 0 -1 0 0 0 0 0 3 0 0 0");
        put("/proc/8/statm", "10 50 0 0 0 0 0\n");
    }
    // The sleep callback captures this fixture, so the returned sources must not outlive it.
    // Instead of waiting, it adds up the requested pause and writes the second reading; the test
    // has to write the first one before collecting.
    MonitorSources sources() {
        return {.system = {.root = root_ / "sys-root",
                           .space =
                               [](const fs::path&) {
                                   return std::optional<platform::VolumeSpace>(
                                       {.total = 1000, .available = 250});
                               },
                           .page_size = 4096},
                .sleep =
                    [this](std::chrono::nanoseconds pause) {
                        paused_ += pause;
                        counters(150, 1050, 11000, 60);
                    },
                .now_unix = [] { return std::int64_t{1'700'003'600}; }};
    }

    // Members are initialised in declaration order, and root_ is taken from temp_, so temp_ has to
    // stay above it.
    TempDir temp_{"telvoro-snapshot"};
    fs::path root_ = temp_.path();
    fs::path state_;
    std::chrono::nanoseconds paused_{0};
};

TEST_F(Collect, FactsOverTheSamePause) {
    counters(100, 900, 10000, 10);
    put("/proc/meminfo",
        "MemTotal: 1000 kB\nMemAvailable: 250 kB\nSwapTotal: 100 kB\nSwapFree: 40 kB\n");
    put("/proc/loadavg", "0.50 0.25 0.125 1/100 9\n");
    put("/proc/mounts",
        "/dev/root / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n/dev/other / xfs rw 0 0\n");
    put("/proc/sys/kernel/hostname", "box\n");
    put("/proc/sys/kernel/osrelease", "6.1.0\n");

    const MonitorSnapshot s = collect_monitor_snapshot(state_, sources());
    // Processor, network and process rates share one pause; a second sleep would raise this sum
    // above 500 ms.
    EXPECT_EQ(paused_, std::chrono::milliseconds(500));
    EXPECT_EQ(s.schema, 1u);
    EXPECT_EQ(s.at, 1'700'003'600u);
    EXPECT_EQ(s.agent_version, "1.2.54");
    EXPECT_EQ(s.host.hostname, "box");
    EXPECT_EQ(s.host.os, platform::default_os_type())
        << "the default stands in for an unreadable type";
    EXPECT_EQ(s.host.os_version, std::nullopt);
    EXPECT_EQ(s.host.kernel, "6.1.0");
    EXPECT_EQ(s.host.arch, platform::processor_name());
    // The clock reads 1700003600 and btime is 1700000000, which leaves 3600 seconds.
    EXPECT_EQ(s.host.uptime_s, 3600u);

    EXPECT_EQ(s.cpu.cores, 2u);
    EXPECT_FLOAT_EQ(s.cpu.usage_pct, 25.0f);  // 50 busy of 200 ticks
    EXPECT_EQ(s.cpu.load, (std::array<double, 3>{0.5, 0.25, 0.125}));
    // The file gives kB, so 1000 becomes 1024000 bytes. Used memory is total minus available, and
    // used swap is (100 - 40) * 1024 = 61440.
    EXPECT_EQ(s.memory.total, 1024000u);
    EXPECT_EQ(s.memory.available, 256000u);
    EXPECT_EQ(s.memory.used, 768000u);
    EXPECT_EQ(s.memory.swap_total, 102400u);
    EXPECT_EQ(s.memory.swap_used, 61440u);

    // Of three mounts the tmpfs is filtered out, and the xfs loses to the ext4 listed earlier at
    // the same mount point.
    ASSERT_EQ(s.disks.size(), 1u);
    EXPECT_EQ(s.disks[0].fs, "ext4");
    EXPECT_EQ(s.disks[0].available, 250u);

    ASSERT_EQ(s.net.size(), 1u);
    EXPECT_EQ(s.net[0].iface, "eth0");
    EXPECT_EQ(s.net[0].rx_bps, 2000u);  // 1000 bytes over half a second
    EXPECT_EQ(s.net[0].rx_total, 11000u);

    ASSERT_EQ(s.processes.size(), 2u);
    EXPECT_EQ(s.processes[0].name, "worker");
    // The total grew by 200 ticks over two processors, so 100 ticks is one processor's share, and
    // the worker used 50 of them.
    EXPECT_FLOAT_EQ(s.processes[0].cpu_pct, 50.0f);  // 50 ticks of 100 per processor
    EXPECT_EQ(s.processes[1].name, "idle one");
    // Memory comes from the second column of statm, counted in pages: 50 pages of 4096 bytes.
    // Process 8 is second because its usage is zero.
    EXPECT_EQ(s.processes[1].mem_bytes, 50u * 4096u);

    EXPECT_TRUE(s.hourly.empty()) << "no monitor_hourly.json yet";
}

TEST_F(Collect, StoredHoursAndAnEmptyMachine) {
    // This text is compared byte for byte at the end, so its key order, spacing and number format
    // must match what the record writer produces.
    const std::string hours =
        R"([{"hour":1700002800,"samples":2,"cpu_avg_pct":12.3,"cpu_max_pct":20.5,"mem_used_avg":100,)"
        R"("mem_used_max":200,"mem_total":1000,"load1_max":0.75,"disk_used_max_pct":55.5,"net_rx_bytes":10,)"
        R"("net_tx_bytes":20,"cpu_p95_pct":20.5,"mem_used_p95":200,"load1_avg":0.5,"load5_max":0.25,)"
        R"("load15_max":0.125,"swap_used_max":0,"swap_total":0,"uptime_s":3600,)"
        R"("vols":[{"m":"/","total":100,"free_min":40}],"alerts":[]}])";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // collection reads it.
    std::ofstream(state_ / "monitor_hourly.json") << R"({"schema":1,"hours":)" << hours << "}";

    // Nothing of the machine is readable: the snapshot still comes out whole.
    MonitorSources src = sources();
    // The default sleep would write /proc files into the tree, and the machine would no longer be
    // empty for the second reading.
    src.sleep = [](std::chrono::nanoseconds) {};
    src.now_unix = [] { return std::int64_t{-5}; };
    const MonitorSnapshot s = collect_monitor_snapshot(state_, src);
    EXPECT_EQ(s.at, 0u) << "a clock before 1970 reads 0";
    EXPECT_FALSE(s.host.hostname || s.host.kernel || s.host.os_version);
    EXPECT_EQ(s.host.os, platform::default_os_type());
    // Unreadable sources give zeros, empty lists or missing values, and the stored hours are still
    // loaded beside them.
    EXPECT_EQ(s.cpu.cores, 0u);
    EXPECT_TRUE(s.disks.empty() && s.net.empty() && s.processes.empty());
    ASSERT_EQ(s.hourly.size(), 1u);
    EXPECT_EQ(s.hourly[0].hour, 1'700'002'800u);
    EXPECT_EQ(s.hourly[0].vols.size(), 1u);

    const std::string compact = to_compact_json(monitor_snapshot_record(s));
    // The hours survive reading and writing unchanged; 12.3 passes through a float and must still
    // print as 12.3.
    EXPECT_TRUE(compact.ends_with(",\"hourly\":" + hours + "}")) << compact;
    EXPECT_NE(compact.find(R"("host":{"hostname":null,)"), std::string::npos);
}

}  // namespace monitor_snapshot_test
}  // namespace telvoro
