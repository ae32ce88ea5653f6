#include "platform/sysinfo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

namespace telvoro::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2^64: one past the largest counter.
constexpr const char* kBeyond = "18446744073709551616";

// ---- parsers ----

TEST(ProcStat, AggregateLineAndCores) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<CpuTimes> all;
        std::uint64_t cores;
    };
    const Case cases[] = {
        // busy = user+nice+system+irq+softirq+steal; guest columns are inside user already
        {"full line",
         "cpu  10 2 3 100 5 1 1 0 7 7\ncpu0 5 1 1 50 2 0 0 0 0 0\ncpu1 5 1 2 50 3 1 1 0 0 0\n"
         "intr 1 2 3\nbtime 1700000000\n",
         CpuTimes{.busy = 17, .total = 122}, 2},
        {"old kernel, four columns", "cpu 1 2 3 4\ncpu0 1 2 3 4\n",
         CpuTimes{.busy = 6, .total = 10}, 1},
        {"no aggregate line", "cpu0 1 2 3 4\nintr 5\n", std::nullopt, 1},
        {"too short aggregate line", "cpu 1 2 3\n", std::nullopt, 0},
        {"counter beyond the range saturates", fmt::format("cpu {} 1 0 0\n", kBeyond),
         CpuTimes{.busy = kMax, .total = kMax}, 0},
        {"empty", "", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcStat stat = parse_proc_stat(c.text);
        ASSERT_EQ(stat.all.has_value(), c.all.has_value());
        if (c.all) {
            EXPECT_EQ(stat.all->busy, c.all->busy);
            EXPECT_EQ(stat.all->total, c.all->total);
        }
        EXPECT_EQ(stat.cores, c.cores);
    }
}

TEST(Meminfo, BytesAvailableAndSwap) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<MemoryInfo> expected;
    };
    const Case cases[] = {
        {"current kernel",
         "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\nBuffers: 10 "
         "kB\n"
         "Cached: 20 kB\nSwapTotal: 50 kB\nSwapFree: 30 kB\nHugePages_Total: 0\n",
         MemoryInfo{.total = 1024000,
                    .available = 614400,
                    .used = 409600,
                    .swap_total = 51200,
                    .swap_free = 30720}},
        {"no MemAvailable: free + buffers + cached",
         "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\n",
         MemoryInfo{.total = 1024000, .available = 133120, .used = 890880}},
        {"available above total gives used 0", "MemTotal: 10 kB\nMemAvailable: 20 kB\n",
         MemoryInfo{.total = 10240, .available = 20480, .used = 0}},
        {"kB beyond the range saturates", "MemTotal: 18446744073709551615 kB\nMemAvailable: 0 kB\n",
         MemoryInfo{.total = kMax, .available = 0, .used = kMax}},
        {"no MemTotal", "MemFree: 100 kB\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_meminfo(c.text);
        ASSERT_EQ(info.has_value(), c.expected.has_value());
        if (!info) continue;
        EXPECT_EQ(info->total, c.expected->total);
        EXPECT_EQ(info->available, c.expected->available);
        EXPECT_EQ(info->used, c.expected->used);
        EXPECT_EQ(info->swap_total, c.expected->swap_total);
        EXPECT_EQ(info->swap_free, c.expected->swap_free);
    }
}

TEST(Loadavg, ThreeAveragesOrNothing) {
    auto load = parse_loadavg("0.52 1.05 12.75 2/1234 5678\n");
    ASSERT_TRUE(load);
    EXPECT_EQ(*load, (LoadAverage{0.52, 1.05, 12.75}));
    for (const char* bad : {"", "0.5 0.6", "0.5 x 0.7 1/2 3", "0.5,0.6 0.7 0.8"}) {
        EXPECT_FALSE(parse_loadavg(bad)) << bad;
    }
}

