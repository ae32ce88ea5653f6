#pragma once
// The device's live health report: host, processor, memory, volume, interface
// and process facts with the stored hourly records. Printed by the `monitor`
// command and served on /monitor/v1.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "host/monitor/hourly.h"
#include "platform/sysinfo.h"

namespace telvoro {

struct MonitorHost {
    std::optional<std::string> hostname;
    std::string os;
    std::optional<std::string> os_version;
    std::optional<std::string> kernel;
    std::string arch;
    std::uint64_t uptime_s = 0;
};

struct MonitorCpu {
    std::uint64_t cores = 0;
    float usage_pct = 0;
    std::array<double, 3> load{};  // 1-, 5- and 15-minute
};

// Bytes.
struct MonitorMemory {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t available = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_used = 0;
};

struct MonitorDisk {
    std::string mount;
    std::string fs;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    bool removable = false;
};

struct MonitorInterface {
    std::string iface;
    std::uint64_t rx_bps = 0;
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_total = 0;
    std::uint64_t tx_total = 0;
};

struct MonitorProcess {
    std::uint32_t pid = 0;
    std::string name;
    float cpu_pct = 0;
    std::uint64_t mem_bytes = 0;
};

struct MonitorSnapshot {
    std::uint32_t schema = 1;
    std::uint64_t at = 0;
    std::string agent_version;
    MonitorHost host;
    MonitorCpu cpu;
    MonitorMemory memory;
    std::vector<MonitorDisk> disks;
    std::vector<MonitorInterface> net;
    std::vector<MonitorProcess> processes;  // at most 10, busiest first
    std::vector<HourEntry> hourly;          // as stored, oldest first
};

// The measuring pause between the two refreshes.
inline constexpr std::chrono::nanoseconds kMonitorPause = std::chrono::milliseconds(500);

// Where the facts come from; tests replace the reader's root, the pause and the clock.
struct MonitorSources {
    platform::SysinfoSources system;
    std::function<void(std::chrono::nanoseconds)> sleep;  // empty: really sleep
    std::function<std::int64_t()> now_unix;               // empty: the real clock
};

// Blocks for the pause plus the reader's work. Never fails: facts that cannot
// be read come out as null, 0 or empty lists.
MonitorSnapshot collect_monitor_snapshot(const std::filesystem::path& state_dir);
MonitorSnapshot collect_monitor_snapshot(const std::filesystem::path& state_dir,
                                         const MonitorSources& sources);

// Whether a volume of the reader is reported (also used for the hourly volume readings).
bool is_reportable_volume(const platform::VolumeInfo& volume);
bool is_loopback_interface(std::string_view name);

// The steps of the collection, each on the reader's lists.
// Busiest first (NaN above every number), then larger memory; the first 10.
std::vector<MonitorProcess> top_processes(const std::vector<platform::ProcessInfo>& processes);
// Non-loopback interfaces ascending by name, rates over `interval_s` seconds.
std::vector<MonitorInterface> interface_records(
    const std::vector<platform::InterfaceCounters>& interfaces, double interval_s);
// Reportable volumes ascending by mount point, the first of each mount point kept.
std::vector<MonitorDisk> disk_records(const std::vector<platform::VolumeInfo>& volumes);

// The snapshot as a generic value: keys in ascending byte order at every level,
// 32-bit floats widened, non-finite floats null.
Json monitor_snapshot_value(const MonitorSnapshot& snapshot);

// The /monitor/v1 task: collects for the state folder and returns the value.
Result<Json> write_monitor_snapshot(const std::filesystem::path& state_dir);
Result<Json> write_monitor_snapshot(const std::filesystem::path& state_dir,
                                    const MonitorSources& sources);

// The snapshot as the `monitor` command prints it: members in field order at
// every level, 32-bit floats in their shortest 32-bit form, the hourly
// records as the hourly file holds them.
OrderedJson monitor_snapshot_record(const MonitorSnapshot& snapshot);

}  // namespace telvoro
