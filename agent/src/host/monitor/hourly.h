#pragma once
// The device monitor's hourly records: one summary per clock hour of processor,
// memory, load, swap, network, volume and alert history, the last 24 kept in
// monitor_hourly.json in the state folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/sysinfo.h"

namespace telvoro {

// One raising or clearing of a monitor alert.
struct AlertEvent {
    std::string rule;   // "cpu_busy", "memory_pressure" or "disk_space"
    std::string state;  // "firing" or "cleared"
    std::uint64_t at = 0;
    float value = 0;  // rounded to one decimal
    float threshold = 0;
    std::optional<std::string> volume;  // disk_space only
    bool operator==(const AlertEvent&) const = default;
};

struct VolEntry {
    std::string m;
    std::uint64_t total = 0;
    std::uint64_t free_min = 0;
    bool operator==(const VolEntry&) const = default;
};

struct HourEntry {
    std::uint64_t hour = 0;
    std::uint32_t samples = 0;
    float cpu_avg_pct = 0;
    float cpu_max_pct = 0;
    std::uint64_t mem_used_avg = 0;
    std::uint64_t mem_used_max = 0;
    std::uint64_t mem_total = 0;
    double load1_max = 0;
    float disk_used_max_pct = 0;
    std::uint64_t net_rx_bytes = 0;
    std::uint64_t net_tx_bytes = 0;
    // Written by later releases; an older file reads them as 0 or empty.
    float cpu_p95_pct = 0;
    std::uint64_t mem_used_p95 = 0;
    double load1_avg = 0;
    double load5_max = 0;
    double load15_max = 0;
    std::uint64_t swap_used_max = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t uptime_s = 0;
    std::vector<VolEntry> vols;
    std::vector<AlertEvent> alerts;
};

// The content of monitor_hourly.json.
struct Ring {
    std::uint32_t schema = 1;
    std::vector<HourEntry> hours;  // ascending by hour, at most kMonitorHoursKept
};

inline constexpr std::size_t kMonitorHoursKept = 24;
inline constexpr std::size_t kMonitorMaxHourVolumes = 16;

// The running hour, in memory only.
struct HourSums {
    struct Vol {
        std::uint64_t total = 0;
        std::uint64_t free_min = 0;
    };
    unsigned __int128 mem_used_sum = 0;
    std::vector<float> cpu_samples;
    std::vector<std::uint64_t> mem_samples;
    std::vector<AlertEvent> alerts;
    std::uint64_t hour = 0;
    double cpu_sum = 0;
    std::uint64_t mem_used_max = 0;
    std::uint64_t mem_total = 0;
    double load1_max = 0;
    double load1_sum = 0;
    double load5_max = 0;
    double load15_max = 0;
    std::uint64_t swap_used_max = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t net_rx_bytes = 0;
    std::uint64_t net_tx_bytes = 0;
    std::uint64_t uptime_s = 0;
    std::map<std::string, Vol> vols;  // by mount point
    std::uint32_t samples = 0;
    float cpu_max = 0;
};

// What one sample contributes.
struct HourSample {
    float cpu_pct = 0;
    std::uint64_t mem_used = 0;  // total minus available
    std::uint64_t mem_total = 0;
    double load1 = 0;
    double load5 = 0;
    double load15 = 0;
    std::uint64_t swap_used = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t uptime_s = 0;
    std::uint64_t net_rx = 0;  // bytes since the previous sample, non-loopback interfaces
    std::uint64_t net_tx = 0;
};

// One volume of an hourly reading.
struct HourVolume {
    std::string mount;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    bool operator==(const HourVolume&) const = default;
};

std::filesystem::path monitor_hours_path(const std::filesystem::path& state_dir);

// The stored ring, or {schema 1, no hours} when the file is missing or unreadable.
Ring read_monitor_hours(const std::filesystem::path& state_dir);
// Parses the file's text the same way; none on any fault.
std::optional<Ring> parse_monitor_hours(std::string_view text);

// Fresh sums for the hour starting at `hour`.
HourSums new_hour_sums(std::uint64_t hour);
void add_hour_sample(HourSums& sums, const HourSample& sample);

// Reportable volumes with a size, ascending by mount point, the first of each kept.
std::vector<HourVolume> list_hour_volumes(std::span<const platform::VolumeInfo> volumes);
// The largest used share of the listed volumes, percent; 0 for none.
float max_volume_used_pct(std::span<const HourVolume> listed);
float max_volume_used_pct(std::span<const platform::VolumeInfo> volumes);
// Merges a reading into the hour's volumes (at most kMonitorMaxHourVolumes mount points).
void merge_hour_volumes(HourSums& sums, std::span<const HourVolume> listed);

// The entry of an hour; the sums stay as they are (the running hour is pushed too).
HourEntry finish_hour_entry(const HourSums& sums, float disk_used_max_pct);

// The ring with `entry` in place of any entry of its hour, sorted, the last 24 kept.
void insert_hour_entry(Ring& ring, HourEntry entry);
// Reads the file, inserts the entry and writes it back through "<name>.tmp" and a
// rename; failures are ignored (the next roll writes its own hour).
void store_hour_entry(const std::filesystem::path& state_dir, HourEntry entry);

// The file's compact form of entries: fields in order, 32-bit floats in their
// shortest 32-bit form, non-finite floats null.
OrderedJson hour_entry_record(const HourEntry& entry);
void write_hour_entries(OrderedJson& object, std::string_view key, std::span<const HourEntry> hours);
std::string monitor_hours_text(const Ring& ring);

// The generic form (snapshot and push): keys sorted, 32-bit floats widened.
Json hour_entry_value(const HourEntry& entry);

// Copies of the entries later than `after`, in stored order.
std::vector<HourEntry> hours_after(std::span<const HourEntry> hours, std::uint64_t after);

// Ascending with not-a-number values last, so every input has one order.
void sort_samples(std::vector<float>& values);
// The element at ceil(95 m / 100) - 1 of the sorted values; 0 for none.
float percentile95(std::vector<float> values);
std::uint64_t percentile95(std::vector<std::uint64_t> values);

// Writes `bytes` to "<path>.tmp" (a stale one removed first, created exclusively
// without following links) and renames it over `path`.
Status replace_file_via_tmp(const std::filesystem::path& path, std::string_view bytes);

}  // namespace telvoro