TEST(NetDev, CountersPerInterface) {
    const std::string text = fmt::format(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n"
        "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    "
        "0    0     0       0          0\n"
        "  eth0:123456789 100 0 0 0 0 0 0 987654321 90 0 0 0 0 0 0\n"
        "wlan0: {} 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n"
        " short: 1 2 3\n",
        kBeyond);
    auto counters = parse_net_dev(text);
    ASSERT_EQ(counters.size(), 3u);
    EXPECT_EQ(counters[0].name, "lo");
    EXPECT_EQ(counters[1].name, "eth0");
    EXPECT_EQ(counters[1].rx_total, 123456789u);
    EXPECT_EQ(counters[1].tx_total, 987654321u);
    EXPECT_EQ(counters[2].rx_total, kMax);
    EXPECT_EQ(counters[2].tx_total, 7u);
    EXPECT_EQ(counters[1].rx_delta, 0u);
}

TEST(Mounts, FieldsWithEscapesDecoded) {
    auto volumes = parse_mounts(
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
        "server:/x /mnt/back\\134slash nfs4 rw 0 0\n"
        "broken-line\n"
        "tmpfs /run tmpfs rw 0 0");
    ASSERT_EQ(volumes.size(), 4u);
    EXPECT_EQ(volumes[0].device, "/dev/sda1");
    EXPECT_EQ(volumes[0].mount, "/");
    EXPECT_EQ(volumes[0].fs, "ext4");
    EXPECT_EQ(volumes[1].mount, "/media/My Disk");
    EXPECT_EQ(volumes[2].mount, "/mnt/back\\slash");
    EXPECT_EQ(volumes[3].fs, "tmpfs");
}

TEST(ProcessStat, NameAndProcessorTicks) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> process;
        std::uint64_t ticks;
    };
    const Case cases[] = {
        {"plain", "42 (sshd) S 1 42 42 0 -1 4194560 100 0 0 0 30 12 0 0 20 0 1 0 100 1000 200",
         "sshd", 42},
        {"name with blanks and parentheses", "7 (a) b (c) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14",
         "a) b (c", 23},
        {"empty name", "8 () S 1 2 3 4 5 6 7 8 9 10 1 2 3", "", 3},
        {"ticks beyond the range saturate",
         fmt::format("9 (x) S 1 2 3 4 5 6 7 8 9 10 {} 5 0", kBeyond), "x", kMax},
        {"too few fields", "10 (x) S 1 2 3", std::nullopt, 0},
        {"no parentheses", "11 x S 1 2 3 4 5 6 7 8 9 10 11 12 13", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stat = parse_process_stat(c.text);
        ASSERT_EQ(stat.has_value(), c.process.has_value());
        if (!stat) continue;
        EXPECT_EQ(stat->name, *c.process);
        EXPECT_EQ(stat->cpu_ticks, c.ticks);
    }
}

TEST(SmallFiles, StatmAndOsRelease) {
    EXPECT_EQ(parse_statm_resident("1000 250 100 10 0 300 0\n"), 250u);
    EXPECT_FALSE(parse_statm_resident("1000\n"));

    EXPECT_EQ(parse_os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"), "12");
    EXPECT_EQ(parse_os_release_version("VERSION_ID=22.04\n"), "22.04");
    EXPECT_EQ(parse_os_release_version("  VERSION_ID='3.19'  \n"), "3.19");
    EXPECT_FALSE(parse_os_release_version("NAME=Arch\nVERSION_ID=\"\"\n"));
    EXPECT_FALSE(parse_os_release_version("NAME=Arch\n"));
}

// ---- the reader on fixture trees ----

class Tree : public ::testing::Test {
protected:

    void put(const std::string& absolute, const std::string& text) {
        fs::path p = root_ / absolute.substr(1);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    void process(std::uint32_t pid, const std::string& name, std::uint64_t ticks,
                 std::uint64_t pages) {
        put(fmt::format("/proc/{}/stat", pid),
            fmt::format("{} ({}) S 1 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0", pid, name, ticks));
        put(fmt::format("/proc/{}/statm", pid), fmt::format("1000 {} 0 0 0 0 0\n", pages));
    }
    SysinfoSources sources() const { return {.root = root_, .page_size = 4096}; }

    TempDir temp_{"telvoro-sysinfo"};
    fs::path root_ = temp_.path();
};

TEST_F(Tree, ProcessorUsageCoversTheTimeBetweenRefreshes) {
    put("/proc/stat", "cpu 100 0 100 800 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
    SystemReader reader(sources());
    reader.refresh_cpu();
    EXPECT_EQ(reader.cpu_usage(), 0.0f) << "the first refresh only sets the baseline";
    EXPECT_EQ(reader.cpu_count(), 2u);

    // 200 more ticks, 50 of them busy.
    put("/proc/stat", "cpu 130 0 120 950 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
    reader.refresh_cpu();
    EXPECT_FLOAT_EQ(reader.cpu_usage(), 25.0f);

    // Counters that went back (a restored fixture, a wrapped counter) give 0, not a wrap.
    put("/proc/stat", "cpu 10 0 10 10 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
    reader.refresh_cpu();
    EXPECT_EQ(reader.cpu_usage(), 0.0f);
}

TEST_F(Tree, ProcessesWithUsageAndMemory) {
    put("/proc/stat", "cpu 0 0 0 1000 0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n");
    process(1, "init", 100, 10);
    process(20, "busy worker", 500, 1000);
    put("/proc/self/stat", "not a process directory");
    put("/proc/33/statm", "1 1\n");  // vanished: no stat any more
    SystemReader reader(sources());
    reader.refresh_processes();
    ASSERT_EQ(reader.processes().size(), 2u);
    for (const ProcessInfo& p : reader.processes()) EXPECT_EQ(p.cpu_pct, 0.0f) << p.name;

    // 200 machine ticks over 2 processors: 100 ticks of one processor.
    put("/proc/stat", "cpu 0 0 0 1200 0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n");
    process(1, "init", 101, 10);
    process(20, "busy worker", 650, 1000);
    process(300, "newcomer", 50, 2);
    reader.refresh_processes();
    std::map<std::uint32_t, ProcessInfo> by_pid;
    for (const ProcessInfo& p : reader.processes()) by_pid[p.pid] = p;
    ASSERT_EQ(by_pid.size(), 3u);
    EXPECT_FLOAT_EQ(by_pid[1].cpu_pct, 1.0f);
    EXPECT_FLOAT_EQ(by_pid[20].cpu_pct, 150.0f) << "one process may use more than one processor";
    EXPECT_EQ(by_pid[20].name, "busy worker");
    EXPECT_EQ(by_pid[20].mem_bytes, 1000u * 4096u);
    EXPECT_EQ(by_pid[300].cpu_pct, 0.0f) << "no earlier reading of a new process";
}

TEST_F(Tree, InterfaceDeltasAndDroppedInterfaces) {
    auto net_dev = [&](const std::string& lines) {
        put("/proc/net/dev",
            "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n" + lines);
    };
    net_dev(
        "eth0: 1000 0 0 0 0 0 0 0 500 0 0 0 0 0 0 0\nwlan0: 50 0 0 0 0 0 0 0 50 0 0 0 0 0 0 0\n");
    SystemReader reader(sources());
    reader.refresh_networks();
    ASSERT_EQ(reader.networks().size(), 2u);
    EXPECT_EQ(reader.networks()[0].rx_delta, 0u);

    net_dev("eth0: 3000 0 0 0 0 0 0 0 400 0 0 0 0 0 0 0\ntun0: 9 0 0 0 0 0 0 0 9 0 0 0 0 0 0 0\n");
    reader.refresh_networks();
    ASSERT_EQ(reader.networks().size(), 2u) << "wlan0 is no longer listed";
    const InterfaceCounters& eth0 = reader.networks()[0];
    EXPECT_EQ(eth0.rx_delta, 2000u);
    EXPECT_EQ(eth0.tx_delta, 0u) << "a counter that went back counts as 0";
    EXPECT_EQ(eth0.tx_total, 400u);
    EXPECT_EQ(reader.networks()[1].name, "tun0");
    EXPECT_EQ(reader.networks()[1].rx_delta, 0u);
}

TEST_F(Tree, MemoryOfAnUnreadableTreeIsZero) {
    SystemReader reader(sources());
    reader.refresh_cpu();
    reader.refresh_memory();
    reader.refresh_processes();
    reader.refresh_networks();
    EXPECT_EQ(reader.memory().total, 0u);
    EXPECT_EQ(reader.cpu_count(), 0u);
    EXPECT_TRUE(reader.processes().empty());
    EXPECT_TRUE(reader.networks().empty());
    EXPECT_EQ(read_load_average(sources()), (LoadAverage{0, 0, 0}));
}

TEST_F(Tree, VolumesWithSizesAndRemovableFlag) {
    put("/proc/mounts",
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sdb1 /media/stick vfat rw 0 0\n"
        "/dev/mapper/vg-data /data xfs rw 0 0\n"
        "server:/x /mnt/gone nfs4 rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n");
    // sda is fixed, sdb removable; a partition asks its whole disk.
    put("/sys/block/sda/removable", "0\n");
    put("/sys/block/sda/sda1/partition", "1\n");
    put("/sys/block/sdb/removable", "1\n");
    put("/sys/block/sdb/sdb1/partition", "1\n");
    put("/sys/block/dm-0/removable", "0\n");
    fs::create_directories(root_ / "sys/class/block");
    fs::create_symlink("../../block/sda/sda1", root_ / "sys/class/block/sda1");
    fs::create_symlink("../../block/sdb/sdb1", root_ / "sys/class/block/sdb1");
    fs::create_symlink("../../block/dm-0", root_ / "sys/class/block/dm-0");
    put("/dev/dm-0", "");
    fs::create_directories(root_ / "dev/mapper");
    fs::create_symlink("../dm-0", root_ / "dev/mapper/vg-data");

    std::vector<fs::path> asked;
    SysinfoSources src = sources();
    src.space = [&](const fs::path& path) -> std::optional<VolumeSpace> {
        asked.push_back(path);
        if (path == root_ / "mnt/gone") return std::nullopt;
        if (path == root_ / "media/stick") return VolumeSpace{.total = 8000, .available = kMax};
        return VolumeSpace{.total = 100, .available = 40};
    };
    auto volumes = read_volumes(src);
    ASSERT_EQ(volumes.size(), 4u) << "the volume whose size cannot be asked is left out";
    EXPECT_EQ(asked.front(), root_);
    EXPECT_EQ(volumes[0].mount, "/");
    EXPECT_FALSE(volumes[0].removable);
    EXPECT_EQ(volumes[0].total, 100u);
    EXPECT_EQ(volumes[0].available, 40u);
    EXPECT_EQ(volumes[1].mount, "/media/stick");
    EXPECT_TRUE(volumes[1].removable);
    EXPECT_EQ(volumes[1].available, kMax);
    EXPECT_EQ(volumes[2].mount, "/data");
    EXPECT_FALSE(volumes[2].removable);
    EXPECT_EQ(volumes[3].fs, "tmpfs");
    EXPECT_FALSE(volumes[3].removable);
}

TEST_F(Tree, HostFacts) {
    put("/proc/sys/kernel/hostname", "build-box\n");
    put("/proc/sys/kernel/ostype", "Linux\n");
    put("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    put("/usr/lib/os-release", "VERSION_ID=\"12\"\n");
    HostFacts facts = read_host_facts(sources());
    EXPECT_EQ(facts.hostname, "build-box");
    EXPECT_EQ(facts.os_type, "Linux");
    EXPECT_EQ(facts.kernel, "6.1.0-18-amd64");
    EXPECT_EQ(facts.os_version, "12") << "/usr/lib/os-release stands in when /etc has none";

    put("/etc/os-release", "VERSION_ID=13\n");
    put("/proc/sys/kernel/hostname", "\n");
    facts = read_host_facts(sources());
    EXPECT_EQ(facts.os_version, "13");
    EXPECT_FALSE(facts.hostname) << "an empty name is no name";

    fs::remove_all(root_ / "proc");
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "usr");
    facts = read_host_facts(sources());
    EXPECT_FALSE(facts.hostname || facts.os_type || facts.kernel || facts.os_version);
}

}  // namespace
}  // namespace telvoro::platform
